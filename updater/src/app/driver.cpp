#include "app/driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <stdexcept>

#include "base/lexical_path.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "control/package_signature.hpp"
#include "control/process_control.hpp"
#include "control/run_result.hpp"
#include "control/workspace.hpp"
#include "fs/fs_ops.hpp"
#include "strategies/full_update.hpp"
#include "strategies/in_place_extraction.hpp"
#include "strategies/mirror_hotfix.hpp"
#include "strategies/outcome.hpp"
#include "strategies/repo_hotfix/repo_hotfix.hpp"
#include "system/console.hpp"
#include "system/executable_path.hpp"
#include "system/log.hpp"
#include "transaction/recovery.hpp"
#include "transaction/stale_temp_dirs.hpp"
#include "transaction/update_journal.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

constexpr int MAX_ATTEMPTS = 3;

// The text value of `key`, or `fallback` when the record has none. A value of another type is
// written as its JSON text, so it matches none of the strategy names.
std::string text_field(const Json& record, const char* key, const std::string& fallback) {
    if (!record.is_object()) {
        throw MetadataTypeError("update metadata is not an object: " + json_text(record));
    }
    const auto it = record.find(key);
    if (it == record.end())
        return fallback;
    return it->is_string() ? it->get<std::string>() : json_text(*it);
}

// The package named by the metadata, when the name is a plain file name of a regular file in
// `folder`. The name comes from a downloaded file: anything else must not make the updater
// read, move or delete a file outside the folder.
std::optional<fs::path> named_package(const fs::path& folder, const Json& record) {
    if (!record.is_object())
        return std::nullopt;
    const auto it = record.find("package_name");
    if (it == record.end() || !it->is_string() || it->get<std::string>().empty()) {
        return std::nullopt;
    }
    const std::string name = it->get<std::string>();
    const fs::path as_path = path_from_utf8(name);
    const bool plain = name != "." && name != ".." && name.find('/') == std::string::npos &&
                       name.find('\\') == std::string::npos && !as_path.is_absolute() &&
                       !as_path.has_root_name() && as_path.filename() == as_path;
    std::error_code ec;
    if (plain && fs::is_regular_file(fs::symlink_status(folder / as_path, ec))) {
        return folder / as_path;
    }
    update_logger->warn("元数据中的 package_name 不是更新目录中的有效文件，改用最新的更新包: {}",
                        name);
    return std::nullopt;
}

// The strategy that `source` and `mode` ask for, as the result file names it; both are compared
// exactly.
std::string chosen_strategy(bool has_record, const std::string& source, const std::string& mode) {
    if (has_record && (source == "github" || source == "mirror")) {
        if (mode == "full") {
            return "full";
        }
        return source == "github" ? "repo_hotfix" : "mirror_hotfix";
    }
    return "in_place";
}

StrategyOutcome run_strategy(const std::string& strategy, Json& record, const PackageFile& package,
                             const fs::path& metadata_path) {
    if (strategy == "full") {
        return perform_full_update(package, metadata_path, record);
    }
    if (strategy == "repo_hotfix") {
        return apply_github_hotfix(package, record);
    }
    if (strategy == "mirror_hotfix") {
        return apply_mirror_hotfix(package);
    }
    return extract_zip_file_with_validation(package);
}

// Starts Halvex after writing the run's result file, so that Halvex finds it.
void start_halvex(RunResult& run) {
    record_run_result(run);
    start_halvex_process();
}

// The package as the strategy is to read it, and what its signature said. Without trusted keys:
// the package by path, unchecked. With keys: the file that passed the signature check against
// the version floor; a refused package is deleted with its signature and `metadata`, Halvex is
// started, and the run ends. Keys that cannot be read end the run too, the package kept.
struct PackageToApply {
    PackageFile file;
    std::optional<PackageSignature> signature;  // none when packages are not checked
    std::optional<std::string> floor;           // the version floor the check applied
};

PackageToApply package_to_apply(const fs::path& package, const fs::path& metadata, RunResult& run) {
    std::vector<Ed25519PublicKey> keys;
    try {
        keys = load_trusted_keys(current_executable_path().parent_path() / TRUSTED_KEYS_FILE_NAME);
    } catch (const std::exception& exc) {
        const std::string message = std::string("更新包公钥配置无效，未应用更新: ") + exc.what();
        update_logger->error(message);
        start_halvex(run);
        throw ExitRequest{1, message};
    }
    if (keys.empty()) {
        update_logger->info("未配置更新包公钥，更新包不做签名校验");
        return {PackageFile(package), std::nullopt, std::nullopt};
    }
    const std::optional<std::string> floor =
        read_version_floor(fs::current_path() / UPDATE_STATE_PATH);
    try {
        CheckedPackage checked = check_package_signature(package, keys, floor);
        update_logger->info("更新包签名校验通过: version={}", checked.signature.version);
        return {std::move(checked.file), std::move(checked.signature), floor};
    } catch (const PackageRefused& refusal) {
        const std::string message = std::string("更新包签名校验失败: ") + refusal.what();
        update_logger->error(message);
        cleanup_update_artifacts(package, metadata);
        start_halvex(run);
        throw ExitRequest{1, message};
    }
}

// After a signed package was applied: the version floor rises to its version where that is higher.
void record_applied(const PackageToApply& applied) {
    if (applied.signature) {
        raise_version_floor(fs::current_path() / UPDATE_STATE_PATH, applied.signature->version,
                            applied.floor);
    }
}

// Once Halvex is known to be gone and before anything else touches the installation: an update
// that an earlier run left half done is undone, and the temporary folders of killed runs are
// removed.
void finish_interrupted_runs() {
    const auto needed_backup = recover_interrupted_update();
    remove_stale_temp_dirs(needed_backup ? std::set{*needed_backup} : std::set<fs::path>{});
}

}  // namespace

void record_run_result(RunResult& run) {
    if (run.recorded) {
        return;
    }
    run.recorded = true;
    run.finished_at = std::chrono::system_clock::now();
    run.message = last_error_text();
    write_run_result(fs::current_path(), run);
}

void standard_update(RunResult& run) {
    update_logger->info("标准更新模式开始");
    if (!ensure_halvex_not_running()) {
        return;
    }
    finish_interrupted_runs();
    const auto [new_version_dir, update_back_dir] = ensure_update_directories();
    update_logger->debug("更新目录准备完毕: new_version_dir={}, update_back_dir={}",
                         new_version_dir.string(), update_back_dir.string());

    const fs::path metadata_path = new_version_dir / METADATA_FILE_NAME;
    Json record = load_update_metadata(new_version_dir);
    update_logger->debug("读取元数据完成: metadata_path={}, metadata={}", metadata_path.string(),
                         json_text(record));
    const bool has_record = !json_is_empty(record);
    if (has_record && record.is_object() && record.contains("version")) {
        run.version = record.at("version");
    }
    double attempts = 0;
    if (has_record) {
        attempts = raise_attempts(record);
        save_update_metadata(metadata_path, record);
    }

    const auto file_list = read_file_list(fs::current_path() / "file_list.txt");
    update_logger->info("读取更新信息：metadata={}, file_list={}", json_text(record),
                        repr_list(file_list));

    std::optional<fs::path> package =
        has_record ? named_package(new_version_dir, record) : std::nullopt;
    if (!package) {
        package = find_latest_zip_file(new_version_dir);
    }
    update_logger->debug("选定的更新包路径: {}", package ? package->string() : "None");

    if (!package) {
        console_line("未找到更新文件，清理元数据并启动Halvex");
        update_logger->warn("未找到有效更新包，尝试清理元数据并重启 Halvex");
        if (path_is_taken(metadata_path)) {
            try {
                remove_file(metadata_path);
                update_logger->info("已删除元数据文件: {}", metadata_path.string());
            } catch (const std::exception& exc) {
                update_logger->error("删除元数据文件失败: {}", exc.what());
            }
        }
        run.outcome = RunOutcome::no_package;
        start_halvex(run);
        throw ExitRequest{0, ""};
    }

    if (has_record && attempts > MAX_ATTEMPTS) {
        update_logger->warn("更新尝试次数已大于3次，清理更新包与元数据");
        run.outcome = RunOutcome::discarded;
        for (const fs::path& path : {*package, signature_file_of(*package), metadata_path}) {
            if (path_is_taken(path))
                remove_file(path);
        }
        throw ExitRequest{1, "更新尝试次数超过限制，已清理旧更新包"};
    }

    if (!has_record && !record.is_object()) {
        // A value such as null or [] counts as no record, but cannot give the package's details.
        throw MetadataTypeError("update metadata is not an object: " + json_text(record));
    }
    const std::string name = package->filename().string();
    const std::string source = text_field(record, "source", "unknown");
    const std::string mode = text_field(record, "mode", "full");
    const std::string version = text_field(record, "version", "");
    update_logger->info("检测到更新包: name={} source={} mode={} version={}", name, source, mode,
                        version);
    console_line("检测到更新包: " + name + " 来源: " + source + " 模式: " + mode +
                 " 版本: " + version);

    run.strategy = chosen_strategy(has_record, source, mode);
    const PackageToApply to_apply = package_to_apply(*package, metadata_path, run);
    const StrategyOutcome outcome =
        run_strategy(*run.strategy, record, to_apply.file, metadata_path);
    if (!outcome.applied) {
        if (outcome.start_halvex) {
            start_halvex(run);
        }
        update_logger->error("更新文件处理失败");
        update_logger->error("更新文件处理失败");
        throw ExitRequest{1, "更新文件处理失败"};
    }
    record_applied(to_apply);
    run.outcome = RunOutcome::applied;
    update_logger->info("更新文件处理成功，准备备份包并重启主程序");
    console_line("更新文件处理完成");
    move_update_archive_to_backup(*package, update_back_dir, metadata_path);
    update_logger->info("更新包已移动到备份目录，并将元数据一并转移: package={}",
                        package->string());
    console_line("重启Halvex程序...");
    start_halvex(run);
}

void recovery_mode(RunResult& run) {
    update_logger->info("恢复模式开始");
    if (!ensure_halvex_not_running()) {
        return;
    }
    finish_interrupted_runs();
    console_read_line("按回车键开始恢复更新...");
    const fs::path update_back_dir = ensure_update_directories().second;
    const auto archive = find_latest_zip_file(update_back_dir);
    update_logger->info("恢复模式开始, update_file={}", archive ? archive->string() : "None");
    if (archive) {
        fs::path retired_metadata = *archive;
        retired_metadata += ".metadata.json";
        run.strategy = "in_place";
        const PackageToApply to_apply = package_to_apply(*archive, retired_metadata, run);
        const StrategyOutcome outcome = extract_zip_file_with_validation(to_apply.file);
        if (!outcome.applied) {
            if (outcome.start_halvex) {
                start_halvex(run);
            }
            update_logger->error("恢复更新失败");
            throw ExitRequest{1, "恢复更新失败"};
        }
        record_applied(to_apply);
        run.outcome = RunOutcome::applied;
        update_logger->info("恢复更新包执行成功，准备重启");
        console_line("恢复更新成功");
    } else {
        console_line("未找到恢复更新文件");
        update_logger->warn("恢复更新失败：没有可用的备份压缩包");
        run.outcome = RunOutcome::no_package;
    }
    start_halvex(run);
    console_line("程序已重启");
}

}  // namespace updater

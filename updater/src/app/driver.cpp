#include "app/driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <stdexcept>

#include "base/lexical_path.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "control/health_check.hpp"
#include "control/package_signature.hpp"
#include "control/process_control.hpp"
#include "control/run_result.hpp"
#include "control/update_state.hpp"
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

fs::path confirmation_file() {
    return fs::current_path() / CONFIRMATION_PATH;
}

fs::path state_file() {
    return fs::current_path() / UPDATE_STATE_PATH;
}

void remove_confirmation() {
    std::error_code ignored;
    fs::remove(confirmation_file(), ignored);
}

// The end of a probation that failed: the old version is back, or the journal is kept for the
// next start to try again. The package is marked as failed either way. Gives the message.
std::string revert_new_version(const ProbationNote& note, const std::string& reason,
                               RunResult& run) {
    const bool reverted = end_probation(false);
    remove_confirmation();
    mark_package_failed(state_file(), note);
    run.outcome = RunOutcome::reverted;
    std::string message = "新版本未通过健康检查，已恢复旧版本: " + reason;
    if (!reverted) {
        run.outcome = RunOutcome::failed;
        message = "新版本未通过健康检查，恢复旧版本未完成，下次启动时将再次恢复: " + reason;
    }
    update_logger->error(message);
    console_line(message);
    return message;
}

// The end of a probation that passed: the journal commits and what undid the update goes. The
// confirmation file goes last, so that a run killed before the end finds the version confirmed.
void keep_new_version() {
    try {
        if (!path_is_taken(confirmation_file())) {
            write_file_atomically(confirmation_file(), "confirmed by the updater\n");
        }
    } catch (const std::exception& exc) {
        update_logger->warn("无法写入确认文件: {}", exc.what());
    }
    if (end_probation(true)) {
        remove_confirmation();
    }
}

void report_health_check(RunResult& run, const ProbationNote& note, HealthResult result) {
    run.strategy = note.strategy;
    run.version = note.version;
    run.health_check = HealthCheckReport{note.check.window_s, note.check.require_confirm,
                                         health_result_name(result)};
}

// A probation that the killed run could not end: the confirmation rule decides, without the
// window (the run that watched is gone).
void end_interrupted_probation(const std::string& note_text, RunResult& run) {
    ProbationNote note;
    try {
        note = parse_probation_note(note_text);
    } catch (const std::exception& exc) {
        update_logger->error("观察期记录无法读取，按未确认处理: {}", exc.what());
    }
    const bool confirmed = path_is_taken(confirmation_file());
    update_logger->warn("上次更新的新版本观察期被中断，新版本{}", confirmed ? "已确认" : "未确认");
    report_health_check(run, note, confirmed ? HealthResult::confirmed : HealthResult::unconfirmed);
    if (confirmed) {
        keep_new_version();
        run.outcome = RunOutcome::applied;
        update_logger->info("新版本已确认，更新完成");
        return;
    }
    revert_new_version(note, "观察期被中断，新版本未确认", run);
}

// Once Halvex is known to be gone and before anything else touches the installation: an update
// that an earlier run left half done is undone (or its probation ended), and the temporary
// folders of killed runs are removed. Another updater that still works on the installation
// ends this run, the package kept.
void finish_interrupted_runs(RunResult& run) {
    InterruptedUpdate found = recover_interrupted_update();
    if (found.owner_running) {
        throw ExitRequest{1, "另一个更新程序正在更新此安装目录，本次不做更新"};
    }
    if (found.probation) {
        end_interrupted_probation(*found.probation, run);
        if (!path_is_taken(UpdateJournal::file_path(fs::current_path()))) {
            found.needed_backup.reset();
        }
    }
    remove_stale_temp_dirs(found.needed_backup ? std::set{*found.needed_backup}
                                               : std::set<fs::path>{});
}

// The new version on probation: started as this process's child and watched until the rule
// decides. Passed: the update commits. Failed: the new version is stopped, the old one put back
// and started, the package marked as failed, and the run ends with status 1.
void watch_probation(const ProbationNote& note, RunResult& run) {
    // Halvex takes the single-instance lock itself while this process watches it.
    release_halvex_lock();
    std::optional<ChildProcess> child = start_halvex_child();
    update_logger->info("新版本观察期开始: {} 秒{}", note.check.window_s,
                        note.check.require_confirm ? "，需新版本确认" : "");
    HealthVerdict verdict{HealthResult::exited, std::nullopt};
    if (child) {
        verdict = watch_new_version(
            note.check, [&child] { return child->poll(); }, confirmation_file());
    }
    report_health_check(run, note, verdict.result);
    if (verdict.passed()) {
        keep_new_version();
        update_logger->info("新版本通过健康检查 ({})，更新完成",
                            health_result_name(verdict.result));
        return;
    }
    if (child) {
        stop_new_version(*child);
    }
    const std::string message =
        revert_new_version(note, health_failure_reason(verdict, note.check), run);
    if (run.outcome == RunOutcome::reverted) {
        start_halvex(run);
    }
    throw ExitRequest{1, message};
}

// A package that failed its health check before is never applied again automatically: it is
// deleted with its signature and `metadata`, Halvex is started, and the run ends.
void refuse_failed_package(const PackageFile& package, const fs::path& metadata, RunResult& run) {
    bool failed = false;
    try {
        failed = is_failed_package(package, failed_package_digests(state_file()));
    } catch (const std::exception& exc) {
        update_logger->warn("无法读取更新包以核对健康检查记录: {}", exc.what());
    }
    if (!failed) {
        return;
    }
    const std::string message =
        "更新包曾未通过健康检查，不再自动应用: " + path_to_utf8(package.path().filename());
    update_logger->error(message);
    cleanup_update_artifacts(package.path(), metadata);
    start_halvex(run);
    throw ExitRequest{1, message};
}

// The newest retired package in `folder` that has not failed a health check; each failed one is
// passed over with a WARNING.
std::optional<fs::path> latest_package_not_failed(const fs::path& folder) {
    const std::vector<std::string> failed = failed_package_digests(state_file());
    std::vector<fs::path> passed_over;
    for (;;) {
        const std::optional<fs::path> archive = find_latest_zip_file(folder, passed_over);
        bool failed_before = false;
        try {
            failed_before = archive && is_failed_package(*archive, failed);
        } catch (const std::exception& exc) {
            update_logger->warn("无法读取更新包以核对健康检查记录: {}", exc.what());
        }
        if (!failed_before) {
            return archive;
        }
        const std::string note = "跳过未通过健康检查的更新包: " + path_to_utf8(archive->filename());
        update_logger->warn(note);
        console_line(note);
        passed_over.push_back(*archive);
    }
}

// The probation that the metadata asks for, if any, for `package` applied by `strategy`. A
// confirmation left from an earlier run is removed first.
std::optional<ProbationNote> probation_to_keep(const Json& record, const PackageFile& package,
                                               const std::string& strategy, const RunResult& run) {
    const std::optional<HealthCheck> check = read_health_check(record);
    if (!check) {
        return std::nullopt;
    }
    remove_confirmation();
    return ProbationNote{*check, path_to_utf8(package.path().filename()), package.digest().sha256,
                         run.version, strategy};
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
    finish_interrupted_runs(run);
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
        if (!run.health_check) {  // else the outcome is that of the probation ended above
            run.outcome = RunOutcome::no_package;
        }
        start_halvex(run);
        throw ExitRequest{run.outcome == RunOutcome::reverted ? 1 : 0, ""};
    }

    // What the result file reports from here on is about this package, not about a probation
    // that the start of the run ended.
    run.health_check.reset();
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
    refuse_failed_package(to_apply.file, metadata_path, run);
    const std::optional<ProbationNote> probation =
        probation_to_keep(record, to_apply.file, *run.strategy, run);
    std::optional<ProbationScope> on_probation;
    if (probation) {
        on_probation.emplace(probation_note_text(*probation));
    }
    const StrategyOutcome outcome =
        run_strategy(*run.strategy, record, to_apply.file, metadata_path);
    on_probation.reset();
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
    if (probation) {
        watch_probation(*probation, run);
        return;
    }
    start_halvex(run);
}

void recovery_mode(RunResult& run) {
    update_logger->info("恢复模式开始");
    if (!ensure_halvex_not_running()) {
        return;
    }
    finish_interrupted_runs(run);
    console_read_line("按回车键开始恢复更新...");
    const fs::path update_back_dir = ensure_update_directories().second;
    const auto archive = latest_package_not_failed(update_back_dir);
    update_logger->info("恢复模式开始, update_file={}", archive ? archive->string() : "None");
    if (archive) {
        run.health_check.reset();  // the result is this package's from here on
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
        if (!run.health_check) {  // else the outcome is that of the probation ended above
            run.outcome = RunOutcome::no_package;
        }
    }
    start_halvex(run);
    console_line("程序已重启");
}

}  // namespace updater

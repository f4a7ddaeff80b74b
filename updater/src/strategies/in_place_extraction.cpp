#include "strategies/in_place_extraction.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "archive/unpack.hpp"
#include "archive/zip_archive.hpp"
#include "base/lexical_path.hpp"
#include "base/text.hpp"
#include "control/process_control.hpp"
#include "control/workspace.hpp"
#include "fs/file_system.hpp"
#include "fs/fs_ops.hpp"
#include "system/console.hpp"
#include "system/log.hpp"
#include "system/temp_dir.hpp"
#include "transaction/tree_onto_root.hpp"

namespace updater {

namespace fs = std::filesystem;

StrategyOutcome extract_zip_file_with_validation(const PackageFile& package) {
    const fs::path& update_file_path = package.path();
    if (!ensure_halvex_not_running()) {
        return StrategyOutcome::failure();
    }
    if (!ends_with_ignoring_case(path_to_utf8(update_file_path), ".zip")) {
        update_logger->error("不支持的文件格式: {}", path_to_utf8(update_file_path));
        return StrategyOutcome::failure();
    }
    const fs::path temp_dir = make_update_staging_dir("halvex_unpack_");
    const FolderRemover remove_temp_dir(temp_dir);
    try {
        ZipArchive archive(package, NameEncoding::flagged_or_cp437);
        const std::size_t total_files = archive.members().size();
        print_and_log(fmt::format("[解压] 找到 {} 个文件需要解压", total_files));
        require_room_to_unpack(unpacked_bytes(archive), temp_dir.parent_path());

        MemberSteps steps;
        steps.after_write = [](const ZipMember& member, const WrittenMember& written) {
            if (!written.in_place) {
                throw std::runtime_error("文件解压后不存在: " + std::string(member.name));
            }
            if (SETS_EXECUTABLE_MODE && is_executable_name(std::string(member.name))) {
                files::permissions(written.path, EXECUTABLE_MODE, fs::perm_options::replace);
            }
        };
        steps.on_success = [total_files](const ZipMember& member, std::size_t extracted_count) {
            console_line(fmt::format("[解压] ✓ 已解压 ({}/{}): {}", extracted_count, total_files,
                                     member.name));
        };
        steps.on_failure = [](const ZipMember& member, const std::string& what) {
            console_line(fmt::format("[解压] ✗ 错误: 提取 {} 失败: {}", member.name, what));
        };
        const std::size_t extracted_count = extract_members(archive, temp_dir, steps);
        print_and_log(
            fmt::format("[解压] 解压完成，共成功解压 {}/{} 个文件", extracted_count, total_files));
        archive.close();
        if (extracted_count < total_files) {
            // All or nothing: a package with a failed member is not applied at all.
            throw std::runtime_error(
                fmt::format("{} 个文件解压失败，未复制任何文件", total_files - extracted_count));
        }

        console_line("[解压] 开始复制文件到目标目录...");
        move_temp_to_root(temp_dir, true);
        console_line("[解压] 文件复制完成");
        return StrategyOutcome::success();
    } catch (const InsufficientSpace& exc) {
        // A full disk passes: the package and its metadata stay for the next start.
        report_insufficient_space(exc);
        return StrategyOutcome::failure_and_restart();
    } catch (const std::exception& exc) {
        const std::string error_msg = fmt::format("解压过程出错: {}", describe_failure(exc));
        console_line("[解压] ✗ 严重错误: " + error_msg);
        countdown_pause();
        update_logger->error("{}", error_msg);
        // A file held by another program passes too: the package stays for the next start.
        if (const fs::filesystem_error* fault = file_in_use_failure(exc)) {
            update_logger->error("文件被其他程序占用，更新包已保留，下次启动时重试: {}",
                                 path_to_utf8(fault->path1()));
            return StrategyOutcome::failure_and_restart();
        }
        cleanup_update_artifacts(update_file_path);
        return StrategyOutcome::failure_and_restart();
    }
}

}  // namespace updater

#include "strategies/repo_hotfix/hotfix_unpack.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "archive/unpack.hpp"
#include "archive/zip_archive.hpp"
#include "base/error_trace.hpp"
#include "base/lexical_path.hpp"
#include "base/text.hpp"
#include "fs/file_system.hpp"
#include "fs/target_folder.hpp"
#include "strategies/repo_hotfix/common.hpp"
#include "strategies/repo_hotfix/hotfix_member_path.hpp"
#include "system/console.hpp"
#include "system/log.hpp"
#include "transaction/update_journal.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

// The name must match as a whole, so "my_interface.json" is no interface file, while
// "Interface.JSONC" is.
bool is_interface_file_name(const std::string& name) {
    const std::string lowered = ascii_lower(name);
    return lowered == "interface.json" || lowered == "interface.jsonc";
}

// Compares whole parts, not text: the prefix "pkg" takes "pkg/a" but not "pkg2/a". An empty prefix
// takes every member, which is how a package without an interface file, or with one at its root,
// is unpacked whole. The size test comes first because std::equal reads as many parts as the
// prefix has.
bool starts_with_parts(const std::vector<std::string>& parts,
                       const std::vector<std::string>& prefix) {
    return parts.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), parts.begin());
}

std::string join_parts(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) {
        if (!joined.empty()) {
            joined += '/';
        }
        joined += part;
    }
    return joined;
}

}  // namespace

std::optional<fs::path> _extract_zip_to_hotfix_dir(const PackageFile& package,
                                                   const fs::path& extract_to) {
    const std::string zip_text = path_to_utf8(package.path());
    const std::string target_text = path_to_utf8(extract_to);
    update_logger->info("[步骤3] 开始解压更新包: {} -> {}", zip_text, target_text);
    files::create_directories(extract_to);
    update_logger->debug("[步骤3] 创建/确认解压目标目录: {}", target_text);
    try {
        ZipArchive archive(package, NameEncoding::utf8);
        const std::vector<ZipMember>& members = archive.members();
        update_logger->info("[步骤3] 打开更新包成功，包含 {} 个文件/目录", members.size());
        update_logger->debug("[步骤3] 查找 interface.json/interface.jsonc 文件...");

        std::vector<std::string> interface_dir;
        bool interface_found = false;
        for (const ZipMember& member : members) {
            std::vector<std::string> parts = hotfix_member_components(member.name);
            if (!parts.empty() && is_interface_file_name(parts.back())) {
                parts.pop_back();
                interface_dir = std::move(parts);
                interface_found = true;
                update_logger->info("[步骤3] 找到 interface 文件: {}，所在目录: {}", member.name,
                                    join_parts(interface_dir));
                break;
            }
        }
        if (!interface_found) {
            update_logger->warn(
                "[步骤3] 未在更新包中找到 interface.json/interface.jsonc 文件，将解压所有文件");
        }
        update_logger->info("[步骤3] 开始解压文件...");
        console_line("[解压] 开始解压文件...");

        const auto total_to_extract = static_cast<std::size_t>(
            std::count_if(members.begin(), members.end(), [&](const ZipMember& member) {
                return !strip_whitespace(member.name).empty() &&
                       starts_with_parts(hotfix_member_components(member.name), interface_dir);
            }));
        require_free_space({{extract_to, unpacked_bytes(archive)}});
        if (UpdateJournal* journal = UpdateJournal::active()) {
            // Every file this unpack may write, before the first: hotfix/ stays between runs, so
            // the next start removes the files of a run killed before it committed.
            const fs::path base = extract_to.lexically_relative(journal->root());
            std::vector<std::string> planned;
            for (const ZipMember& member : members) {
                const std::vector<std::string> parts = hotfix_member_components(member.name);
                if (member.name.ends_with('/') || !starts_with_parts(parts, interface_dir)) {
                    continue;
                }
                const std::vector<std::string> relative(parts.begin() + interface_dir.size(),
                                                        parts.end());
                if (!relative.empty() && !leaves_the_target(relative)) {
                    planned.push_back(path_to_utf8(base) + "/" + join_parts(relative));
                }
            }
            journal->note_unpacked(std::move(planned));
        }

        TargetFolder target(extract_to);
        std::size_t extracted_count = 0;
        std::size_t failed_count = 0;
        std::vector<fs::path> written;
        for (const ZipMember& member : members) {
            const std::vector<std::string> parts = hotfix_member_components(member.name);
            if (!starts_with_parts(parts, interface_dir)) {
                continue;
            }
            const std::vector<std::string> relative(parts.begin() + interface_dir.size(),
                                                    parts.end());
            if (relative.empty() || leaves_the_target(relative)) {
                continue;
            }
            try {
                // hotfix/ is laid over the bundle at every hotfix, so a member beyond the longest
                // path that the overlay and every later step take fails here: written below
                // hotfix/ (folder by folder, which has no such limit) it would make every later
                // hotfix fail.
                if (target.path_of(relative).native().size() >= MAX_PATH_LENGTH) {
                    throw std::system_error(std::make_error_code(std::errc::filename_too_long),
                                            "the path is longer than the system allows");
                }
                if (member.name.ends_with('/')) {
                    target.make_folders(relative);
                    continue;
                }
                console_line(fmt::format("[解压] [{}/{}] 正在解压: {}", extracted_count + 1,
                                         total_to_extract, member.name));
                refuse_symbolic_link(target.path_of(relative));
                ZipMemberReader reader = archive.open(member);
                target.write_file(relative, [&reader](char* buffer, std::size_t capacity) {
                    return reader.read(buffer, capacity);
                });
                written.push_back(target.path_of(relative));
                ++extracted_count;
                if (extracted_count % 10 == 0 || extracted_count == total_to_extract) {
                    console_line(fmt::format("[解压] 已解压 {}/{} 个文件...", extracted_count,
                                             total_to_extract));
                }
            } catch (const std::exception& exc) {
                const std::string error_msg =
                    fmt::format("解压文件 {} 失败: {}", member.name, exc.what());
                console_line("[解压] ✗ 错误: " + error_msg);
                update_logger->error("[步骤3] {}", error_msg);
                countdown_pause();
                ++failed_count;
            }
        }
        update_logger->info("[步骤3] 文件解压完成，共解压 {} 个文件", extracted_count);
        console_line(fmt::format("[解压] 文件解压完成，共解压 {} 个文件", extracted_count));
        if (failed_count > 0) {
            // A package with a member that cannot be unpacked is not applied at all: what it
            // wrote into hotfix/ goes again, so that no later hotfix lays it over the bundle.
            for (const fs::path& file : written) {
                std::error_code ignored;
                files::remove(file, ignored);
            }
            const std::string error_msg =
                fmt::format("{} 个文件解压失败，热更新包未应用", failed_count);
            console_line("[解压] ✗ 错误: " + error_msg);
            update_logger->error("[步骤3] {}", error_msg);
            return std::nullopt;
        }
        return extract_to;
    } catch (const InsufficientSpace&) {
        throw;
    } catch (const std::exception& exc) {
        const std::string error_msg =
            fmt::format("解压文件失败 {} -> {}: {}", zip_text, target_text, exc.what());
        console_line("[解压] ✗ 严重错误: " + error_msg);
        update_logger->error("[步骤3] {}\n{}", error_msg, error_trace(exc));
        countdown_pause();
        return std::nullopt;
    }
}

}  // namespace updater

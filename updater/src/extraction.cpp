/*
 * Unpacks an update archive into a staging folder and places an unpacked tree onto the working
 * directory. On the way in, each member name is reduced to plain components, checked against the
 * reserved names and written through one shared TargetFolder; a member that fails is reported and
 * skipped, and the loop goes on. Placing the tree follows the opposite rule: a plan is made first,
 * its entries run through one transaction, and the first exception ends the run before the commit.
 */
#include "extraction.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <system_error>

#include "clock.hpp"
#include "console.hpp"
#include "extraction_io.hpp"
#include "lexical_path.hpp"
#include "log.hpp"
#include "root_transaction.hpp"
#include "temp_dir.hpp"

namespace updater {

namespace fs = std::filesystem;

// Exact, case-sensitive match on the whole file name: "Halvex.exe" or "halvex" does not count.
bool _is_executable_name(const std::string& name) {
    return name == "Halvex" || name == "HalvexUpdater";
}

void _countdown_pause() {
    console_line("[解压] 等待5秒后继续...");
    for (int sec = 5; sec >= 1; --sec) {
        console_line(fmt::format("  {}秒后继续...", sec));
        sleep_seconds(1);
    }
}

// ".." is dropped, not resolved: "a//b/../c" splits into a, "", b, "..", c and gives a, b, c, so b
// stays.
std::vector<std::string> _member_path_components(std::string_view name, bool backslash_separates) {
    const auto is_separator = [backslash_separates](char c) {
        return c == '/' || (backslash_separates && c == '\\');
    };
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Runs one step past the end so that the last part is closed like the others. An empty name
    // still yields one empty part.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || is_separator(name[i])) {
            parts.emplace_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    std::size_t first = 0;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        parts.front().erase(0, 2);  // drive: "C:x", "C:/x"
    } else if (name.size() > 2 && is_separator(name[0]) && is_separator(name[1]) &&
               !is_separator(name[2])) {
        // "//srv/share/a" splits into "", "", srv, share, a, and skipping four leaves a. The
        // minimum covers short names: "//srv" has three parts, so nothing remains.
        first = std::min<std::size_t>(4, parts.size());  // share: "", "", server, share
    }
    std::vector<std::string> components;
    for (std::size_t i = first; i < parts.size(); ++i) {
        if (!parts[i].empty() && parts[i] != "." && parts[i] != "..") {
            components.push_back(std::move(parts[i]));
        }
    }
    return components;
}

fs::path _write_member(ZipArchive& archive, const ZipMember& member, TargetFolder& target) {
    const std::vector<std::string> components = _member_path_components(member.name);
    // A trailing backslash marks a folder only where it separates components; elsewhere it is an
    // ordinary character of a file name.
    const bool is_folder =
        member.is_directory ||
        (BACKSLASH_SEPARATES_MEMBER_NAMES && !member.name.empty() && member.name.back() == '\\');
    std::string rel;
    for (const std::string& component : components) {
        rel += (rel.empty() ? "" : "/") + component;
    }
    // Tested on the reduced name, so "./x" and "x" are judged alike, and before anything is
    // created, for folder members too.
    if (_is_reserved_for_update(rel)) {
        // Copied onto the root, it would take the place of the update journal or of the copy's
        // own new and aside files.
        throw std::runtime_error("文件名为更新程序自身保留，不能由更新包写入: " + rel);
    }
    if (is_folder) {
        // With no components left, as for a member named "/", this creates nothing and the target
        // itself is the path returned.
        target.make_folders(components);
        return target.path_of(components);
    }
    if (components.empty()) {
        throw std::runtime_error("member name '" + member.name + "' leaves no file name");
    }
    // Opened before write_file touches the destination, so an exception here leaves a file already
    // standing there as it was.
    ZipMemberReader reader = archive.open(member);
    target.write_file(components, [&reader](char* buffer, std::size_t capacity) {
        return reader.read(buffer, capacity);
    });
    return target.path_of(components);
}

std::size_t _extract_members(ZipArchive& archive, const fs::path& target,
                             const MemberSteps& steps) {
    // Outside the try below, so a target that cannot be opened ends the call instead of failing
    // member by member.
    TargetFolder folder(target);
    const std::size_t total_files = archive.members().size();
    std::size_t extracted_count = 0;
    std::size_t idx = 0;
    for (const ZipMember& member : archive.members()) {
        // Counts attempts, while extracted_count counts successes: of three members with the
        // second failing, the lines read 1/3, 2/3, 3/3 and the result is 2.
        ++idx;
        console_line(fmt::format("[解压] [{}/{}] 正在解压: {}", idx, total_files, member.name));
        try {
            const fs::path written = _write_member(archive, member, folder);
            if (steps.after_write) {
                steps.after_write(member, written);
            }
        } catch (const std::exception& e) {
            if (steps.on_failure) {
                steps.on_failure(member, e.what());
            }
            // Pauses even when no on_failure is set.
            _countdown_pause();
            continue;
        }
        ++extracted_count;
        // Runs after the try block, so an exception from on_success would end the whole loop,
        // unlike one from after_write.
        if (steps.on_success) {
            steps.on_success(member, extracted_count);
        }
    }
    return extracted_count;
}

std::optional<fs::path> _extract_zip_to_temp(const fs::path& zip_path) {
    // Created before the try, so the catch block can rely on having a folder to remove.
    const fs::path temp_dir = _make_update_staging_dir("halvex_full_extract_");
    try {
        ZipArchive archive(zip_path, NameEncoding::utf8);
        const std::size_t total_files = archive.members().size();
        print_and_log(fmt::format("[解压] 找到 {} 个文件需要解压到临时目录", total_files));

        MemberSteps steps;
        // With 120 members that all succeed, this prints at 50, 100 and 120.
        steps.on_success = [total_files](const ZipMember&, std::size_t extracted_count) {
            if (extracted_count % 50 == 0 || extracted_count == total_files) {
                console_line(
                    fmt::format("[解压] 已解压 {}/{} 个文件...", extracted_count, total_files));
            }
        };
        steps.on_failure = [](const ZipMember& member, const std::string& what) {
            const std::string error_msg = fmt::format("解压文件 {} 失败: {}", member.name, what);
            console_line("[解压] ✗ 错误: " + error_msg);
            update_logger->error("[解压] {}", error_msg);
        };
        const std::size_t extracted_count = _extract_members(archive, temp_dir, steps);

        print_and_log(
            fmt::format("[解压] 解压完成，共成功解压 {}/{} 个文件", extracted_count, total_files));
        // Still inside the try: if closing throws, the folder is removed and nothing is returned.
        archive.close();
        return temp_dir;
    } catch (const std::exception& e) {
        const std::string error_msg = fmt::format("解压更新包到临时目录失败: {}", e.what());
        console_line("[解压] ✗ 严重错误: " + error_msg);
        update_logger->error("{}", error_msg);
        _countdown_pause();
        std::error_code ignored;
        // The error_code overload keeps a folder that cannot be removed from turning the empty
        // result into an exception.
        fs::remove_all(temp_dir, ignored);
        return std::nullopt;
    }
}

// Takes the working directory at call time as the root, as put_tree_onto_root does; the process
// must not change directory between the two.
fs::path _make_update_staging_dir(std::string_view prefix) {
    const fs::path root = fs::current_path();
    return _make_staging_dir(prefix, root / "update", root);
}

namespace {

// One transaction: every file is renamed into place with the old one kept aside, and the first
// failure puts the installation back as it was before it passes to the caller.
void put_tree_onto_root(const fs::path& temp_dir, bool verbose, bool move) {
    const fs::path root = fs::current_path();
    // entries, sources and links run in parallel: one index i names the same item in all three and
    // in the transaction.
    const TreeCopyPlan plan = _plan_tree_copy(temp_dir, root);
    RootTransaction transaction(root, plan.entries);
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        if (plan.entries[i].folder) {
            transaction.make_folder(i);
            continue;
        }
        const fs::path dest_file = transaction.dest(i);
        // Stays empty except for the two executable names. Unpacked files do not carry the
        // archive's permissions, so the execute bit has to be given here.
        std::optional<fs::perms> mode;
        if (SETS_EXECUTABLE_MODE && _is_executable_name(path_to_utf8(dest_file.filename()))) {
            mode = EXECUTABLE_MODE;
        }
        if (move && !plan.links[i]) {  // a link is copied as what it points to
            transaction.move_file(i, plan.sources[i], mode);
        } else {
            transaction.put_file(i, plan.sources[i], mode);
        }
        if (verbose) {
            console_line("✓ 已复制: " + path_to_utf8(dest_file));
        }
    }
    // An exception in the loop skips this line and leaves the transaction uncommitted.
    transaction.commit();
}

}  // namespace

void _copy_temp_to_root(const fs::path& temp_dir, bool verbose) {
    put_tree_onto_root(temp_dir, verbose, false);
}

void _move_temp_to_root(const fs::path& temp_dir, bool verbose) {
    put_tree_onto_root(temp_dir, verbose, true);
}

}  // namespace updater

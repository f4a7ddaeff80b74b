/*
 * Sweeps two folders, the system's temporary one and update/ below the working directory, and adds
 * up what was removed from both. A direct child goes when its name is a known prefix followed by
 * the owner mark of an ended process. A folder that cannot be listed counts as zero, and a failed
 * removal is logged and not counted while the sweep goes on.
 */
#include "transaction/stale_temp_dirs.hpp"

#include <optional>
#include <string>
#include <system_error>

#include "base/lexical_path.hpp"
#include "fs/file_system.hpp"
#include "system/log.hpp"
#include "system/owner_mark.hpp"
#include "system/temp_dir.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

std::size_t remove_stale_dirs_in(const fs::path& base, const std::set<fs::path>& keep) {
    std::size_t removed = 0;
    std::error_code ec;
    const std::vector<files::FolderEntry> entries = files::list_folder(base, ec);
    if (ec) {
        return 0;  // no such folder yet: nothing left over
    }
    for (const files::FolderEntry& entry : entries) {
        const std::string name = path_to_utf8(entry.path().filename());
        std::optional<OwnerMark> mark;
        for (const std::string_view prefix : STALE_TEMP_PREFIXES) {
            if (name.starts_with(prefix)) {
                mark = parse_owner_mark(std::string_view(name).substr(prefix.size()));
            }
        }
        // `keep` compares paths as spelled, without resolving links, so callers must spell a
        // folder as the listing does. The owner is looked up last, only for marked real folders.
        if (!mark || !entry.is_directory() || entry.is_symlink() || keep.contains(entry.path()) ||
            !owner_is_gone(*mark)) {
            continue;
        }
        std::error_code remove_ec;
        files::remove_all(entry.path(), remove_ec);
        if (remove_ec) {
            update_logger->error("删除遗留的临时目录失败: {} -> {}", entry.path().string(),
                                 remove_ec.message());
        } else {
            update_logger->info("已删除被中断的更新留下的临时目录: {}", entry.path().string());
            ++removed;
        }
    }
    return removed;
}

}  // namespace

std::size_t remove_stale_temp_dirs(const std::set<fs::path>& keep) {
    std::error_code ec;
    const fs::path root = fs::current_path(ec);
    // Without a working directory the temporary folder is still swept.
    return remove_stale_dirs_in(system_temp_dir(), keep) +
           (ec ? 0 : remove_stale_dirs_in(root / "update", keep));
}

}  // namespace updater

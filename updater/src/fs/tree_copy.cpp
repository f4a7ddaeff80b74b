/*
 * Walks a tree depth first, either adding up the space its copy may take or making that copy, and
 * picks the action for each entry from its file type.
 */
#include "fs/tree_copy.hpp"

#include <system_error>

#include "fs/file_system.hpp"
#include "fs/target_folder.hpp"

namespace updater {

namespace fs = std::filesystem;

std::uint64_t copied_bytes(const fs::path& from) {
    const fs::file_status status = files::symlink_status(from);
    // Every entry starts with one block: a folder holding one 10-byte file gives 4096 + (4096 +
    // 10) = 8202.
    std::uint64_t total = FILE_SYSTEM_BLOCK;
    if (fs::is_regular_file(status)) {
        total = saturating_add(total, files::file_size(from));
    } else if (fs::is_directory(status)) {
        for (const files::FolderEntry& child : files::list_folder(from)) {
            total = saturating_add(total, copied_bytes(child.path()));
        }
    }
    return total;
}

void copy_tree(const fs::path& from, const fs::path& to, TopLink top) {
    const fs::file_status status =
        top == TopLink::followed ? files::status(from) : files::symlink_status(from);
    if (fs::is_symlink(status)) {
        fs::copy_symlink(from, to);
    } else if (fs::is_directory(status)) {
        files::create_directory(to);
        for (const files::FolderEntry& child : files::list_folder(from)) {
            // Leaves `top` at its default, so links below the first level stay links even with
            // TopLink::followed.
            copy_tree(child.path(), to / child.path().filename());
        }
        // Set after the loop, since creating children changes the folder's modification time.
        copy_modification_time(from, to);
        files::permissions(to, status.permissions(), fs::perm_options::replace);
    } else if (fs::is_regular_file(status)) {
        copy_file_with_attributes(from, to);
    } else {
        throw fs::filesystem_error("cannot copy a special file", from,
                                   std::make_error_code(std::errc::operation_not_supported));
    }
}

}  // namespace updater

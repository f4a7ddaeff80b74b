// POSIX systems take a path of any length the file system holds: every operation is
// std::filesystem's own.
#include "fs/file_system.hpp"

#include <climits>

namespace updater {

namespace fs = std::filesystem;

// PATH_MAX counts the terminating null, so a path has to stay below it: where it is 4096, the
// longest path that fits has 4095 bytes.
const std::size_t MAX_PATH_LENGTH = PATH_MAX;

// Even ".." must stay: if "a" is a link to "/x/y", "a/../b" names "/x/b", while folding the text
// would give "b".
fs::path long_form(const fs::path& path) {
    return path;
}

namespace files {

fs::file_status status(const fs::path& path) {
    return fs::status(path);
}

fs::file_status status(const fs::path& path, std::error_code& ec) {
    return fs::status(path, ec);
}

fs::file_status symlink_status(const fs::path& path) {
    return fs::symlink_status(path);
}

fs::file_status symlink_status(const fs::path& path, std::error_code& ec) {
    return fs::symlink_status(path, ec);
}

bool create_directory(const fs::path& path) {
    return fs::create_directory(path);
}

bool create_directories(const fs::path& path) {
    return fs::create_directories(path);
}

bool remove(const fs::path& path) {
    return fs::remove(path);
}

bool remove(const fs::path& path, std::error_code& ec) {
    return fs::remove(path, ec);
}

std::uintmax_t remove_all(const fs::path& path) {
    return fs::remove_all(path);
}

// On failure the count is the largest uintmax_t value, not a partial count, so look at ec before
// using it; a missing path gives 0 with ec clear.
std::uintmax_t remove_all(const fs::path& path, std::error_code& ec) {
    return fs::remove_all(path, ec);
}

void rename(const fs::path& from, const fs::path& to) {
    fs::rename(from, to);
}

void rename(const fs::path& from, const fs::path& to, std::error_code& ec) {
    fs::rename(from, to, ec);
}

bool copy_file(const fs::path& from, const fs::path& to, fs::copy_options options) {
    return fs::copy_file(from, to, options);
}

std::uintmax_t file_size(const fs::path& path) {
    return fs::file_size(path);
}

void permissions(const fs::path& path, fs::perms perms, fs::perm_options options) {
    fs::permissions(path, perms, options);
}

void permissions(const fs::path& path, fs::perms perms, fs::perm_options options,
                 std::error_code& ec) {
    fs::permissions(path, perms, options, ec);
}

fs::space_info space(const fs::path& path, std::error_code& ec) {
    return fs::space(path, ec);
}

fs::path canonical(const fs::path& path) {
    return fs::canonical(path);
}

fs::path canonical(const fs::path& path, std::error_code& ec) {
    return fs::canonical(path, ec);
}

bool FolderEntry::is_directory() const {
    if (!is_symlink()) {
        return fs::is_directory(link_status_);
    }
    // A dangling link or an unreadable target gives a status that is no directory, so the answer
    // is false and the error is dropped.
    std::error_code ec;
    return fs::is_directory(fs::status(path_, ec));
}

// The listing is complete before it is returned, so a caller may delete or rename entries while
// going through the result.
std::vector<FolderEntry> list_folder(const fs::path& path) {
    std::vector<FolderEntry> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
        entries.emplace_back(entry.path(), entry.symlink_status());
    }
    return entries;
}

std::vector<FolderEntry> list_folder(const fs::path& path, std::error_code& ec) {
    std::vector<FolderEntry> entries;
    // A failed open or increment sets ec and ends the loop; entries gathered until then are still
    // returned, so only ec tells a partial list from a full one.
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        entries.emplace_back(it->path(), it->symlink_status(ec));
        // Stops before increment(ec), which would clear this error when it succeeds.
        if (ec) {
            break;
        }
    }
    return entries;
}

}  // namespace files

}  // namespace updater

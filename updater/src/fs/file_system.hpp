// The file operations that the updater performs on the installation and on its work folders (the
// unpack folder, backups, asides, temporary folders), with the meaning of std::filesystem's
// functions of the same names. Paths stay plain everywhere (and in every message); on Windows
// each call hands the system the long form of its path (long_form), so that a path of MAX_PATH
// (260) characters or more works as a short one does. The C runtime under std::filesystem there
// takes no long form: its folder listing cuts a deep path to MAX_PATH (and then lists another
// folder), and its stat rejects the "\\?\" prefix. Elsewhere each function is std::filesystem's.
//
// Failures are reported as std::filesystem reports them: a filesystem_error naming the plain
// path(s), or an error_code; on Windows in std::system_category() with the system's own code, which
// compares equal to the std::errc value of the same meaning (ERROR_PATH_NOT_FOUND ==
// std::errc::no_such_file_or_directory, ERROR_NOT_SAME_DEVICE == std::errc::cross_device_link).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace updater {

// The form of `path` that the system's file functions take at any length. On Windows: absolute
// (a relative path counts from the working folder), "." and ".." folded and "/" turned into "\"
// (the prefix stops the system from doing either), prefixed "\\?\" (a drive path, "\\?\C:\x") or
// "\\?\UNC\" (a share, "\\?\UNC\server\share\x"); a path that has a prefix already is kept as it
// is. Elsewhere `path` itself.
std::filesystem::path long_form(const std::filesystem::path& path);

// The length (in the path's native units) that a path must stay below for these operations: POSIX
// systems' PATH_MAX; on Windows what the long form takes (32,767 UTF-16 units, its prefix
// included).
extern const std::size_t MAX_PATH_LENGTH;

namespace files {

std::filesystem::file_status status(const std::filesystem::path& path);
std::filesystem::file_status status(const std::filesystem::path& path, std::error_code& ec);
std::filesystem::file_status symlink_status(const std::filesystem::path& path);
std::filesystem::file_status symlink_status(const std::filesystem::path& path, std::error_code& ec);

bool create_directory(const std::filesystem::path& path);
bool create_directories(const std::filesystem::path& path);

// As std::filesystem's, but a file with the read-only attribute (Windows) is deleted too, as a
// file without write permission is on POSIX systems; where it still cannot be deleted (a running
// program), it keeps the attribute.
bool remove(const std::filesystem::path& path);
bool remove(const std::filesystem::path& path, std::error_code& ec);
std::uintmax_t remove_all(const std::filesystem::path& path);
std::uintmax_t remove_all(const std::filesystem::path& path, std::error_code& ec);

void rename(const std::filesystem::path& from, const std::filesystem::path& to);
void rename(const std::filesystem::path& from, const std::filesystem::path& to,
            std::error_code& ec);

bool copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
               std::filesystem::copy_options options);
std::uintmax_t file_size(const std::filesystem::path& path);

// On Windows only the owner's write bit counts: without it the file gets the read-only
// attribute, with it the attribute goes.
void permissions(const std::filesystem::path& path, std::filesystem::perms perms,
                 std::filesystem::perm_options options = std::filesystem::perm_options::replace);
void permissions(const std::filesystem::path& path, std::filesystem::perms perms,
                 std::filesystem::perm_options options, std::error_code& ec);

std::filesystem::space_info space(const std::filesystem::path& path, std::error_code& ec);

// The real location of an existing `path`, links resolved, as a plain path.
std::filesystem::path canonical(const std::filesystem::path& path);
std::filesystem::path canonical(const std::filesystem::path& path, std::error_code& ec);

// One entry of a folder, as its listing saw it.
class FolderEntry {
  public:
    FolderEntry(std::filesystem::path path, std::filesystem::file_status link_status)
        : path_(std::move(path)), link_status_(link_status) {}
    const std::filesystem::path& path() const { return path_; }
    // What stands there, a link not followed.
    std::filesystem::file_status symlink_status() const { return link_status_; }
    bool is_symlink() const { return std::filesystem::is_symlink(link_status_); }
    // Whether a folder stands there, a link followed (which costs a look at its target).
    bool is_directory() const;

  private:
    std::filesystem::path path_;
    std::filesystem::file_status link_status_;
};

// The entries of the folder `path` ("." and ".." left out), in the system's order.
std::vector<FolderEntry> list_folder(const std::filesystem::path& path);
std::vector<FolderEntry> list_folder(const std::filesystem::path& path, std::error_code& ec);

}  // namespace files

// Removes a folder with everything in it (files::remove_all), ignoring failures, when the scope
// ends.
class FolderRemover {
  public:
    explicit FolderRemover(std::filesystem::path path) : path_(std::move(path)) {}
    ~FolderRemover() {
        std::error_code ignored;
        files::remove_all(path_, ignored);
    }
    FolderRemover(const FolderRemover&) = delete;
    FolderRemover& operator=(const FolderRemover&) = delete;

  private:
    std::filesystem::path path_;
};

}  // namespace updater

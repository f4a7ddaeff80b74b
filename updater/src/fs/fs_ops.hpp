// File operations shared by the updater's modules. Failures are thrown as
// std::filesystem::filesystem_error (or std::system_error) with the system's reason.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

// The content of a regular file (a link to one counts). Anything else (a FIFO, a device, a
// folder) fails without being read, so that a read never waits for a writer.
std::string read_whole_file(const std::filesystem::path& path);

// The failure of a system call that set errno to `error`: with a path, a filesystem_error that
// names it; without, a system_error that says `what`.
[[noreturn]] void throw_errno(const char* what, const std::filesystem::path& path, int error);
[[noreturn]] void throw_errno(int error, const std::string& what);

// Receives a file's content piece by piece, in order.
using ContentSink = std::function<void(std::string_view)>;
// Hands a file's content to a sink.
using ContentWriter = std::function<void(const ContentSink&)>;

// Replaces `path` atomically with the content that `write_content` hands to its sink: the content
// goes into `path` + ".new" in the same folder, which is flushed to disk and renamed over `path`,
// and the folder is flushed as well. A failure never leaves a cut file at `path` (the ".new" file
// is removed), and a power loss after the call cannot undo it. The content is never held whole.
void write_file_atomically(const std::filesystem::path& path, const ContentWriter& write_content);
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

// Writes `content` into a file that must not exist yet.
void write_new_file(const std::filesystem::path& path, std::string_view content);

// Writes `content` into a file that must not exist yet and that only its owner may read or write
// from the moment it exists (mode 0600 on POSIX systems; on Windows the folder's default access).
void write_private_file(const std::filesystem::path& path, std::string_view content);

// Whether users other than the file's owner may read the file at `path` (a group or others read
// bit on POSIX systems; always false on Windows, where access lies in lists that are not read
// here). Throws std::filesystem::filesystem_error when the file cannot be looked at.
bool readable_by_others(const std::filesystem::path& path);

// True when anything (also a dangling link) stands at `path`.
bool path_is_taken(const std::filesystem::path& path);

// Moves a file: a rename, or a copy and a deletion across file systems. Never replaces `to`.
void move_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes a file (not a folder), on Windows also one with the read-only attribute. Nothing at
// `path` is no failure.
void remove_file(const std::filesystem::path& path);

// Whether `ec` says that another program holds the file (Windows: a sharing or lock violation;
// POSIX: a running program's file): a passing reason, which a later attempt may not meet.
bool is_file_in_use(const std::error_code& ec);

// `failure` as a file's failure because another program holds the file (is_file_in_use), or
// nothing when it is another failure.
const std::filesystem::filesystem_error* file_in_use_failure(const std::exception& failure);

// What `failure` says; when it is a file's failure because another program holds the file
// (file_in_use_failure), followed by the programs that hold it as far as the system tells
// ("…（占用该文件的程序: Scanner.exe (1234)）"), so that the user knows what to close.
std::string describe_failure(const std::exception& failure);

// Where `path` really lies: every symbolic link on the way resolved, the last component's too
// (a dangling link gives the place it points to), "." and ".." folded as the system folds them.
// A relative path counts from the working directory. Throws when a link cannot be read or the
// links go round in a loop.
std::filesystem::path real_location(const std::filesystem::path& path);

// Whether `path`'s real location is `root` or lies below it (`root` resolved too). False when
// either cannot be resolved.
bool real_location_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// The real location of `path`, for a writer into the installation at `root`: it is what the
// writer must open, create or rename onto, so that a link standing in the installation is
// followed only while it leads to a place inside it. Throws std::filesystem::filesystem_error
// naming both places when the real location lies outside `root`.
std::filesystem::path real_location_inside(const std::filesystem::path& path,
                                           const std::filesystem::path& root);

// real_location_inside for many paths into one installation, as a plan of thousands of files
// asks: the root and each folder are resolved once, and each path then costs one look at its
// last component. `is_link`, when the caller has just looked at `path` itself (without following
// it), says whether a symbolic link stands there; where `path`'s folder is its own real place,
// that look is taken instead of a second one.
class RealLocations {
  public:
    explicit RealLocations(std::filesystem::path root);
    std::filesystem::path inside(const std::filesystem::path& path,
                                 std::optional<bool> is_link = std::nullopt);

  private:
    std::filesystem::path root_;
    std::filesystem::path real_root_;
    std::map<std::filesystem::path, std::filesystem::path> folders_;  // listed -> real
};

}  // namespace updater

// The platform primitives under TargetFolder (target_folder_<platform>.cpp): a target root opened
// once, folders below it opened (created where missing) and files created in them, each step
// relative to the folder before it and never through a symbolic link.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace updater::target_io {

// A file being written.
class OpenFile {
  public:
    virtual ~OpenFile() = default;
    // Writes all of `data`; throws std::system_error naming the file.
    virtual void write(const char* data, std::size_t size) = 0;
    // Closes the file and reports a failed close, which may be the first sign of a failed write.
    // Gives whether the file still had its name when it was closed: false when another process
    // removed it while it was written.
    virtual bool close() = 0;
    // Closes the file, ignoring failures, and removes it.
    virtual void discard() noexcept = 0;
};

// The root of a target, opened once.
class OpenRoot {
  public:
    virtual ~OpenRoot() = default;
    // Opens the folder that `components` name below the root, creating every missing one. A
    // component that is a symbolic link or anything but a folder fails (std::system_error).
    virtual void make_folders(std::span<const std::string> components) = 0;
    // Creates or truncates the file `name` in the folder `folder` below the root (made as by
    // make_folders). A symbolic link standing at the file's place is replaced by the new file.
    // The file stays valid until the next call on this root.
    virtual std::unique_ptr<OpenFile> create_file(std::span<const std::string> folder,
                                                  const std::string& name) = 0;
};

// Opens `root`, which must be an existing folder (else std::system_error).
std::unique_ptr<OpenRoot> open_root(const std::filesystem::path& root);

// The path that `components` (UTF-8) name below `root`.
std::filesystem::path path_below(const std::filesystem::path& root,
                                 std::span<const std::string> components);

// "action 'path'": the text of a failure.
std::string about(const char* action, const std::filesystem::path& path);

}  // namespace updater::target_io

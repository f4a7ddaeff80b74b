// Windows primitives of extraction, through std::filesystem. Each component is checked without
// following links before it is used; creating symbolic links needs a privilege there, so a link
// swapped in between the check and the write is not guarded against.
#include <windows.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

#include "base/lexical_path.hpp"
#include "fs/target_folder.hpp"
#include "fs/target_folder_platform.hpp"

namespace updater {

namespace fs = std::filesystem;
using target_io::about;

const bool BACKSLASH_SEPARATES_MEMBER_NAMES = true;
const bool SETS_EXECUTABLE_MODE = false;

namespace {

[[noreturn]] void fail(std::errc error, const std::string& what) {
    throw std::system_error(std::make_error_code(error), what);
}

// A name that Windows cannot hold is refused before anything is created: written as it stands it
// would reach a device ("CON") or a file of another name ("a." becomes "a").
void check_name(const std::string& component) {
    if (const auto fault = windows_name_fault(component)) {
        fail(std::errc::invalid_argument,
             "the name '" + component + "' cannot be used on Windows: it " + *fault);
    }
}

// Without the "\\?\" prefix, which the updater's file operations do not use yet, Windows names a
// file by fewer than MAX_PATH characters and a folder by fewer than MAX_PATH - 12
// (CreateDirectoryW's limit); one component holds at most 255. A system that makes deeper files
// anyway (Wine, Windows with long paths enabled) leaves them where the C runtime's listing and
// removal of folders cannot reach (a listing at that depth gives the working folder's entries
// instead): the copy onto the root and the removal of the unpack folder would fail on them. Until
// those use the long-path form, such a member fails before anything is made for it.
constexpr std::size_t MAX_COMPONENT_UNITS = 255;
constexpr std::size_t MAX_FILE_PATH_UNITS = MAX_PATH - 1;
constexpr std::size_t MAX_FOLDER_PATH_UNITS = MAX_PATH - 13;

void check_length(const fs::path& path, std::size_t limit) {
    if (path.filename().native().size() > MAX_COMPONENT_UNITS) {
        fail(std::errc::filename_too_long, about("the name is longer than Windows allows", path));
    }
    if (path.native().size() > limit) {
        fail(std::errc::filename_too_long, about("the path is longer than Windows allows", path));
    }
}

class WindowsFile final : public target_io::OpenFile {
  public:
    explicit WindowsFile(fs::path path) : path_(std::move(path)) {
        errno = 0;
        out_.open(path_, std::ios::binary | std::ios::trunc);
        if (!out_) {
            // The C runtime's own reason (_wfopen sets errno), not one guessed for every failure.
            const int error = errno != 0 ? errno : EACCES;
            throw std::system_error(error, std::generic_category(), about("cannot create", path_));
        }
    }

    void write(const char* data, std::size_t size) override {
        out_.write(data, static_cast<std::streamsize>(size));
        if (!out_) {
            fail(std::errc::io_error, about("cannot write", path_));
        }
    }
    bool close() override {
        out_.close();
        if (!out_) {
            fail(std::errc::io_error, about("cannot write", path_));
        }
        std::error_code error;
        return fs::exists(path_, error);
    }
    void discard() noexcept override {
        out_.close();
        std::error_code ignored;
        fs::remove(path_, ignored);
    }

  private:
    fs::path path_;
    std::ofstream out_;
};

class WindowsRoot final : public target_io::OpenRoot {
  public:
    explicit WindowsRoot(const fs::path& root) : root_(root) {
        if (!fs::is_directory(root)) {
            fail(std::errc::not_a_directory, about("cannot open folder", root));
        }
    }

    void make_folders(std::span<const std::string> components) override { open_folder(components); }

    std::unique_ptr<target_io::OpenFile> create_file(std::span<const std::string> folder,
                                                     const std::string& name) override {
        check_name(name);
        const fs::path path = open_folder(folder) / path_from_utf8(name);
        check_length(path, MAX_FILE_PATH_UNITS);
        if (fs::is_symlink(fs::symlink_status(path))) {
            fs::remove(path);  // the link itself, not what it names
        }
        return std::make_unique<WindowsFile>(path);
    }

  private:
    fs::path open_folder(std::span<const std::string> components) {
        for (const auto& c : components) {
            check_name(c);
        }
        fs::path path = root_;
        for (const auto& c : components) {
            path /= path_from_utf8(c);
            check_length(path, MAX_FOLDER_PATH_UNITS);
            const fs::file_status st = fs::symlink_status(path);
            if (!fs::exists(st)) {
                fs::create_directory(path);
            } else if (fs::is_symlink(st)) {
                fail(std::errc::too_many_symbolic_link_levels,
                     about("refusing to follow the symbolic link", path));
            } else if (!fs::is_directory(st)) {
                fail(std::errc::not_a_directory, about("cannot open folder", path));
            }
        }
        return path;
    }

    fs::path root_;
};

}  // namespace

std::unique_ptr<target_io::OpenRoot> target_io::open_root(const fs::path& root) {
    return std::make_unique<WindowsRoot>(root);
}

void copy_file_with_attributes(const fs::path& from, const fs::path& to,
                               std::optional<fs::perms> mode) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    copy_modification_time(from, to);
    fs::permissions(to, mode ? *mode : fs::status(from).permissions());
}

namespace {

// `path` opened for its attributes alone (`access`: FILE_READ_ATTRIBUTES or
// FILE_WRITE_ATTRIBUTES), file or folder; closed at the end of the scope.
class AttributeHandle {
  public:
    AttributeHandle(const fs::path& path, DWORD access)
        : handle_(::CreateFileW(path.c_str(), access,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)) {
        if (handle_ == INVALID_HANDLE_VALUE) {
            throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                    about("cannot open the attributes of", path));
        }
    }
    ~AttributeHandle() { ::CloseHandle(handle_); }
    AttributeHandle(const AttributeHandle&) = delete;
    AttributeHandle& operator=(const AttributeHandle&) = delete;
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

}  // namespace

void copy_modification_time(const fs::path& from, const fs::path& to) {
    FILETIME written{};
    {
        const AttributeHandle source(from, FILE_READ_ATTRIBUTES);
        if (!::GetFileTime(source.get(), nullptr, nullptr, &written)) {
            throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                    about("cannot read the times of", from));
        }
    }
    const AttributeHandle target(to, FILE_WRITE_ATTRIBUTES);
    if (!::SetFileTime(target.get(), nullptr, nullptr, &written)) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                about("cannot set the times of", to));
    }
}

}  // namespace updater

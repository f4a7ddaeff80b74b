// Windows primitives of extraction, through the file operations of fs/file_system.hpp (the long
// form of each path, so that no depth is refused). Each component is checked without
// following links before it is used; creating symbolic links needs a privilege there, so a link
// swapped in between the check and the write is not guarded against.
#include <windows.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "base/lexical_path.hpp"
#include "fs/file_system.hpp"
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

// One component holds at most 255 UTF-16 units on NTFS, whatever the length of the whole path
// (which the long form, see fs/file_system.hpp, takes up to about 32,767 units).
constexpr std::size_t MAX_COMPONENT_UNITS = 255;

void check_length(const fs::path& path) {
    if (path.filename().native().size() > MAX_COMPONENT_UNITS) {
        fail(std::errc::filename_too_long, about("the name is longer than Windows allows", path));
    }
}

[[noreturn]] void fail_with_last_error(const char* action, const fs::path& path) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            about(action, path));
}

// A file being written, by its handle: created (or truncated) on the long form of its path.
class WindowsFile final : public target_io::OpenFile {
  public:
    explicit WindowsFile(fs::path path) : path_(std::move(path)), long_path_(long_form(path_)) {
        handle_ = ::CreateFileW(long_path_.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) {
            fail_with_last_error("cannot create", path_);
        }
    }
    ~WindowsFile() override { close_handle(); }
    WindowsFile(const WindowsFile&) = delete;
    WindowsFile& operator=(const WindowsFile&) = delete;

    void write(const char* data, std::size_t size) override {
        while (size > 0) {
            const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30));
            DWORD written = 0;
            if (!::WriteFile(handle_, data, piece, &written, nullptr) || written == 0) {
                fail_with_last_error("cannot write", path_);
            }
            data += written;
            size -= written;
        }
    }
    bool close() override {
        if (!close_handle()) {
            fail_with_last_error("cannot write", path_);
        }
        std::error_code error;
        return fs::exists(files::symlink_status(path_, error));
    }
    void discard() noexcept override {
        close_handle();
        ::DeleteFileW(long_path_.c_str());
    }

  private:
    bool close_handle() noexcept {
        if (handle_ == INVALID_HANDLE_VALUE) {
            return true;
        }
        return ::CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)) != 0;
    }

    fs::path path_;
    fs::path long_path_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

class WindowsRoot final : public target_io::OpenRoot {
  public:
    explicit WindowsRoot(const fs::path& root) : root_(root) {
        if (!fs::is_directory(files::status(root))) {
            fail(std::errc::not_a_directory, about("cannot open folder", root));
        }
    }

    void make_folders(std::span<const std::string> components) override { open_folder(components); }

    std::unique_ptr<target_io::OpenFile> create_file(std::span<const std::string> folder,
                                                     const std::string& name) override {
        check_name(name);
        const fs::path path = open_folder(folder) / path_from_utf8(name);
        check_length(path);
        if (fs::is_symlink(files::symlink_status(path))) {
            files::remove(path);  // the link itself, not what it names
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
            check_length(path);
            const fs::file_status st = files::symlink_status(path);
            if (!fs::exists(st)) {
                files::create_directory(path);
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
    files::copy_file(from, to, fs::copy_options::overwrite_existing);
    copy_modification_time(from, to);
    files::permissions(to, mode ? *mode : files::status(from).permissions());
}

namespace {

// `path` opened for its attributes alone (`access`: FILE_READ_ATTRIBUTES or
// FILE_WRITE_ATTRIBUTES), file or folder; closed at the end of the scope.
class AttributeHandle {
  public:
    AttributeHandle(const fs::path& path, DWORD access)
        : handle_(::CreateFileW(long_form(path).c_str(), access,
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

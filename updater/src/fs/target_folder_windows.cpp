// Windows primitives of extraction, through std::filesystem. Each component is checked without
// following links before it is used; creating symbolic links needs a privilege there, so a link
// swapped in between the check and the write is not guarded against.
#include <windows.h>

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

class WindowsFile final : public target_io::OpenFile {
  public:
    explicit WindowsFile(fs::path path) : path_(std::move(path)) {
        out_.open(path_, std::ios::binary | std::ios::trunc);
        if (!out_) {
            fail(std::errc::permission_denied, about("cannot create", path_));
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

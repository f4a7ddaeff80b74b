// Windows: the same rules through std::filesystem. Each component is checked without following
// links before it is used; creating symbolic links needs a privilege there, so a link swapped in
// between the check and the write is not guarded against.
#include <fstream>
#include <system_error>
#include <vector>

#include "extraction_io.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t WRITE_BUFFER_SIZE = 256 * 1024;

// A path built from a plain std::string would be read in the system's narrow encoding; char8_t
// text is taken as UTF-8.
fs::path from_utf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

// "action 'path'": the text of a failure.
std::string about(const char* action, const fs::path& path) {
    // The reverse of from_utf8, so messages hold the name as UTF-8 bytes.
    const std::u8string name = path.u8string();
    std::string text(action);
    text += " '";
    text.append(name.begin(), name.end());
    text += '\'';
    return text;
}

[[noreturn]] void fail(std::errc error, const std::string& what) {
    throw std::system_error(std::make_error_code(error), what);
}

}  // namespace

// Keeps no folder open; open_folder gives a path and checks each level anew on every call.
struct TargetFolder::Impl {
    fs::path root;
    std::vector<char> buffer;

    fs::path path_of(std::span<const std::string> components) const {
        fs::path path = root;
        for (const auto& c : components) {
            path /= from_utf8(c);
        }
        return path;
    }

    fs::path open_folder(std::span<const std::string> components) {
        fs::path path = root;
        for (const auto& c : components) {
            path /= from_utf8(c);
            // Describes the link itself, so a link to a folder reaches the symlink branch and not
            // the folder test. For a/b, root/a is checked or created before root/a/b is looked at.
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
};

TargetFolder::TargetFolder(const fs::path& root) : impl_(std::make_unique<Impl>()) {
    impl_->root = root;
    // is_directory follows links, so the root itself may be one.
    if (!fs::is_directory(root)) {
        fail(std::errc::not_a_directory, about("cannot open folder", root));
    }
}

TargetFolder::~TargetFolder() = default;

fs::path TargetFolder::path_of(std::span<const std::string> components) const {
    return impl_->path_of(components);
}

void TargetFolder::make_folders(std::span<const std::string> components) {
    impl_->open_folder(components);
}

void TargetFolder::write_file(std::span<const std::string> components, const ChunkSource& source) {
    if (components.empty()) {
        throw std::invalid_argument("no file name");
    }
    // The parent folders are checked and created before the file name is looked at.
    const fs::path path =
        impl_->open_folder(components.first(components.size() - 1)) / from_utf8(components.back());
    // Without this, the stream below would write through the link into the file it points to.
    if (fs::is_symlink(fs::symlink_status(path))) {
        fs::remove(path);  // the link itself, not what it names
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        // The stream does not say why opening failed, so this code is used whatever the cause.
        fail(std::errc::permission_denied, about("cannot create", path));
    }
    try {
        if (impl_->buffer.empty()) {
            impl_->buffer.resize(WRITE_BUFFER_SIZE);
        }
        for (;;) {
            const std::size_t n = source(impl_->buffer.data(), impl_->buffer.size());
            if (n == 0) {
                break;
            }
            out.write(impl_->buffer.data(), static_cast<std::streamsize>(n));
            if (!out) {
                fail(std::errc::io_error, about("cannot write", path));
            }
        }
        // Closing flushes what is still buffered, so a full disk may first show here; hence the
        // second test of the stream.
        out.close();
        if (!out) {
            fail(std::errc::io_error, about("cannot write", path));
        }
    } catch (...) {
        // Windows does not delete a file this stream still holds open, so it is closed first. The
        // error_code overload keeps a failed removal from replacing the original exception.
        out.close();
        std::error_code ignored;
        fs::remove(path, ignored);
        throw;
    }
}

void copy_file_with_attributes(const fs::path& from, const fs::path& to,
                               std::optional<fs::perms> mode) {
    // Without overwrite_existing, a file already at `to` would be an error.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // A given mode replaces the source's permissions.
    fs::permissions(to, mode ? *mode : fs::status(from).permissions());
    // Comes after the copy, so the source's write time is what remains.
    fs::last_write_time(to, fs::last_write_time(from));
}

}  // namespace updater

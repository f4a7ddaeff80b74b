// POSIX: every folder on the way is opened relative to its parent with O_NOFOLLOW, so a symbolic
// link inside the target (or one swapped in while we write) never leads a write elsewhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "extraction_io.hpp"

#ifdef __linux__
#include <sys/sendfile.h>
#endif

namespace updater {

namespace fs = std::filesystem;

namespace {

// Size of the member buffer and of the plain read and write fallback.
constexpr std::size_t WRITE_BUFFER_SIZE = 256 * 1024;

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// "action 'path'": the text of a failure.
std::string about(const char* action, const fs::path& path) {
    std::string text(action);
    text += " '";
    text += path.native();
    text += '\'';
    return text;
}

// Sole owner of one descriptor, with -1 meaning none. A move leaves -1 behind, so the same
// descriptor is not closed twice.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    // Ignores the result of close, which suits folders and files being read; written files go
    // through close_checked first.
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // Closes and reports a failed close, which may be the first sign of a failed write.
    void close_checked(const std::string& what) {
        // Given up before the close, so that a failure does not make the destructor close the
        // number again, when it may already belong to another open file. Needs an open descriptor.
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) {
            throw_errno(errno, what);
        }
    }

  private:
    int fd_ = -1;
};

// write may accept less than asked: if 60 of 100 bytes are taken, the next round starts at data +
// 60 with 40 left. An interrupted call is simply repeated.
void write_all(int fd, const char* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno(errno, about("cannot write", path));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Copies the rest of `in` to `out` in the kernel where the system allows it.
void copy_content(int in, int out, const fs::path& from, const fs::path& to) {
#ifdef __linux__
    // Upper limit for one call, 1 GiB. The loop goes on until a call returns 0, so a file of 2.5
    // GiB needs at least three calls that copy and one that ends it.
    constexpr std::size_t CHUNK = std::size_t{1} << 30;
    bool try_range = true;
    for (;;) {
        // The null offsets make both calls use and advance the descriptors' own positions. A
        // change of method halfway therefore continues where the last one stopped, down to the
        // plain reads below.
        const ssize_t n = try_range ? ::copy_file_range(in, nullptr, out, nullptr, CHUNK, 0)
                                    : ::sendfile(out, in, nullptr, CHUNK);
        if (n > 0) {
            continue;
        }
        if (n == 0) {
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        if (try_range && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                          errno == EOPNOTSUPP || errno == EBADF)) {
            try_range = false;  // e.g. across file systems on some kernels: sendfile instead
            continue;
        }
        if (errno == EINVAL || errno == ENOSYS) {
            break;  // sendfile not possible for these files: plain reads and writes below
        }
        throw_errno(errno, about("cannot copy", from) + about(" to", to));
    }
#endif
    // The sole method where __linux__ is not defined; elsewhere the last resort.
    std::vector<char> buffer(WRITE_BUFFER_SIZE);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0) {
            return;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno(errno, about("cannot read", from));
        }
        write_all(out, buffer.data(), static_cast<std::size_t>(n), to);
    }
}

}  // namespace

// cached_fd is the open folder that cached_components names, so the two must change together.
struct TargetFolder::Impl {
    fs::path root;
    Fd root_fd;
    // The folder of the previous write stays open: members of one folder usually follow each
    // other, and their folder then needs no new walk from the root.
    std::vector<std::string> cached_components;
    Fd cached_fd;
    std::vector<char> buffer;

    // Opens (creating where missing) the folder that `components` name, never following a
    // symbolic link. The descriptor stays owned by the cache.
    int open_folder(std::span<const std::string> components) {
        if (components.empty()) {
            return root_fd.get();
        }
        // The whole list must match: a cached a/b serves the next file in a/b, but a or a/b/c is
        // walked again from the root.
        if (cached_fd.get() >= 0 &&
            std::equal(components.begin(), components.end(), cached_components.begin(),
                       cached_components.end())) {
            return cached_fd.get();
        }
        Fd current;
        int parent = root_fd.get();
        for (std::size_t i = 0; i < components.size(); ++i) {
            const char* name = components[i].c_str();
            constexpr int FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            int fd = ::openat(parent, name, FLAGS);
            if (fd < 0 && errno == ENOENT) {
                // EEXIST is accepted because another process may create the name after the failed
                // open. The second openat, with the same flags, decides whether it is a usable
                // folder.
                if (::mkdirat(parent, name, 0777) != 0 && errno != EEXIST) {
                    throw_errno(errno,
                                about("cannot create folder", path_of(components.first(i + 1))));
                }
                fd = ::openat(parent, name, FLAGS);
            }
            if (fd < 0) {
                // Saved first, because building the path and calling fstatat can change errno. The
                // fstatat result merely selects the message; the error code thrown is the same.
                const int error = errno;
                const fs::path path = path_of(components.first(i + 1));
                struct stat st {};
                if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                    throw_errno(error, about("refusing to follow the symbolic link", path));
                }
                throw_errno(error, about("cannot open folder", path));
            }
            // The assignment closes the level above, no longer needed once its child is open. For
            // a/b/c, just c is still open at the end.
            current = Fd(fd);
            parent = fd;
        }
        // Reached after a complete walk, so one that throws leaves the former cache entry in
        // place.
        cached_fd = std::move(current);
        cached_components.assign(components.begin(), components.end());
        return cached_fd.get();
    }

    fs::path path_of(std::span<const std::string> components) const {
        fs::path path = root;
        for (const auto& c : components) {
            path /= c;
        }
        return path;
    }
};

TargetFolder::TargetFolder(const fs::path& root) : impl_(std::make_unique<Impl>()) {
    impl_->root = root;
    // No O_NOFOLLOW here: the root itself may be a symbolic link, unlike the folders below it.
    impl_->root_fd = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (impl_->root_fd.get() < 0) {
        throw_errno(errno, about("cannot open folder", root));
    }
}

// Defined here, where Impl is complete, as the unique_ptr needs to delete it.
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
    // Borrowed from the cache, which closes it when another folder is opened. source must
    // therefore not call back into this object while the file is being written.
    const int parent = impl_->open_folder(components.first(components.size() - 1));
    const char* name = components.back().c_str();
    const fs::path path = impl_->path_of(components);
    // An existing regular file is emptied and rewritten under its own name. The 0666 applies to
    // new files and is narrowed by the umask.
    constexpr int FLAGS = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    Fd out(::openat(parent, name, FLAGS, 0666));
    if (out.get() < 0 && errno == ELOOP) {
        // A symbolic link stands where the file goes: replace the link itself.
        if (::unlinkat(parent, name, 0) != 0) {
            throw_errno(errno, about("cannot replace the symbolic link", path));
        }
        // O_EXCL makes this fail if something has taken the name again since the link was removed.
        out = Fd(::openat(parent, name, FLAGS | O_EXCL, 0666));
    }
    if (out.get() < 0) {
        throw_errno(errno, about("cannot create", path));
    }
    try {
        // Allocated on the first write and kept for later members.
        if (impl_->buffer.empty()) {
            impl_->buffer.resize(WRITE_BUFFER_SIZE);
        }
        for (;;) {
            const std::size_t n = source(impl_->buffer.data(), impl_->buffer.size());
            if (n == 0) {
                break;
            }
            write_all(out.get(), impl_->buffer.data(), n, path);
        }
        // Inside the try, so a close that fails also removes the file.
        out.close_checked(about("cannot write", path));
    } catch (...) {
        // Reached for exceptions from source as well. The partial file is deleted, and earlier
        // content under that name is gone too, since opening truncated it.
        out.reset();
        ::unlinkat(parent, name, 0);
        throw;
    }
}

// Unlike write_file, a failure here does not remove `to`; that is left to the caller.
void copy_file_with_attributes(const fs::path& from, const fs::path& to,
                               std::optional<fs::perms> mode) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        throw_errno(errno, about("cannot open", from));
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
        throw_errno(errno, about("cannot read the attributes of", from));
    }
    // A new file starts as 0600, so other users cannot read it during the copy; the final mode
    // follows once the content is complete.
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        throw_errno(errno, about("cannot create", to));
    }
    copy_content(in.get(), out.get(), from, to);
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100755
    // becomes 0755. A given mode replaces the source's bits entirely, and fchmod does not apply
    // the umask.
    const mode_t bits = mode ? static_cast<mode_t>(*mode) : (st.st_mode & 07777);
    if (::fchmod(out.get(), bits) != 0) {
        throw_errno(errno, about("cannot set the mode of", to));
    }
#ifdef __APPLE__
    // Taken from the fstat made before copying, so reading the source does not alter the access
    // time passed on.
    const struct timespec times[2] = {st.st_atimespec, st.st_mtimespec};
#else
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
#endif
    // Has to come after the content, because each write would set a new modification time.
    if (::futimens(out.get(), times) != 0) {
        throw_errno(errno, about("cannot set the times of", to));
    }
    out.close_checked(about("cannot write", to));
}

}  // namespace updater

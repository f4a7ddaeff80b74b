// POSIX primitives of extraction: every folder on the way is opened relative to its parent with
// O_NOFOLLOW, so a symbolic link inside the target (or one swapped in while we write) never
// leads a write elsewhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "fs/fs_ops.hpp"
#include "fs/target_folder.hpp"
#include "fs/target_folder_platform.hpp"

#ifdef __linux__
#include <sys/sendfile.h>
#endif

namespace updater {

namespace fs = std::filesystem;
using target_io::about;

const bool BACKSLASH_SEPARATES_MEMBER_NAMES = false;
const bool SETS_EXECUTABLE_MODE = true;

namespace {

constexpr std::size_t COPY_BUFFER_SIZE = 256 * 1024;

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
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // Closes and reports a failed close, which may be the first sign of a failed write.
    void close_checked(const std::string& what) {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) {
            throw_errno(errno, what);
        }
    }

  private:
    int fd_ = -1;
};

// Starts writing `length` bytes of a file from `offset` (0: to its end) to the disk, without
// waiting.
void start_writeback_of(int fd, std::uint64_t offset, std::uint64_t length) noexcept {
#ifdef __linux__
    (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
    (void)offset;
    (void)length;
#endif
}

// Starts writing a file that was just written to the disk when it is large enough for that to
// pay: the flush before an update is committed then finds its data on the way already. Small
// files are left to that flush, which writes them in one batch; starting each on its own costs a
// request to the disk per file (measured on 20,000 files of 1-8 KB: slower).
constexpr std::uint64_t WORTH_STARTING = 1024 * 1024;

void start_writeback(int fd, std::uint64_t size) noexcept {
    if (size >= WORTH_STARTING) {
        start_writeback_of(fd, 0, 0);
    }
}

// A large file's data is started on its way to the disk in steps of this many bytes while it is
// still being written: the disk then writes while the rest is inflated, instead of taking it all
// in the final flush.
constexpr std::uint64_t WRITEBACK_STEP = 8 * WORTH_STARTING;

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
    constexpr std::size_t CHUNK = std::size_t{1} << 30;
    bool try_range = true;
    for (;;) {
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
    std::vector<char> buffer(COPY_BUFFER_SIZE);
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

// A file created in a folder that the root keeps open.
class PosixFile final : public target_io::OpenFile {
  public:
    PosixFile(Fd fd, int parent, std::string name, fs::path path)
        : fd_(std::move(fd)), parent_(parent), name_(std::move(name)), path_(std::move(path)) {}

    void write(const char* data, std::size_t size) override {
        write_all(fd_.get(), data, size, path_);
        written_ += size;
        if (written_ - started_ >= WRITEBACK_STEP) {
            start_writeback_of(fd_.get(), started_, written_ - started_);
            started_ = written_;
        }
    }
    bool close() override {
        start_writeback(fd_.get(), written_);
        struct stat st {};
        const bool named = ::fstat(fd_.get(), &st) == 0 && st.st_nlink > 0;
        fd_.close_checked(about("cannot write", path_));
        // Written relative to its folder, a file can lie deeper than any path can name: the
        // steps after the unpacking address it by its path, so there it is not in its place.
        return named && path_.native().size() < PATH_MAX;
    }
    void discard() noexcept override {
        fd_.reset();
        ::unlinkat(parent_, name_.c_str(), 0);
    }

  private:
    Fd fd_;
    int parent_;  // owned by the root's cache, which stays put until the next call on the root
    std::string name_;
    fs::path path_;
    std::uint64_t written_ = 0;
    std::uint64_t started_ = 0;  // bytes already started on their way to the disk
};

class PosixRoot final : public target_io::OpenRoot {
  public:
    explicit PosixRoot(const fs::path& root) : root_(root) {
        root_fd_ = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (root_fd_.get() < 0) {
            throw_errno(errno, about("cannot open folder", root));
        }
    }

    void make_folders(std::span<const std::string> components) override { open_folder(components); }

    std::unique_ptr<target_io::OpenFile> create_file(std::span<const std::string> folder,
                                                     const std::string& name) override {
        const int parent = open_folder(folder);
        fs::path path = target_io::path_below(root_, folder) / name;
        constexpr int FLAGS = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
        Fd out(::openat(parent, name.c_str(), FLAGS, 0666));
        if (out.get() < 0 && errno == ELOOP) {
            // A symbolic link stands where the file goes: replace the link itself.
            if (::unlinkat(parent, name.c_str(), 0) != 0) {
                throw_errno(errno, about("cannot replace the symbolic link", path));
            }
            out = Fd(::openat(parent, name.c_str(), FLAGS | O_EXCL, 0666));
        }
        if (out.get() < 0) {
            throw_errno(errno, about("cannot create", path));
        }
        return std::make_unique<PosixFile>(std::move(out), parent, name, std::move(path));
    }

  private:
    // Opens (creating where missing) the folder that `components` name, never following a
    // symbolic link. The descriptor stays owned by the cache.
    int open_folder(std::span<const std::string> components) {
        if (components.empty()) {
            return root_fd_.get();
        }
        if (cached_fd_.get() >= 0 &&
            std::equal(components.begin(), components.end(), cached_components_.begin(),
                       cached_components_.end())) {
            return cached_fd_.get();
        }
        Fd current;
        int parent = root_fd_.get();
        for (std::size_t i = 0; i < components.size(); ++i) {
            const char* name = components[i].c_str();
            constexpr int FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            int fd = ::openat(parent, name, FLAGS);
            if (fd < 0 && errno == ENOENT) {
                if (::mkdirat(parent, name, 0777) != 0 && errno != EEXIST) {
                    throw_errno(errno,
                                about("cannot create folder",
                                      target_io::path_below(root_, components.first(i + 1))));
                }
                fd = ::openat(parent, name, FLAGS);
            }
            if (fd < 0) {
                const int error = errno;
                const fs::path path = target_io::path_below(root_, components.first(i + 1));
                struct stat st {};
                if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                    throw_errno(error, about("refusing to follow the symbolic link", path));
                }
                throw_errno(error, about("cannot open folder", path));
            }
            current = Fd(fd);
            parent = fd;
        }
        cached_fd_ = std::move(current);
        cached_components_.assign(components.begin(), components.end());
        return cached_fd_.get();
    }

    fs::path root_;
    Fd root_fd_;
    // The folder of the previous write stays open: members of one folder usually follow each
    // other, and their folder then needs no new walk from the root.
    std::vector<std::string> cached_components_;
    Fd cached_fd_;
};

}  // namespace

std::unique_ptr<target_io::OpenRoot> target_io::open_root(const fs::path& root) {
    return std::make_unique<PosixRoot>(root);
}

void copy_file_with_attributes(const fs::path& from, const fs::path& to,
                               std::optional<fs::perms> mode) {
    // Without O_NONBLOCK, opening a pipe that no one writes would wait for a writer.
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) {
        throw_errno(errno, about("cannot open", from));
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
        throw_errno(errno, about("cannot read the attributes of", from));
    }
    if (!S_ISREG(st.st_mode)) {
        throw_errno(EINVAL, about("not a regular file:", from));
    }
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        throw_errno(errno, about("cannot create", to));
    }
    copy_content(in.get(), out.get(), from, to);
    const mode_t bits = mode ? static_cast<mode_t>(*mode) : (st.st_mode & 07777);
    if (::fchmod(out.get(), bits) != 0) {
        throw_errno(errno, about("cannot set the mode of", to));
    }
#ifdef __APPLE__
    const struct timespec times[2] = {st.st_atimespec, st.st_mtimespec};
#else
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
#endif
    if (::futimens(out.get(), times) != 0) {
        throw_errno(errno, about("cannot set the times of", to));
    }
    start_writeback(out.get(), static_cast<std::uint64_t>(st.st_size));
    out.close_checked(about("cannot write", to));
}

void copy_modification_time(const fs::path& from, const fs::path& to) {
    fs::last_write_time(to, fs::last_write_time(from));
}

}  // namespace updater

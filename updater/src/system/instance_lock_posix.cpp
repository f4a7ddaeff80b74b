#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/lexical_path.hpp"
#include "system/instance_lock.hpp"

namespace updater::lock_file {

// The lock file lies in a folder that every user can write to. A link planted at its name must
// not make this process create or open a file elsewhere (O_NOFOLLOW), and a FIFO must not make
// the open wait for a writer (O_NONBLOCK, then only a regular file is kept).
LockFileHandle open(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                    0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            throw LockFileRefused("the lock file '" + path_to_utf8(path) +
                                  "' is a symbolic link; it is not followed");
        }
        throw std::filesystem::filesystem_error("cannot open lock file", path,
                                                std::error_code(error, std::generic_category()));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw LockFileRefused("the lock file '" + path_to_utf8(path) + "' is not a regular file");
    }
    return fd;
}

// A BSD lock on the whole file. POSIX record locks (fcntl) would not do: on Linux the two kinds
// do not exclude each other, and record locks do not exclude a second open in the same process.
bool try_lock(LockFileHandle file) {
    int result;
    do {
        result = ::flock(static_cast<int>(file), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

void unlock_and_close(LockFileHandle file) {
    const int fd = static_cast<int>(file);
    const int unlock_error = ::flock(fd, LOCK_UN) == 0 ? 0 : errno;
    const int close_error = ::close(fd) == 0 ? 0 : errno;
    if (unlock_error != 0) {
        throw std::system_error(unlock_error, std::generic_category(), "cannot unlock lock file");
    }
    if (close_error != 0) {
        throw std::system_error(close_error, std::generic_category(), "cannot close lock file");
    }
}

void close_quietly(LockFileHandle file) noexcept {
    ::close(static_cast<int>(file));
}

}  // namespace updater::lock_file

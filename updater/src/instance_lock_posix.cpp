#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "instance_lock.hpp"

namespace updater::lock_file {

LockFileHandle open(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw std::filesystem::filesystem_error("cannot open lock file", path,
                                                std::error_code(errno, std::generic_category()));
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

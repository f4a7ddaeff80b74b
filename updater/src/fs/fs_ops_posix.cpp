// POSIX: the atomic write flushes the new file before the rename that publishes it, and the folder
// after it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/fs_ops.hpp"

namespace updater {

namespace fs = std::filesystem;

void write_file_atomically(const fs::path& path, const ContentWriter& write_content) {
    fs::path temporary = path;
    temporary += ".new";
    // What a killed run left at the temporary name goes first (a link there is removed, never
    // followed), and the new file must be the one this call creates: a link planted at the name
    // in between fails the write instead of sending it elsewhere. The mode is the usual one for
    // a new file (0666 less the umask), as the metadata has always been written.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
        throw_errno("cannot remove file", temporary, errno);
    }
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        throw_errno("cannot create file", temporary, errno);
    }
    try {
        write_content([fd, &temporary](std::string_view piece) {
            const char* data = piece.data();
            std::size_t size = piece.size();
            while (size > 0) {
                const ssize_t n = ::write(fd, data, size);
                if (n < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    throw_errno("cannot write file", temporary, errno);
                }
                data += n;
                size -= static_cast<std::size_t>(n);
            }
        });
        if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
            throw_errno("cannot flush", temporary, errno);
        }
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw_errno("cannot write file", temporary, error);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw_errno("cannot replace file", path, error);
    }
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);  // best effort: the rename is done either way
        ::close(dir);
    }
}

void write_private_file(const fs::path& path, std::string_view content) {
    // The mode is given at creation: the file is never readable by others, not even empty.
    const mode_t previous = ::umask(077);
    try {
        write_new_file(path, content);
    } catch (...) {
        ::umask(previous);
        throw;
    }
    ::umask(previous);
}

bool is_file_in_use(const std::error_code& ec) {
    return ec == std::errc::text_file_busy;
}

bool readable_by_others(const fs::path& path) {
    const fs::perms perms = fs::status(path).permissions();
    return (perms & (fs::perms::group_read | fs::perms::others_read)) != fs::perms::none;
}

}  // namespace updater

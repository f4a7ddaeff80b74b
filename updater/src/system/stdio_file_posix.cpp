/*
 * Opens C streams whose descriptors are closed on exec, and inspects or reads open ones through
 * the descriptor beneath. Appending and creating rely on fopen's mode letters, while reading needs
 * open and fdopen to pass a non-blocking flag. Sizes and positioned reads bypass the stream, so
 * data still in a writer's buffer is not seen until it is flushed.
 */
#include "system/stdio_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace updater {

// "e": O_CLOEXEC (glibc and the BSDs); "x": O_EXCL.

std::FILE* open_stdio_file_for_append(const std::filesystem::path& path) {
    return std::fopen(path.c_str(), "abe");
}

std::FILE* open_new_stdio_file(const std::filesystem::path& path) {
    return std::fopen(path.c_str(), "wbxe");
}

std::FILE* open_stdio_file_for_reading(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "rb");
    // fdopen takes over the descriptor only when it succeeds.
    if (file == nullptr) {
        ::close(fd);
    }
    return file;
}

bool is_regular_stdio_file(std::FILE* file) {
    struct stat st {};
    return ::fstat(::fileno(file), &st) == 0 && S_ISREG(st.st_mode);
}

std::int64_t read_stdio_file_at(std::FILE* file, std::uint64_t offset, void* buffer,
                                std::size_t size) {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    // pread may give less than asked: if 60 of 100 bytes arrive, the next call asks for 40 at
    // offset + 60.
    while (done < size) {
        const ssize_t n =
            ::pread(::fileno(file), out + done, size - done, static_cast<off_t>(offset + done));
        if (n == 0) {
            break;
        }
        if (n < 0) {
            // An interrupted call read nothing, so the same range is tried again.
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

std::int64_t stdio_file_size(std::FILE* file) {
    struct stat st {};
    return ::fstat(::fileno(file), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

}  // namespace updater

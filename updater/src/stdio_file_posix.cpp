/*
 * Opens C streams whose descriptors are closed on exec, and measures, classifies or repositions a
 * stream that is already open.
 */
#include "stdio_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // A successful fdopen hands fd to the stream; after a failure it still belongs to this
    // function and would leak if not closed.
    if (file == nullptr) {
        ::close(fd);
    }
    return file;
}

bool is_regular_stdio_file(std::FILE* file) {
    struct stat st {};
    // The open descriptor is asked, not the path, so a later rename cannot change the answer.
    return ::fstat(::fileno(file), &st) == 0 && S_ISREG(st.st_mode);
}

bool seek_stdio_file(std::FILE* file, std::uint64_t offset) {
    return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

// Gives -1 on failure; bytes still in the stream's buffer are not counted.
std::int64_t stdio_file_size(std::FILE* file) {
    struct stat st {};
    return ::fstat(::fileno(file), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

}  // namespace updater

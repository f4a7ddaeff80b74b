/*
 * Wraps Win32 handles in C streams and answers questions about open streams from the handle
 * beneath. The three open functions differ only in the access, disposition and mode they give
 * open_file, which turns a handle into a descriptor and that into a stream. Win32 calls do not set
 * errno, so failures are translated into it for the callers.
 */
#include "system/stdio_file.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

namespace updater {

namespace {

// The file is opened by CreateFileW (a wide name, a handle that is not inheritable, and "create
// only when missing" without relying on the C run-time's mode letters), then wrapped in a FILE.
std::FILE* open_file(const std::filesystem::path& path, DWORD access, DWORD disposition,
                     int fd_flags, const char* mode) {
    // Full sharing lets others read, write, rename or delete the file while the stream is open.
    HANDLE handle =
        ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        errno = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS      ? EEXIST
                : error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT
                : error == ERROR_ACCESS_DENIED                                   ? EACCES
                                                                                 : EIO;
        return nullptr;
    }
    // Once this succeeds the descriptor owns the handle, so later failures must close the
    // descriptor alone; closing both would close the handle twice.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), fd_flags);
    if (fd == -1) {
        ::CloseHandle(handle);
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, mode);
    if (file == nullptr) {
        _close(fd);
    }
    return file;
}

}  // namespace

std::FILE* open_stdio_file_for_append(const std::filesystem::path& path) {
    // Append access without the right to write data elsewhere makes the system place each write at
    // the end of the file.
    return open_file(path, FILE_APPEND_DATA | GENERIC_READ, OPEN_ALWAYS, _O_APPEND | _O_BINARY,
                     "ab");
}

std::FILE* open_new_stdio_file(const std::filesystem::path& path) {
    return open_file(path, GENERIC_WRITE, CREATE_NEW, _O_BINARY, "wb");
}

std::FILE* open_stdio_file_for_reading(const std::filesystem::path& path) {
    return open_file(path, GENERIC_READ, OPEN_EXISTING, _O_RDONLY | _O_BINARY, "rb");
}

bool is_regular_stdio_file(std::FILE* file) {
    // The file type rules out pipes and consoles, and the attributes then rule out folders.
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    BY_HANDLE_FILE_INFORMATION info{};
    return handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) == FILE_TYPE_DISK &&
           ::GetFileInformationByHandle(handle, &info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::int64_t read_stdio_file_at(std::FILE* file, std::uint64_t offset, void* buffer,
                                std::size_t size) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        // The 64-bit position is split into two halves: 4294967312 becomes Offset 16 and
        // OffsetHigh 1.
        const std::uint64_t at = offset + done;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        // ReadFile counts in 32 bits, so one call asks for at most 1 GiB and the loop fetches the
        // rest.
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size - done, 1U << 30));
        DWORD got = 0;
        if (::ReadFile(handle, out + done, wanted, &got, &where) == 0) {
            // A read that starts at or past the end with an explicit offset fails with this error,
            // so it counts as the end and the bytes gathered so far are returned.
            if (::GetLastError() == ERROR_HANDLE_EOF) {
                break;
            }
            errno = EIO;
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    return static_cast<std::int64_t>(done);
}

std::int64_t stdio_file_size(std::FILE* file) {
    return _filelengthi64(_fileno(file));
}

}  // namespace updater

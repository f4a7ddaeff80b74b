#include <windows.h>

#include <system_error>

#include "base/lexical_path.hpp"
#include "system/instance_lock.hpp"

namespace updater::lock_file {

namespace {

HANDLE to_handle(LockFileHandle file) {
    return reinterpret_cast<HANDLE>(file);
}

std::error_code last_error() {
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

}  // namespace

// The lock file lies in a folder that every user can write to: a reparse point (a symbolic link
// or a junction) planted at its name is opened as itself, never followed, and then refused, as is
// anything that is not a plain disk file.
LockFileHandle open(const std::filesystem::path& path) {
    SECURITY_ATTRIBUTES security{};
    security.nLength = sizeof security;
    security.bInheritHandle = FALSE;  // never passed on to programs this process starts
    HANDLE handle =
        ::CreateFileW(path.c_str(), GENERIC_READ | FILE_APPEND_DATA,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &security,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw std::filesystem::filesystem_error("cannot open lock file", path, last_error());
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) {
        const std::error_code error = last_error();
        ::CloseHandle(handle);
        throw std::filesystem::filesystem_error("cannot open lock file", path, error);
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        ::CloseHandle(handle);
        throw LockFileRefused("the lock file '" + path_to_utf8(path) +
                              "' is a symbolic link or junction; it is not followed");
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        ::GetFileType(handle) != FILE_TYPE_DISK) {
        ::CloseHandle(handle);
        throw LockFileRefused("the lock file '" + path_to_utf8(path) + "' is not a regular file");
    }
    return reinterpret_cast<LockFileHandle>(handle);
}

// An empty file gets the single character "0" first, so that the locked byte exists; then the
// byte at offset 0 is locked without waiting.
bool try_lock(LockFileHandle file) {
    HANDLE handle = to_handle(file);
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle, &size)) {
        return false;
    }
    if (size.QuadPart == 0) {
        DWORD written = 0;
        if (!::WriteFile(handle, "0", 1, &written, nullptr) || written != 1 ||
            !::FlushFileBuffers(handle)) {
            return false;
        }
    }
    OVERLAPPED at_start{};
    return ::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                        &at_start) != 0;
}

void unlock_and_close(LockFileHandle file) {
    HANDLE handle = to_handle(file);
    OVERLAPPED at_start{};
    const bool unlocked = ::UnlockFileEx(handle, 0, 1, 0, &at_start) != 0;
    const std::error_code unlock_error = unlocked ? std::error_code() : last_error();
    const bool closed = ::CloseHandle(handle) != 0;
    if (!unlocked) {
        throw std::system_error(unlock_error, "cannot unlock lock file");
    }
    if (!closed) {
        throw std::system_error(last_error(), "cannot close lock file");
    }
}

void close_quietly(LockFileHandle file) noexcept {
    ::CloseHandle(to_handle(file));
}

}  // namespace updater::lock_file

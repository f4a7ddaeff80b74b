// Facts of files that tests set up or compare and that systems provide differently: which file a
// path names (a rename keeps the very file, a copy makes another), and named pipes in the file
// system, which POSIX systems have and Windows has not.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/types.h>
#endif

namespace test_support {

// Whether the tests run under Wine, whose files lie in a POSIX file system: there a path is held
// to the Unix limit as well (PATH_MAX, 4,096 bytes), where Windows itself takes 32,767 UTF-16
// units.
inline bool under_wine() {
#ifdef _WIN32
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// The file that a path names: the file system that holds it and its number there.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t number = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file or folder at `path`, links followed; nothing when it cannot be looked
// at.
inline std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
#ifdef _WIN32
    const HANDLE handle = ::CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool read = ::GetFileInformationByHandle(handle, &info) != 0;
    ::CloseHandle(handle);
    if (!read) {
        return std::nullopt;
    }
    return FileIdentity{info.dwVolumeSerialNumber,
                        (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino)};
#endif
}

// Why named pipes (FIFOs) cannot be made in the file system here, or nothing when they can.
inline std::optional<std::string> fifos_unavailable() {
#ifdef _WIN32
    return "Windows has no named pipes in the file system";
#else
    return std::nullopt;
#endif
}

// Makes a named pipe at `path` with the permission bits `mode`; false when it cannot (always on
// Windows).
inline bool make_fifo(const std::filesystem::path& path, unsigned mode) {
#ifdef _WIN32
    static_cast<void>(path);
    static_cast<void>(mode);
    return false;
#else
    return ::mkfifo(path.c_str(), static_cast<mode_t>(mode)) == 0;
#endif
}

}  // namespace test_support

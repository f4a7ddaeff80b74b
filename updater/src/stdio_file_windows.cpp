/*
 * Opens C streams that child processes do not inherit, and inspects or repositions open ones
 * through the CRT and the Win32 handle beneath.
 */
#include "stdio_file.hpp"

#include <io.h>
#include <windows.h>

namespace updater {

// "N": not inherited by child processes; "x": fails when the file exists.

std::FILE* open_stdio_file_for_append(const std::filesystem::path& path) {
    return _wfopen(path.c_str(), L"abN");
}

std::FILE* open_new_stdio_file(const std::filesystem::path& path) {
    return _wfopen(path.c_str(), L"wbxN");
}

std::FILE* open_stdio_file_for_reading(const std::filesystem::path& path) {
    return _wfopen(path.c_str(), L"rbN");
}

bool is_regular_stdio_file(std::FILE* file) {
    // The handle is only borrowed: the stream still owns it, so it is not closed here.
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    BY_HANDLE_FILE_INFORMATION info{};
    // The disk type rules out pipes and consoles, the attribute test folders.
    return handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) == FILE_TYPE_DISK &&
           ::GetFileInformationByHandle(handle, &info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool seek_stdio_file(std::FILE* file, std::uint64_t offset) {
    // Plain fseek takes a 32-bit long on Windows and could not reach past 2 GiB.
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

std::int64_t stdio_file_size(std::FILE* file) {
    return _filelengthi64(_fileno(file));
}

}  // namespace updater

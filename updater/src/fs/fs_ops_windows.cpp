// Windows: the atomic write flushes the new file and renames it over the old one with the rename
// written through (on the long form of both paths, as every file operation of fs/file_system).
#include <windows.h>

#include <system_error>
#include <utility>

#include "fs/file_system.hpp"
#include "fs/fs_ops.hpp"

namespace updater {

namespace fs = std::filesystem;

void write_file_atomically(const fs::path& path, const ContentWriter& write_content) {
    fs::path temporary = path;
    temporary += ".new";
    const fs::path long_temporary = long_form(temporary);
    HANDLE file = CreateFileW(long_temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    const auto fail = [&](const char* what, const fs::path& where) {
        const DWORD error = GetLastError();
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(std::exchange(file, INVALID_HANDLE_VALUE));
        }
        DeleteFileW(long_temporary.c_str());
        throw fs::filesystem_error(
            what, where, std::error_code(static_cast<int>(error), std::system_category()));
    };
    if (file == INVALID_HANDLE_VALUE) {
        fail("cannot create file", temporary);
    }
    try {
        write_content([&](std::string_view piece) {
            DWORD written = 0;
            if (!WriteFile(file, piece.data(), static_cast<DWORD>(piece.size()), &written,
                           nullptr) ||
                written != piece.size()) {
                fail("cannot write file", temporary);
            }
        });
    } catch (...) {
        if (file != INVALID_HANDLE_VALUE) {  // the content failed, not the write
            CloseHandle(file);
            DeleteFileW(long_temporary.c_str());
        }
        throw;
    }
    if (!FlushFileBuffers(file)) {
        fail("cannot write file", temporary);
    }
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    if (!MoveFileExW(long_temporary.c_str(), long_form(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        fail("cannot replace file", path);
    }
}

void write_private_file(const fs::path& path, std::string_view content) {
    write_new_file(path, content);
}

bool readable_by_others(const fs::path& path) {
    static_cast<void>(files::status(path));  // a file that cannot be looked at fails as elsewhere
    return false;
}

bool is_file_in_use(const std::error_code& ec) {
    return ec.category() == std::system_category() &&
           (ec.value() == ERROR_SHARING_VIOLATION || ec.value() == ERROR_LOCK_VIOLATION);
}

}  // namespace updater

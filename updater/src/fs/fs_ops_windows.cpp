// Windows: the atomic write flushes the new file and renames it over the old one with the rename
// written through.
#include <windows.h>

#include <system_error>
#include <utility>

#include "fs/fs_ops.hpp"

namespace updater {

namespace fs = std::filesystem;

void write_file_atomically(const fs::path& path, const ContentWriter& write_content) {
    fs::path temporary = path;
    temporary += ".new";
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    const auto fail = [&](const char* what, const fs::path& where) {
        const DWORD error = GetLastError();
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(std::exchange(file, INVALID_HANDLE_VALUE));
        }
        DeleteFileW(temporary.c_str());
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
            DeleteFileW(temporary.c_str());
        }
        throw;
    }
    if (!FlushFileBuffers(file)) {
        fail("cannot write file", temporary);
    }
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    if (!MoveFileExW(temporary.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        fail("cannot replace file", path);
    }
}

void write_private_file(const fs::path& path, std::string_view content) {
    write_new_file(path, content);
}

bool readable_by_others(const fs::path& path) {
    static_cast<void>(fs::status(path));  // a file that cannot be looked at fails as elsewhere
    return false;
}

bool remove_replaced_file(const fs::path& path, std::error_code& ec) {
    if (fs::remove(path, ec) || !ec) {
        return !ec;
    }
    // DeleteFileW refuses a read-only file: the attribute goes first, and comes back if the file
    // still cannot be deleted (a running program).
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
        !SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        return false;
    }
    if (fs::remove(path, ec)) {
        return true;
    }
    SetFileAttributesW(path.c_str(), attributes);
    return false;
}

bool is_file_in_use(const std::error_code& ec) {
    return ec.category() == std::system_category() &&
           (ec.value() == ERROR_SHARING_VIOLATION || ec.value() == ERROR_LOCK_VIOLATION);
}

void remove_tree(const fs::path& path, std::error_code& ec) {
    fs::remove_all(path, ec);
    if (!ec || !fs::is_directory(fs::symlink_status(path))) {
        return;
    }
    // DeleteFileW refuses read-only files: their attribute goes, then the removal again.
    std::error_code walk;
    for (auto it = fs::recursive_directory_iterator(path, walk);
         !walk && it != fs::recursive_directory_iterator(); it.increment(walk)) {
        const DWORD attributes = GetFileAttributesW(it->path().c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            SetFileAttributesW(it->path().c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
        }
    }
    ec.clear();
    fs::remove_all(path, ec);
}

}  // namespace updater

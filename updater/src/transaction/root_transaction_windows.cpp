// Windows: a running executable can be renamed but not overwritten or deleted, so the old file is
// always renamed aside; an aside file that cannot be deleted yet (still running) is deleted by a
// later run, which finds it through the committed journal.
#include <windows.h>

#include <system_error>
#include <utility>

#include "base/lexical_path.hpp"
#include "transaction/root_transaction.hpp"

namespace updater {

namespace fs = std::filesystem;

void _keep_aside(const fs::path& dest, const fs::path& aside) {
    if (!MoveFileExW(dest.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) {
        throw fs::filesystem_error(
            "cannot keep the old file aside", dest,
            std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
}

void _flush_to_disk(const fs::path& root, std::span<const CopyPlanEntry> entries) {
    for (const CopyPlanEntry& entry : entries) {
        if (entry.folder) {
            continue;
        }
        const fs::path file = root / path_from_utf8(entry.rel);
        HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE || !FlushFileBuffers(handle)) {
            const DWORD error = GetLastError();
            if (handle != INVALID_HANDLE_VALUE) {
                CloseHandle(handle);
            }
            throw fs::filesystem_error(
                "cannot flush", file,
                std::error_code(static_cast<int>(error), std::system_category()));
        }
        CloseHandle(handle);
    }
}

void _write_file_durably(const fs::path& path,
                         const std::function<void(const ContentSink&)>& write_content) {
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

}  // namespace updater

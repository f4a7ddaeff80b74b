// Windows: a running executable can be renamed but not overwritten or deleted, so the old file is
// always renamed aside; an aside file that cannot be deleted yet (still running) is deleted by a
// later run, which finds it through the committed journal.
#include <windows.h>

#include <system_error>
#include <utility>

#include "base/lexical_path.hpp"
#include "fs/file_system.hpp"
#include "transaction/root_transaction.hpp"

namespace updater {

namespace fs = std::filesystem;

void _keep_aside(const fs::path& dest, const fs::path& aside) {
    if (!MoveFileExW(long_form(dest).c_str(), long_form(aside).c_str(), MOVEFILE_WRITE_THROUGH)) {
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
        HANDLE handle = CreateFileW(long_form(file).c_str(), GENERIC_WRITE,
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

}  // namespace updater

/*
 * Asks Windows for the program's path, enlarging the buffer until the whole path fits.
 */
#include "system/executable_path.hpp"

#include <windows.h>

#include <string>
#include <system_error>

namespace updater {

std::filesystem::path current_executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "GetModuleFileNameW");
        }
        // A path that is cut short returns the full buffer size, so only a smaller length proves
        // it complete; 260 characters grow to 520, then 1040.
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);  // cut short: try a larger buffer
    }
}

}  // namespace updater

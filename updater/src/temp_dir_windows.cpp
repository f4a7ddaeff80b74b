#include <windows.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "temp_dir.hpp"

namespace updater::temp_folder {

// Read as UTF-16, so that a folder name outside the ANSI code page survives.
std::optional<std::filesystem::path> env_path(const char* name) {
    const std::wstring wide(name, name + std::char_traits<char>::length(name));
    const wchar_t* value = _wgetenv(wide.c_str());
    if (value == nullptr || *value == 0) {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

std::filesystem::path standard_temp_dir() {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("C:\\Windows\\Temp") : path;
}

// The volume that holds each folder, compared by its serial number.
bool same_file_system(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto serial = [](const std::filesystem::path& folder) -> std::optional<DWORD> {
        wchar_t volume[MAX_PATH + 1];
        DWORD number = 0;
        if (!::GetVolumePathNameW(folder.c_str(), volume, MAX_PATH + 1) ||
            !::GetVolumeInformationW(volume, nullptr, 0, &number, nullptr, nullptr, nullptr, 0)) {
            return std::nullopt;
        }
        return number;
    };
    const auto sa = serial(a);
    return sa && sa == serial(b);
}

}  // namespace updater::temp_folder

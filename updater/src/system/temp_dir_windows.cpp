#include <windows.h>
// windows.h first: shlobj.h needs its types.
#include <shlobj.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "system/temp_dir.hpp"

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

// The user's own temporary folder, "Temp" in the local application data folder, else the one in
// the Windows folder. GetTempPath is no answer here: it reads TMP and TEMP again, which were
// already tried and found unusable.
std::filesystem::path standard_temp_dir() {
    wchar_t* local = nullptr;
    if (::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DONT_VERIFY, nullptr, &local) ==
        S_OK) {
        std::filesystem::path path = std::filesystem::path(local) / L"Temp";
        ::CoTaskMemFree(local);
        return path;
    }
    ::CoTaskMemFree(local);
    wchar_t windows[MAX_PATH + 1];
    const UINT n = ::GetWindowsDirectoryW(windows, MAX_PATH + 1);
    if (n > 0 && n <= MAX_PATH) {
        return std::filesystem::path(std::wstring(windows, n)) / L"Temp";
    }
    return std::filesystem::path(L"C:\\Windows\\Temp");
}

// The mount point of the volume that holds each folder (a drive's root or a folder where a volume
// is mounted), compared without regard to letter case: a file renames between two folders below
// the same one. The volume's serial number is not asked for: that needs read access to the
// device, which Wine's drive for the Unix root does not give.
bool same_file_system(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto mount_point =
        [](const std::filesystem::path& folder) -> std::optional<std::wstring> {
        const std::wstring absolute = std::filesystem::absolute(folder).wstring();
        std::wstring volume(absolute.size() + MAX_PATH + 1, L'\0');
        if (!::GetVolumePathNameW(absolute.c_str(), volume.data(),
                                  static_cast<DWORD>(volume.size()))) {
            return std::nullopt;
        }
        volume.resize(std::char_traits<wchar_t>::length(volume.c_str()));
        return volume;
    };
    const auto ma = mount_point(a);
    const auto mb = mount_point(b);
    return ma && mb &&
           ::CompareStringOrdinal(ma->c_str(), static_cast<int>(ma->size()), mb->c_str(),
                                  static_cast<int>(mb->size()), TRUE) == CSTR_EQUAL;
}

}  // namespace updater::temp_folder

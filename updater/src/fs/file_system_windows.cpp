// Windows: every operation is a Win32 wide call on the long form of its path, so that no path is
// cut at MAX_PATH. std::filesystem's own functions would go through the C runtime, which takes no
// "\\?\" path (its stat rejects the '?', its folder listing resolves the path into a buffer of
// MAX_PATH characters). Errors carry the system's code in std::system_category().
#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fs/file_system.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

constexpr std::wstring_view DRIVE_PREFIX = L"\\\\?\\";
constexpr std::wstring_view SHARE_PREFIX = L"\\\\?\\UNC\\";

bool has_prefix(std::wstring_view text) {
    return text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\") ||
           text.starts_with(L"//?/") || text.starts_with(L"//./");
}

// `text` (absolute, "\" only) as the root it names ("\\?\C:" or "\\?\UNC\server\share") and the
// rest after it; false when it has no such root.
bool split_root(const std::wstring& text, std::wstring& root, std::wstring_view& rest) {
    const std::wstring_view view(text);
    if (view.size() >= 3 && view[1] == L':' && view[2] == L'\\') {
        root = std::wstring(DRIVE_PREFIX) + std::wstring(view.substr(0, 2));
        rest = view.substr(3);
        return true;
    }
    if (view.starts_with(L"\\\\")) {
        const std::size_t server_end = view.find(L'\\', 2);
        if (server_end == std::wstring_view::npos || server_end == 2) {
            return false;
        }
        std::size_t share_end = view.find(L'\\', server_end + 1);
        if (share_end == std::wstring_view::npos) {
            share_end = view.size();
        }
        if (share_end == server_end + 1) {
            return false;
        }
        root = std::wstring(SHARE_PREFIX) + std::wstring(view.substr(2, share_end - 2));
        rest = view.substr(std::min(share_end + 1, view.size()));
        return true;
    }
    return false;
}

std::wstring with_backslashes(std::wstring text) {
    for (wchar_t& c : text) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    return text;
}

// A path that a system call gave back in long form, as a plain path.
fs::path plain_form(std::wstring text) {
    if (text.starts_with(SHARE_PREFIX)) {
        return fs::path(L"\\\\" + text.substr(SHARE_PREFIX.size()));
    }
    if (text.starts_with(DRIVE_PREFIX)) {
        return fs::path(text.substr(DRIVE_PREFIX.size()));
    }
    return fs::path(std::move(text));
}

std::error_code last_error() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

bool is_not_found(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
           (ec.category() == std::system_category() &&
            (ec.value() == ERROR_INVALID_NAME || ec.value() == ERROR_BAD_NETPATH ||
             ec.value() == ERROR_BAD_NET_NAME || ec.value() == ERROR_INVALID_DRIVE));
}

// A reparse point is a link when it is a symbolic link or a junction; other kinds (a file kept
// in the cloud, a deduplicated file) are the file or folder they stand for.
bool is_link(DWORD attributes, DWORD reparse_tag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (reparse_tag == IO_REPARSE_TAG_SYMLINK || reparse_tag == IO_REPARSE_TAG_MOUNT_POINT);
}

// What the C runtime reports for the attributes: write bits unless the file is read-only, the
// execute bits for folders.
fs::file_status status_of(DWORD attributes, DWORD reparse_tag) {
    const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    fs::perms perms = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    if (!read_only) {
        perms |= fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    }
    if (folder) {
        perms |= fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    }
    if (is_link(attributes, reparse_tag)) {
        return fs::file_status(fs::file_type::symlink, perms);
    }
    return fs::file_status(folder ? fs::file_type::directory : fs::file_type::regular, perms);
}

fs::file_status failed_status(std::error_code& ec) {
    return fs::file_status(is_not_found(ec) ? fs::file_type::not_found : fs::file_type::none);
}

fs::file_status look(const fs::path& path, bool follow, std::error_code& ec) {
    ec.clear();
    const std::wstring name = long_form(path).native();
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) {
        ec = last_error();
        return failed_status(ec);
    }
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return status_of(data.dwFileAttributes, 0);
    }
    WIN32_FIND_DATAW found{};
    const HANDLE find = ::FindFirstFileExW(name.c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
    DWORD tag = 0;
    if (find != INVALID_HANDLE_VALUE) {
        tag = found.dwReserved0;
        ::FindClose(find);
    }
    if (!follow || !is_link(data.dwFileAttributes, tag)) {
        return status_of(data.dwFileAttributes, tag);
    }
    const HANDLE target = ::CreateFileW(
        name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (target == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return failed_status(ec);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(target, &info);
    if (!known) {
        ec = last_error();
    }
    ::CloseHandle(target);
    return known ? status_of(info.dwFileAttributes, 0) : failed_status(ec);
}

// look, failing as std::filesystem's status does: a missing path is no failure.
fs::file_status look_or_throw(const fs::path& path, bool follow) {
    std::error_code ec;
    const fs::file_status st = look(path, follow, ec);
    if (st.type() == fs::file_type::none) {
        throw fs::filesystem_error("cannot get file status", path, ec);
    }
    return st;
}

template <typename Result>
Result throw_if(const char* what, const fs::path& path, const std::error_code& ec, Result result) {
    if (ec) {
        throw fs::filesystem_error(what, path, ec);
    }
    return result;
}

// Runs `call` again with the read-only attribute of `name` (whose attributes are `attributes`)
// taken away, when `call` has just failed on it with ERROR_ACCESS_DENIED; gives the attribute back
// when the call fails again. `call` sets the system's last error when it fails, and so does this.
template <typename Call>
bool retry_without_read_only(const std::wstring& name, DWORD attributes, Call call) {
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
        ::GetLastError() != ERROR_ACCESS_DENIED) {
        return false;
    }
    if (!::SetFileAttributesW(name.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (call()) {
        return true;
    }
    const DWORD error = ::GetLastError();
    ::SetFileAttributesW(name.c_str(), attributes);
    ::SetLastError(error);
    return false;
}

// Deletes the entry at `name`, whose attributes are `attributes`: a folder or a link to one by
// RemoveDirectoryW (a link itself, never what it names), anything else by DeleteFileW.
bool delete_entry(const std::wstring& name, DWORD attributes) {
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const auto call = [&] {
        return folder ? ::RemoveDirectoryW(name.c_str()) != 0 : ::DeleteFileW(name.c_str()) != 0;
    };
    return call() || retry_without_read_only(name, attributes, call);
}

// files::remove_all's walk: what stands at `path`, and first everything in it when it is a folder
// (a link is removed itself, never walked into).
std::uintmax_t remove_entry_and_content(const fs::path& path, std::error_code& ec) {
    const fs::file_status st = look(path, false, ec);
    if (st.type() == fs::file_type::not_found) {
        ec.clear();
        return 0;
    }
    if (ec) {
        return 0;
    }
    std::uintmax_t removed = 0;
    if (fs::is_directory(st)) {
        for (const files::FolderEntry& entry : files::list_folder(path, ec)) {
            removed += remove_entry_and_content(entry.path(), ec);
            if (ec) {
                return removed;
            }
        }
        if (ec) {
            return removed;
        }
    }
    return files::remove(path, ec) ? removed + 1 : removed;
}

}  // namespace

const std::size_t MAX_PATH_LENGTH = 32767 - SHARE_PREFIX.size();

fs::path long_form(const fs::path& path) {
    if (path.empty() || has_prefix(path.native())) {
        return path;
    }
    std::wstring text = with_backslashes(path.native());
    std::wstring root;
    std::wstring_view rest;
    if (!split_root(text, root, rest)) {
        if (path.has_root_name() || path.has_root_directory()) {
            // "C:x" (that drive's own working folder) or "\x" (the working folder's drive), as
            // the system resolves them: short texts, and Wine takes "/x" for a Unix path.
            text = with_backslashes(fs::absolute(path).native());
        } else {
            text = with_backslashes(fs::current_path().native()) + L"\\" + text;
        }
        if (!split_root(text, root, rest)) {
            return path;  // no form of it names a place; the system says why
        }
    }
    std::vector<std::wstring_view> parts;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find(L'\\'), rest.size());
        const std::wstring_view part = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (part.empty() || part == L".") {
            continue;
        }
        if (part == L"..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
            continue;
        }
        parts.push_back(part);
    }
    std::wstring result = std::move(root);
    result += L'\\';
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            result += L'\\';
        }
        result += parts[i];
    }
    return fs::path(std::move(result));
}

namespace files {

fs::file_status status(const fs::path& path, std::error_code& ec) {
    return look(path, true, ec);
}

fs::file_status status(const fs::path& path) {
    return look_or_throw(path, true);
}

fs::file_status symlink_status(const fs::path& path, std::error_code& ec) {
    return look(path, false, ec);
}

fs::file_status symlink_status(const fs::path& path) {
    return look_or_throw(path, false);
}

bool create_directory(const fs::path& path) {
    if (::CreateDirectoryW(long_form(path).c_str(), nullptr)) {
        return true;
    }
    const std::error_code ec = last_error();
    std::error_code ignored;
    if (ec == std::errc::file_exists && fs::is_directory(files::status(path, ignored))) {
        return false;
    }
    throw fs::filesystem_error("cannot create directory", path, ec);
}

bool create_directories(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = files::status(path, ec);
    if (fs::is_directory(st)) {
        return false;
    }
    if (fs::exists(st)) {
        throw fs::filesystem_error("cannot create directories", path,
                                   std::make_error_code(std::errc::not_a_directory));
    }
    const fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
        files::create_directories(parent);
    }
    if (!path.has_relative_path() || path.filename() == "." || path.filename() == "..") {
        return false;
    }
    return files::create_directory(path);
}

bool remove(const fs::path& path, std::error_code& ec) {
    ec.clear();
    const std::wstring name = long_form(path).native();
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const std::error_code error = last_error();
        if (!is_not_found(error)) {
            ec = error;
        }
        return false;
    }
    if (!delete_entry(name, attributes)) {
        ec = last_error();
        return false;
    }
    return true;
}

bool remove(const fs::path& path) {
    std::error_code ec;
    const bool removed = files::remove(path, ec);
    return throw_if("cannot remove", path, ec, removed);
}

std::uintmax_t remove_all(const fs::path& path, std::error_code& ec) {
    ec.clear();
    const std::uintmax_t removed = remove_entry_and_content(path, ec);
    return ec ? static_cast<std::uintmax_t>(-1) : removed;
}

std::uintmax_t remove_all(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t removed = remove_entry_and_content(path, ec);
    return throw_if("cannot remove all", path, ec, removed);
}

void rename(const fs::path& from, const fs::path& to, std::error_code& ec) {
    ec.clear();
    if (!::MoveFileExW(long_form(from).c_str(), long_form(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        ec = last_error();
    }
}

void rename(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    files::rename(from, to, ec);
    if (ec) {
        throw fs::filesystem_error("cannot rename", from, to, ec);
    }
}

bool copy_file(const fs::path& from, const fs::path& to, fs::copy_options options) {
    const bool overwrite =
        (options & fs::copy_options::overwrite_existing) != fs::copy_options::none;
    const std::wstring target = long_form(to).native();
    const auto call = [&] {
        return ::CopyFileW(long_form(from).c_str(), target.c_str(), overwrite ? FALSE : TRUE) != 0;
    };
    // CopyFileW does not write over a read-only file, which replacing it means to do.
    if (call()) {
        return true;
    }
    if (overwrite) {
        const DWORD error = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesW(target.c_str());
        ::SetLastError(error);
        if (retry_without_read_only(target, attributes, call)) {
            return true;
        }
    }
    throw fs::filesystem_error("cannot copy file", from, to, last_error());
}

std::uintmax_t file_size(const fs::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(long_form(path).c_str(), GetFileExInfoStandard, &data)) {
        throw fs::filesystem_error("cannot get file size", path, last_error());
    }
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        throw fs::filesystem_error("cannot get file size", path,
                                   std::make_error_code(std::errc::is_a_directory));
    }
    return (static_cast<std::uintmax_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void permissions(const fs::path& path, fs::perms perms, fs::perm_options options,
                 std::error_code& ec) {
    ec.clear();
    const std::wstring name = long_form(path).native();
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        ec = last_error();
        return;
    }
    const bool writable_now = (attributes & FILE_ATTRIBUTE_READONLY) == 0;
    const bool names_write = (perms & fs::perms::owner_write) != fs::perms::none;
    bool writable = writable_now;
    if ((options & fs::perm_options::add) == fs::perm_options::add) {
        writable = writable_now || names_write;
    } else if ((options & fs::perm_options::remove) == fs::perm_options::remove) {
        writable = writable_now && !names_write;
    } else {
        writable = names_write;
    }
    if (writable == writable_now) {
        return;
    }
    const DWORD changed = writable ? attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}
                                   : attributes | FILE_ATTRIBUTE_READONLY;
    if (!::SetFileAttributesW(name.c_str(), changed)) {
        ec = last_error();
    }
}

void permissions(const fs::path& path, fs::perms perms, fs::perm_options options) {
    std::error_code ec;
    files::permissions(path, perms, options, ec);
    if (ec) {
        throw fs::filesystem_error("cannot set permissions", path, ec);
    }
}

fs::space_info space(const fs::path& path, std::error_code& ec) {
    ec.clear();
    std::wstring folder = long_form(path).native();
    if (!folder.ends_with(L'\\')) {
        folder += L'\\';
    }
    ULARGE_INTEGER available{};
    ULARGE_INTEGER capacity{};
    ULARGE_INTEGER free{};
    const auto unknown = static_cast<std::uintmax_t>(-1);
    if (!::GetDiskFreeSpaceExW(folder.c_str(), &available, &capacity, &free)) {
        ec = last_error();
        return {unknown, unknown, unknown};
    }
    return {capacity.QuadPart, free.QuadPart, available.QuadPart};
}

fs::path canonical(const fs::path& path, std::error_code& ec) {
    ec.clear();
    const HANDLE handle =
        ::CreateFileW(long_form(path).c_str(), FILE_READ_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return {};
    }
    // Room for the longest path the system names.
    std::wstring name(32768, L'\0');
    const DWORD size =
        ::GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (size == 0 || size >= name.size()) {
        ec = size == 0 ? last_error() : std::make_error_code(std::errc::filename_too_long);
        ::CloseHandle(handle);
        const fs::path folded = plain_form(long_form(path).native());
        if (ec.value() == ERROR_MORE_DATA && folded.has_relative_path()) {
            // Wine names a handle's file into a buffer of MAX_PATH characters only, and fails
            // beyond it whatever the buffer given. It has no links of its own: the folder's real
            // location and the name in it are the file's.
            fs::path folder = files::canonical(folded.parent_path(), ec);
            return ec ? fs::path() : folder / folded.filename();
        }
        return {};
    }
    name.resize(size);
    ::CloseHandle(handle);
    return plain_form(std::move(name));
}

fs::path canonical(const fs::path& path) {
    std::error_code ec;
    fs::path real = files::canonical(path, ec);
    return throw_if("cannot make canonical path", path, ec, std::move(real));
}

bool FolderEntry::is_directory() const {
    if (!is_symlink()) {
        return fs::is_directory(link_status_);
    }
    std::error_code ec;
    return fs::is_directory(files::status(path_, ec));
}

std::vector<FolderEntry> list_folder(const fs::path& path, std::error_code& ec) {
    ec.clear();
    std::vector<FolderEntry> entries;
    std::wstring pattern = long_form(path).native();
    if (!pattern.ends_with(L'\\')) {
        pattern += L'\\';
    }
    pattern += L'*';
    WIN32_FIND_DATAW found{};
    const HANDLE find =
        ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                           FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) {  // a folder with no entry at all (a drive's root)
            ec.assign(static_cast<int>(error), std::system_category());
        }
        return entries;
    }
    do {
        const std::wstring_view name(found.cFileName);
        if (name == L"." || name == L"..") {
            continue;
        }
        entries.emplace_back(path / std::wstring(name),
                             status_of(found.dwFileAttributes, found.dwReserved0));
    } while (::FindNextFileW(find, &found));
    const DWORD error = ::GetLastError();
    ::FindClose(find);
    if (error != ERROR_NO_MORE_FILES) {
        ec.assign(static_cast<int>(error), std::system_category());
    }
    return entries;
}

std::vector<FolderEntry> list_folder(const fs::path& path) {
    std::error_code ec;
    std::vector<FolderEntry> entries = files::list_folder(path, ec);
    return throw_if("cannot list directory", path, ec, std::move(entries));
}

}  // namespace files

}  // namespace updater

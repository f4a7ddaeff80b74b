// Path helpers that work on the text of a path only, never on the file system's links.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

// `path` joined to the working directory when relative, with "." and ".." parts and repeated
// separators folded away and no trailing separator (a root keeps its own). Symbolic links are
// not resolved; letter case is kept.
std::filesystem::path lexical_absolute(const std::filesystem::path& path);

// True when `path` lies strictly below `folder`, compared as written: the text of `path` begins
// with the text of `folder`, then a separator ("/", or the system's own), then more. Letter case
// counts ("configs" is not below "config"). Give both in one form (lexical_absolute, or as the
// file system listed them).
bool is_strictly_below(const std::filesystem::path& path, const std::filesystem::path& folder);

// True when `path` is `folder` or lies below it, compared component by component as written.
bool is_same_or_below(const std::filesystem::path& path, const std::filesystem::path& folder);

// True when `path` names a drive or a server other than the one `root` lies on ("D:\x",
// "\\server\share"), or a drive without its root folder ("C:x", relative to that drive's current
// folder): on Windows such a path never names a place of the installation, and is not looked at.
// Drive letters compare without letter case. Always false where paths have no root name (POSIX).
bool names_another_drive_or_server(const std::filesystem::path& path,
                                   const std::filesystem::path& root);

// A path as UTF-8 text, and back.
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(const std::string& text);

// Why one component of a path (UTF-8, not "." or "..") cannot name a file on Windows, or nothing
// when it can. Windows would otherwise open a device for a reserved name ("CON", "nul.txt",
// "Com1.log", in any letter case and with any extension) and silently drop a trailing dot or
// blank (so "a." would write "a"); the characters <>:"|?* and the control characters are not
// allowed at all.
std::optional<std::string> windows_name_fault(std::string_view component);

}  // namespace updater

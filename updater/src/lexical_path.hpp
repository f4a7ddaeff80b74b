// Path helpers that work on the text of a path only, never on the file system's links.
#pragma once

#include <filesystem>
#include <string>

namespace updater {

// `path` joined to the working directory when relative, with "." and ".." parts and repeated
// separators folded away and no trailing separator (a root keeps its own). Symbolic links are
// not resolved; letter case is kept.
std::filesystem::path lexical_absolute(const std::filesystem::path& path);

// A path as UTF-8 text, and back.
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(const std::string& text);

}  // namespace updater

/*
 * Makes paths absolute by their text alone and converts them to and from UTF-8.
 */
#include "lexical_path.hpp"

namespace updater {

namespace fs = std::filesystem;

fs::path lexical_absolute(const fs::path& path) {
    fs::path result = (path.is_absolute() ? path : fs::current_path() / path).lexically_normal();
    // "/a/b/" ends in an empty filename, so its parent "/a/b" is taken; "/" has no relative part
    // and stays.
    if (!result.has_filename() && result.has_relative_path()) {
        result = result.parent_path();
    }
    return result;
}

std::string path_to_utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path path_from_utf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

}  // namespace updater

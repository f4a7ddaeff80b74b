// What the files of the repository hotfix share: a path as the log writes it, and the refusal to
// write through a symbolic link.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "base/lexical_path.hpp"

namespace updater {

// A path as the log and the console show it: its UTF-8 text.
inline std::string text(const std::filesystem::path& path) {
    return path_to_utf8(path);
}

// Throws std::system_error when a symbolic link stands at `path`: whatever is written there must
// not land where the link points.
inline void refuse_symbolic_link(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
        throw std::system_error(
            std::make_error_code(std::errc::too_many_symbolic_link_levels),
            "refusing to write through the symbolic link '" + path_to_utf8(path) + "'");
    }
}

}  // namespace updater

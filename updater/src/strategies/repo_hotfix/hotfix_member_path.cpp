/*
 * Turns the name of a package member into path parts and judges whether such parts would lead out
 * of the target folder, from the text alone and without touching the disk. The caller splits the
 * name first, takes off the interface folder's parts, and judges what is left, which must not be
 * empty.
 */
#include "strategies/repo_hotfix/hotfix_member_path.hpp"

#include <algorithm>
#include <cctype>

namespace updater {

namespace {

#ifdef _WIN32
constexpr bool DRIVES_MAKE_PATHS_ABSOLUTE = true;
#else
constexpr bool DRIVES_MAKE_PATHS_ABSOLUTE = false;
#endif

}  // namespace

std::vector<std::string> hotfix_member_components(std::string_view name) {
    std::vector<std::string> parts;
    std::string part;
    const auto flush = [&] {
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        part.clear();
    };
    // However many separators lead the name, one root part is made: "\\share\x" gives "/",
    // "share", "x".
    if (!name.empty() && (name.front() == '/' || name.front() == '\\')) {
        parts.emplace_back("/");
    }
    for (const char c : name) {
        if (c == '/' || c == '\\') {
            flush();
        } else {
            part += c;
        }
    }
    flush();
    return parts;
}

bool leaves_the_target(const std::vector<std::string>& relative) {
    if (std::find(relative.begin(), relative.end(), "..") != relative.end()) {
        return true;
    }
    const std::string& first = relative.front();
    if (first == "/") {
        return true;
    }
    return DRIVES_MAKE_PATHS_ABSOLUTE && first.size() == 2 && first[1] == ':' &&
           std::isalpha(static_cast<unsigned char>(first[0]));
}

}  // namespace updater

/*
 * Tells whether a relative path uses a name kept for updates, comparing a copy with ASCII letters
 * lowered and backslashes turned into slashes.
 */
#include "fs/reserved_names.hpp"

#include <algorithm>
#include <string>

namespace updater {

bool is_reserved_for_update(std::string_view rel) {
    std::string lowered;
    for (const char c : rel) {
        lowered += c == '\\' ? '/' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (lowered == UPDATE_JOURNAL_PATH || lowered == std::string(UPDATE_JOURNAL_PATH) + ".new") {
        return true;
    }
    // For "lib\.Halvex_a" the first component ends at 3; the second starts at 4 and matches.
    for (std::size_t start = 0; start <= lowered.size();) {
        const std::size_t end = std::min(lowered.find('/', start), lowered.size());
        if (std::string_view(lowered)
                .substr(start, end - start)
                .starts_with(RESERVED_NAME_PREFIX)) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace updater

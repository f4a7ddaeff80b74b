/*
 * Brings paths into one normalized written form and answers questions about that text: whether a
 * path lies under a folder, leaves the drive of a root, or holds a name Windows cannot store. The
 * containment tests compare native text as it stands, so both sides need the same form first,
 * while the name check reads UTF-8.
 */
#include "base/lexical_path.hpp"

#include <algorithm>
#include <array>

namespace updater {

namespace fs = std::filesystem;

fs::path lexical_absolute(const fs::path& path) {
    fs::path result = (path.is_absolute() ? path : fs::current_path() / path).lexically_normal();
    // Normalizing "/a/b/" keeps the last separator, which leaves no file name, and parent_path
    // then gives "/a/b". A bare root "/" has no relative part and stays whole.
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

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_reserved_device_name(std::string_view stem) {
    static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
    if (std::any_of(plain.begin(), plain.end(), [stem](std::string_view name) {
            return equals_ignoring_ascii_case(stem, name);
        })) {
        return true;
    }
    // The length is tested first, so stem[3] is in range; "com0" fails on its digit and "lpt10" on
    // its five characters.
    return stem.size() == 4 &&
           (equals_ignoring_ascii_case(stem.substr(0, 3), "COM") ||
            equals_ignoring_ascii_case(stem.substr(0, 3), "LPT")) &&
           stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

bool names_another_drive_or_server(const fs::path& path, const fs::path& root) {
    if constexpr (fs::path::preferred_separator == '\\') {
        // "\\server\share" (the C++ library may not take the server for a root name)
        const auto& text = path.native();
        // Generic because this block is compiled on POSIX too, where the native text is char and
        // not wchar_t.
        const auto separator = [](auto c) { return c == '\\' || c == '/'; };
        if (text.size() >= 2 && separator(text[0]) && separator(text[1])) {
            return true;
        }
    }
    if (!path.has_root_name()) {
        return false;
    }
    if (!path.has_root_directory()) {
        return true;
    }
    return !equals_ignoring_ascii_case(path_to_utf8(path.root_name()),
                                       path_to_utf8(root.root_name()));
}

std::optional<std::string> windows_name_fault(std::string_view component) {
    for (const char c : component) {
        // Plain char may be signed: without the cast the bytes of "中" could be negative, fall
        // below 0x20 and count as control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
            return "holds a control character";
        }
        if (std::string_view(R"(<>:"|?*)").find(c) != std::string_view::npos) {
            return std::string("holds the character '") + c + "'";
        }
    }
    if (!component.empty() && (component.back() == '.' || component.back() == ' ')) {
        return "ends in a dot or a blank";
    }
    // The device is chosen by the part before the first dot, trailing blanks ignored: "CON.txt"
    // and "con .log" open the console as well.
    std::string_view stem = component.substr(0, component.find('.'));
    // In "con .txt" the stem "con " has its last non-blank at index 2, so 3 characters stay. With
    // blanks alone, npos + 1 wraps to 0 and the stem becomes empty.
    stem = stem.substr(0, stem.find_last_not_of(' ') + 1);
    if (is_reserved_device_name(stem)) {
        return "is a reserved device name";
    }
    return std::nullopt;
}

bool is_strictly_below(const fs::path& path, const fs::path& folder) {
    const auto& text = path.native();
    const auto& base = folder.native();
    // The empty check protects base.back() below, and the strictly longer text keeps
    // text[base.size()] in range.
    if (base.empty() || text.size() <= base.size() || text.compare(0, base.size(), base) != 0) {
        return false;
    }
    const auto is_separator = [](fs::path::value_type c) {
        return c == '/' || c == fs::path::preferred_separator;
    };
    // "/a/configs" against "/a/config" meets 's' here and fails; a base of "/" brings its own
    // separator, so "/x" passes.
    return is_separator(base.back()) || is_separator(text[base.size()]);
}

bool is_same_or_below(const fs::path& path, const fs::path& folder) {
    auto part = path.begin();
    for (const auto& folder_part : folder) {
        if (folder_part.empty()) {
            continue;  // the empty last part of a folder written with a trailing separator
        }
        // A path that runs out of parts first lies above the folder. An empty folder never gets
        // here, so it accepts every path.
        if (part == path.end() || *part != folder_part) {
            return false;
        }
        ++part;
    }
    return true;
}

}  // namespace updater

/*
 * Bounds how deep JSON may nest and turns values into text or a truth value. parse_json_document
 * checks the depth in the parser's callback while it reads; check_json_nesting scans the raw text,
 * so it can run ahead of another reader. Both throw JsonNestingError at the first bracket past the
 * limit.
 */
#include "base/json.hpp"

#include <string>

namespace updater {

namespace {

[[noreturn]] void too_deep() {
    throw JsonNestingError("JSON nested deeper than " + std::to_string(JSON_NESTING_LIMIT) +
                           " levels");
}

}  // namespace

void check_json_nesting(std::string_view text, bool comments) {
    long long depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            // Stops on the closing quote, which the outer ++i then passes. An unterminated string
            // runs `i` to the end or just beyond, which ends both loops.
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') {
                    ++i;  // the escaped character, a quote included
                }
            }
        } else if (comments && c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            i = text.find('\n', i);
            if (i == std::string_view::npos) {
                return;
            }
        } else if (comments && c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            i = text.find("*/", i + 2);
            if (i == std::string_view::npos) {
                return;
            }
            ++i;
        } else if (c == '[' || c == '{') {
            if (++depth > JSON_NESTING_LIMIT) {
                too_deep();
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

Json parse_json_document(std::string_view text) {
    // `depth` counts the arrays and objects around the one that starts: 0 for the outermost.
    const Json::parser_callback_t limit_nesting = [](int depth, Json::parse_event_t event, Json&) {
        // The 512th level starts at depth 511 and passes; the 513th starts at 512 and throws.
        if ((event == Json::parse_event_t::object_start ||
             event == Json::parse_event_t::array_start) &&
            depth >= JSON_NESTING_LIMIT) {
            throw JsonNestingError("JSON nested deeper than " + std::to_string(JSON_NESTING_LIMIT) +
                                   " levels");
        }
        // True keeps the value; false would make the parser discard it.
        return true;
    };
    return Json::parse(text, limit_nesting);
}

bool json_is_empty(const Json& value) {
    if (value.is_null()) {
        return true;
    }
    if (value.is_string()) {
        return value.get_ref<const std::string&>().empty();
    }
    if (value.is_object() || value.is_array()) {
        return value.empty();
    }
    if (value.is_boolean()) {
        return !value.get<bool>();
    }
    // Comes before the general number test, which holds for floats too: read as an integer, -0.5
    // would become 0 and count as empty.
    if (value.is_number_float()) {
        return value.get<double>() == 0.0;
    }
    if (value.is_number()) {
        return value.get<long long>() == 0;
    }
    return false;
}

std::string json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_display(const Json& value) {
    return value.is_string() ? value.get<std::string>() : json_text(value);
}

}  // namespace updater

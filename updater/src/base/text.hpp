// Small text helpers: UTF-8 validation, line splitting, white-space trimming, and the renderings
// of values in log records and messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

// Byte offset of the first byte that does not belong to well-formed UTF-8, or none.
std::optional<size_t> first_invalid_utf8(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Lines of `text`, each ended by "\n", "\r\n" or a lone "\r" (the ends are not kept).
std::vector<std::string_view> split_lines(std::string_view text);

// `text` without white space (ASCII and the Unicode white-space characters) at either end.
std::string_view strip_whitespace(std::string_view text);

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix);

// `text` with the letters A-Z lowered and every other byte (UTF-8 sequences included) as it is.
std::string ascii_lower(std::string_view text);

// The words joined by single blanks.
std::string join_words(const std::vector<std::string>& words);

// A list rendered on one line as ['a', 'b'].
std::string repr_list(const std::vector<std::string>& items);

// A string rendered as a quoted literal: 'text'.
std::string repr_string(const std::string& text);

// A seconds value as the log and the messages write it: shortest form that reads back the same,
// with at least one digit after the point ("180.0", "0.25", "1e+20").
std::string format_seconds(double seconds);

}  // namespace updater

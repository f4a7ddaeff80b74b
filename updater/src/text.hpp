// Small text helpers: UTF-8 validation, line splitting, white-space trimming.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

// Byte offset of the first byte that does not belong to well-formed UTF-8, or none.
std::optional<size_t> first_invalid_utf8(std::string_view text);

// Lines of `text`, each ended by "\n", "\r\n" or a lone "\r" (the ends are not kept).
std::vector<std::string_view> split_lines(std::string_view text);

// `text` without white space (ASCII and the Unicode white-space characters) at either end.
std::string_view strip_whitespace(std::string_view text);

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix);

}  // namespace updater

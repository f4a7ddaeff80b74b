// Character-level helpers shared by the three rewriting passes, the tokenizer of the comment
// annotation and the serialiser. Texts are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace commented_json::detail {

inline constexpr std::size_t npos = std::string_view::npos;

// Length of the UTF-8 sequence that starts at text[i] (1 for a byte that does not start a valid
// sequence), and its code point in `cp`.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp);

// Length of the code point at text[i], as decode_utf8.
inline std::size_t char_length(std::string_view text, std::size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
        return 1;
    }
    char32_t cp;
    return decode_utf8(text, i, cp);
}

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length of the white-space character at text[i], or 0 when text[i] starts none (or i is past
// the end).
inline std::size_t white_space_at(std::string_view text, std::size_t i) {
    if (i >= text.size()) {
        return 0;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
        return (b == 0x20 || (b >= 0x09 && b <= 0x0D)) ? 1 : 0;
    }
    if (b != 0xC2 && b != 0xE1 && b != 0xE2 && b != 0xE3) {
        return 0;
    }
    char32_t cp;
    const std::size_t len = decode_utf8(text, i, cp);
    return (len > 1 && is_white_space(cp)) ? len : 0;
}

// Position of the first character at or after `i` that is not white space.
inline std::size_t skip_white_space(std::string_view text, std::size_t i) {
    while (std::size_t len = white_space_at(text, i)) {
        i += len;
    }
    return i;
}

// Length of the white-space character that ends right before text[end], not reaching before
// `lo`; 0 when there is none.
std::size_t white_space_before(std::string_view text, std::size_t end, std::size_t lo);

// The value of the four hexadecimal digits (either case) at text[i, i + 4), as in a \u escape;
// -1 when the text ends before them or one of them is no hexadecimal digit.
long hex4(std::string_view text, std::size_t i);

// The text that a JSON string token stands for (quotes dropped, escapes resolved). An escape
// that is not valid JSON is kept as written; a lone surrogate becomes U+FFFD.
std::string decode_string_token(std::string_view token);

// Finds where a JSON-style string literal that opens at text[quote] ends: the position after
// the first double quote that no backslash escapes. A literal that never closes is no literal
// (npos). Once a literal fails to close, every later quote fails as well (each of them lies on
// the failed scan's path as an escaped character and the scan from it retraces that path), so
// one failure is remembered and later calls answer at once: a whole pass stays linear.
class StringLiteralFinder {
  public:
    explicit StringLiteralFinder(std::string_view text) : text_(text) {}
    std::size_t end_of(std::size_t quote);

  private:
    std::string_view text_;
    std::size_t failed_from_ = npos;
};

}  // namespace commented_json::detail

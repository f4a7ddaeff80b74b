/*
 * Text helpers that work on bytes and decode UTF-8 by hand where whole characters matter.
 * utf8_sequence_length alone decides what is well formed: first_invalid_utf8 advances by the
 * lengths it gives, and strip_whitespace reaches it through decode_at to move one character at a
 * time from either end. The views returned by split_lines and strip_whitespace point into the
 * caller's text, which must outlive them.
 */
#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace updater {
namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0.
size_t utf8_sequence_length(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        return 1;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, and 0x80 to 0xBF are continuation
    // bytes, so none of them is accepted as a lead.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After 0xE0, a second byte below 0xA0 would spell a code point under U+0800, which has a
        // shorter form.
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // Likewise, 0xF0 with less than 0x90 would be overlong; 0xF4 with more than 0x8F would
        // pass U+10FFFF.
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // Comes before any later byte is read, so a sequence cut short by the end of the text gives 0.
    if (i + length > text.size()) {
        return 0;
    }
    if (byte(i + 1) < low || byte(i + 1) > high) {
        return 0;
    }
    for (size_t k = 2; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

// Code point and length of the UTF-8 sequence at text[i]; length 0 when malformed.
std::pair<char32_t, size_t> decode_at(std::string_view text, size_t i) {
    const size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
        return {0, 0};
    }
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    // The mask keeps the lead's payload bits. For E3 80 80 the length is 3, the mask 0x0F and the
    // start value 3; two shifts by 6 make it 0x3000. ASCII skips the mask, which would drop its
    // bit 6.
    char32_t cp = length == 1 ? byte(0) : byte(0) & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) {
        cp = (cp << 6) | (byte(k) & 0x3F);
    }
    return {cp, length};
}

// Covers the Unicode blanks as well as the ASCII ones, and the separators 0x1C to 0x1F. The
// zero-width space U+200B is not among them.
bool is_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::optional<size_t> first_invalid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            // The offset is that of the sequence's first byte, even when a later byte is the wrong
            // one.
            return i;
        }
        i += length;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view text) {
    // Tests whether an offset is present, not its value: a fault at offset 0 still counts. Empty
    // text is valid.
    return !first_invalid_utf8(text);
}

// A break at the very end adds no empty line: "a\r\nb\n" gives "a" and "b", "\n\n" gives two empty
// lines, and empty text gives none.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.push_back(text.substr(start, i - start));
            // Takes "\r\n" as one break; otherwise the "\n" would add an empty line.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            start = i + 1;
        }
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

std::string_view strip_whitespace(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const auto [cp, length] = decode_at(text, begin);
        // A malformed byte counts as text and stops the stripping.
        if (length == 0 || !is_space(cp)) {
            break;
        }
        begin += length;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const auto [cp, length] = decode_at(text, start);
        // The character must reach exactly to `end`. With a blank followed by a stray 0x80,
        // `start` lands on the blank, whose length 1 differs from the 2 bytes stepped over, so
        // both stay.
        if (length != end - start || !is_space(cp)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<long>(suffix.size()),
                      [](char a, char b) {
                          // tolower is undefined for negative values other than EOF, hence the
                          // casts. Bytes are compared singly, so this is no case folding for
                          // multi-byte characters.
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
}

std::string ascii_lower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        // Leaves bytes outside A to Z as they are, so UTF-8 text stays intact under any locale.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}

std::string join_words(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words) {
        // Looks at the output, not the position: empty words at the front add no blank, while
        // {"a", "", "b"} gives two blanks between the letters.
        if (!out.empty()) {
            out += ' ';
        }
        out += word;
    }
    return out;
}

// Quotes the text and escapes quotes, backslashes, tabs and line breaks: it's becomes 'it\'s'.
// Other bytes, including the remaining control characters, pass unchanged.
std::string repr_string(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        switch (c) {
            case '\'':
                out += "\\'";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    out += '\'';
    return out;
}

std::string repr_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += repr_string(items[i]);
    }
    out += ']';
    return out;
}

std::string format_seconds(double seconds) {
    std::string text = fmt::format("{}", seconds);
    // Whole numbers may come out bare, so "180" becomes "180.0"; "0.25" and "1e+20" already show
    // that they are floating-point.
    if (text.find_first_of(".eEn") == std::string::npos) {  // "n": inf and nan stay as they are
        text += ".0";
    }
    return text;
}

}  // namespace updater

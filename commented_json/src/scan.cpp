// The three rewriting passes over JSON text, as hand-written linear scanners.
//
// Each pass behaves as one left-to-right replace-all with a pattern whose first alternative is a
// string literal "(?:\\.|[^\\"])*?" that is put back unchanged: at each position the first
// alternative that matches wins, its replacement is written, and the scan goes on after it;
// where nothing matches, one character is copied. The patterns (dot-all, \s = Unicode
// White_Space):
//   remove comments:        ("...")|(/\*.*?\*/|//[^\r\n]*?(?:[\r\n]))       -> group 1
//   remove trailing comma:  ("...")|,\s*([\]}])                             -> group 1 or 2
//   add trailing comma:     ("...")|((?<=")|[^,\[{\s])(?=\s*([\]}]))        -> group 1, or 2 + ","
// The scanners jump between the few characters that can start a match and copy the runs in
// between whole.
#include <array>
#include <cstring>

#include "commented_json/commented_json.hpp"
#include "detail.hpp"
#include "scan.hpp"

namespace commented_json {
namespace detail {

std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    cp = b0;
    if (b0 < 0x80) {
        return 1;
    }
    std::size_t len;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 1;
    }
    if (i + len > text.size()) {
        cp = b0;
        return 1;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            cp = b0;
            return 1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = b0;
        return 1;
    }
    return len;
}

std::size_t white_space_before(std::string_view text, std::size_t end, std::size_t lo) {
    if (end <= lo) {
        return 0;
    }
    // A white-space character is one to three bytes long; find the one that ends at `end`.
    for (std::size_t len = 1; len <= 3 && len <= end - lo; ++len) {
        const auto b = static_cast<unsigned char>(text[end - len]);
        if (len == 1 && b < 0x80) {
            return white_space_at(text, end - 1);
        }
        if ((b & 0xC0) != 0x80) {  // a lead byte: the character must end exactly at `end`
            const std::size_t found = white_space_at(text, end - len);
            return found == len ? len : 0;
        }
    }
    return 0;
}

std::size_t StringLiteralFinder::end_of(std::size_t quote) {
    if (quote >= failed_from_) {
        return npos;
    }
    const char* const data = text_.data();
    const std::size_t n = text_.size();
    std::size_t i = quote + 1;
    while (i < n) {
        // Skip the plain characters of the literal in one go.
        const char* p = data + i;
        const char* const stop = data + n;
        while (p < stop && *p != '"' && *p != '\\') {
            ++p;
        }
        i = static_cast<std::size_t>(p - data);
        if (i >= n) {
            break;
        }
        if (*p == '"') {
            return i + 1;
        }
        i += 2;  // a backslash and the character after it (a continuation byte is no quote)
    }
    failed_from_ = quote;
    return npos;
}

namespace {

// Deliberately the codec's own (the updater has one too): the library depends on nothing of the
// updater.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

long hex4(std::string_view text, std::size_t i) {
    if (i + 4 > text.size()) {
        return -1;
    }
    long v = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
        const char c = text[k];
        v <<= 4;
        if (c >= '0' && c <= '9') {
            v |= c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v |= c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v |= c - 'A' + 10;
        } else {
            return -1;
        }
    }
    return v;
}

std::string decode_string_token(std::string_view token) {
    const std::string_view raw = token.substr(1, token.size() - 2);
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 >= raw.size()) {
            out.push_back(raw[i]);
            continue;
        }
        const char e = raw[i + 1];
        const char* simple = nullptr;
        switch (e) {
            case '"':
                simple = "\"";
                break;
            case '\\':
                simple = "\\";
                break;
            case '/':
                simple = "/";
                break;
            case 'b':
                simple = "\b";
                break;
            case 'f':
                simple = "\f";
                break;
            case 'n':
                simple = "\n";
                break;
            case 'r':
                simple = "\r";
                break;
            case 't':
                simple = "\t";
                break;
            default:
                break;
        }
        if (simple) {
            out.append(simple);
            ++i;
            continue;
        }
        const long unit = e == 'u' ? hex4(raw, i + 2) : -1;
        if (unit < 0) {
            out.push_back(raw[i]);
            continue;
        }
        char32_t cp = static_cast<char32_t>(unit);
        i += 5;
        if (cp >= 0xD800 && cp <= 0xDBFF && raw.substr(i + 1, 2) == "\\u") {
            const long low = hex4(raw, i + 3);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
                i += 6;
            }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        append_utf8(out, cp);
    }
    return out;
}

namespace {

// A 256-entry membership table for the bytes that can start a match.
struct ByteSet {
    std::array<bool, 256> has{};
    constexpr ByteSet(std::initializer_list<char> chars) {
        for (char c : chars) {
            has[static_cast<unsigned char>(c)] = true;
        }
    }
    bool operator()(char c) const { return has[static_cast<unsigned char>(c)]; }
};

// Position of the first byte at or after `i` in `set`, or the text's size.
std::size_t find_any(std::string_view text, std::size_t i, const ByteSet& set) {
    const char* const data = text.data();
    const std::size_t n = text.size();
    while (i < n && !set(data[i])) {
        ++i;
    }
    return i;
}

bool is_closing_bracket(char c) {
    return c == ']' || c == '}';
}

// The look-ahead (?=\s*[\]}]) at position `i`.
bool closing_bracket_follows(std::string_view text, std::size_t i) {
    i = skip_white_space(text, i);
    return i < text.size() && is_closing_bracket(text[i]);
}

// Memoised searches for the end of a comment: when a search from some position fails, every
// search from a later position fails too.
class Finder {
  public:
    Finder(std::string_view text) : text_(text) {}

    // Position of the "*/" at or after `from`.
    std::size_t block_end(std::size_t from) {
        if (from >= no_block_end_from_) {
            return npos;
        }
        const std::size_t at = text_.find("*/", from);
        if (at == npos) {
            no_block_end_from_ = from;
        }
        return at;
    }

    // Position of the first carriage return or line feed at or after `from`.
    std::size_t line_end(std::size_t from) {
        if (from >= no_line_end_from_) {
            return npos;
        }
        static const ByteSet breaks{'\r', '\n'};
        const std::size_t at = find_any(text_, from, breaks);
        if (at >= text_.size()) {
            no_line_end_from_ = from;
            return npos;
        }
        return at;
    }

  private:
    std::string_view text_;
    std::size_t no_block_end_from_ = npos;
    std::size_t no_line_end_from_ = npos;
};

// Removes trailing commas from `buffer[0, size)` in place (the output never outruns the input)
// and gives the new size.
std::size_t remove_trailing_comma_in_place(char* buffer, std::size_t size) {
    const std::string_view text(buffer, size);
    static const ByteSet starts{'"', ','};
    StringLiteralFinder literals(text);
    std::size_t out = 0;  // write position
    std::size_t run = 0;  // start of the pending run of copied characters
    std::size_t i = 0;
    auto flush = [&](std::size_t end) {
        if (end > run && out != run) {
            std::memmove(buffer + out, buffer + run, end - run);
        }
        out += end - run;
    };
    while ((i = find_any(text, i, starts)) < size) {
        if (text[i] == '"') {
            const std::size_t end = literals.end_of(i);
            i = end == npos ? i + 1 : end;
            continue;
        }
        const std::size_t after = skip_white_space(text, i + 1);
        if (after < size && is_closing_bracket(text[after])) {
            flush(i);     // drop the comma and the white space, keep the bracket
            run = after;  // the bracket starts the next run
            i = after + 1;
        } else {
            i = after;  // white space never starts a match
        }
    }
    flush(size);
    return out;
}

}  // namespace

// Removes comments from `text` (with a line feed appended when it does not end in one) and
// appends the result to `out`.
void remove_c_comment_into(std::string_view text, std::string& out) {
    if (text.empty()) {
        throw EmptyTextError();
    }
    // The appended line feed is kept virtual: it can only ever be taken by a line comment that
    // runs to the end of the text, since no literal or block comment can close after it.
    bool append_line_feed = text.back() != '\n';
    static const ByteSet starts{'"', '/'};
    StringLiteralFinder literals(text);
    Finder finder(text);
    const std::size_t n = text.size();
    out.reserve(out.size() + n + 1);
    std::size_t run = 0;
    std::size_t i = 0;
    while ((i = find_any(text, i, starts)) < n) {
        if (text[i] == '"') {
            const std::size_t end = literals.end_of(i);
            i = end == npos ? i + 1 : end;
            continue;
        }
        const char next = i + 1 < n ? text[i + 1] : '\0';
        if (next == '*') {
            const std::size_t close = finder.block_end(i + 2);
            if (close != npos) {
                out.append(text.substr(run, i - run));
                i = run = close + 2;
                continue;
            }
        } else if (next == '/') {
            const std::size_t brk = finder.line_end(i + 2);
            if (brk != npos) {
                out.append(text.substr(run, i - run));
                i = run = brk + 1;  // exactly one CR or LF goes with the comment
                continue;
            }
            if (append_line_feed) {  // the comment takes the appended line feed
                out.append(text.substr(run, i - run));
                i = run = n;
                append_line_feed = false;
                continue;
            }
        }
        ++i;
    }
    out.append(text.substr(run));
    if (append_line_feed) {
        out.push_back('\n');
    }
}

// Loads' cleaning: both passes into one buffer.
std::string clean(std::string_view text) {
    std::string buffer;
    remove_c_comment_into(text, buffer);
    buffer.resize(remove_trailing_comma_in_place(buffer.data(), buffer.size()));
    return buffer;
}

}  // namespace detail

std::string _remove_c_comment(std::string_view text) {
    std::string out;
    detail::remove_c_comment_into(text, out);
    return out;
}

std::string _remove_trailing_comma(std::string_view text) {
    std::string out(text);
    out.resize(detail::remove_trailing_comma_in_place(out.data(), out.size()));
    return out;
}

std::string _add_trailing_comma(std::string_view text) {
    using namespace detail;
    static const ByteSet starts{'"', ']', '}'};
    StringLiteralFinder literals(text);
    const std::size_t n = text.size();
    std::string out;
    out.reserve(n + n / 16);
    std::size_t i = 0;
    bool no_empty_here = false;  // an empty match was just made at i
    while (true) {
        // The empty alternative: right after a double quote, before white space and a bracket.
        if (!no_empty_here && i > 0 && text[i - 1] == '"' && closing_bracket_follows(text, i)) {
            out.push_back(',');
            no_empty_here = true;
            continue;
        }
        if (i >= n) {
            break;
        }
        if (text[i] == '"') {
            const std::size_t end = literals.end_of(i);
            if (end != npos) {
                out.append(text.substr(i, end - i));
                i = end;
            } else {  // an unclosed quote is an ordinary character
                out.push_back('"');
                if (closing_bracket_follows(text, i + 1)) {
                    out.push_back(',');
                }
                ++i;
            }
            no_empty_here = false;
            continue;
        }
        if (is_closing_bracket(text[i])) {
            out.push_back(text[i]);
            if (closing_bracket_follows(text, i + 1)) {
                out.push_back(',');
            }
            ++i;
            no_empty_here = false;
            continue;
        }
        // [i, j) holds no quote and no bracket. Only its last character before the white space
        // that runs up to a bracket at j can take a comma.
        const std::size_t j = find_any(text, i, starts);
        std::size_t end = j;
        if (j < n && is_closing_bracket(text[j])) {
            while (std::size_t len = white_space_before(text, end, i)) {
                end -= len;
            }
            if (end > i) {
                const char last = text[end - 1];
                out.append(text.substr(i, end - i));
                if (last != ',' && last != '[' && last != '{') {
                    out.push_back(',');
                }
                out.append(text.substr(end, j - end));
            } else {
                out.append(text.substr(i, j - i));
            }
        } else {
            out.append(text.substr(i, j - i));
        }
        i = j;
        no_empty_here = false;
    }
    return out;
}

}  // namespace commented_json

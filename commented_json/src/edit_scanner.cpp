// The validating scan behind edit: one pass over the whole text by the reader's rules that
// fails, with a line and column, where the reader would fail (and on a comment that joins two
// tokens), and records, for each container along the edited path, where its items stand: the
// start of the item (its key, in an object), its value's span and the comma after it.
//
// Strings are checked here (escapes, surrogate pairs, UTF-8) and numbers against what the reader
// can hold; the \u digits and the member names are read by the helpers of scan.cpp.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "edit_scanner.hpp"
#include "scan.hpp"

namespace commented_json::detail {
namespace {

// Bytes that a string can hold as they are: not a quote, a backslash, a control character or a
// byte of a multi-byte character (those are checked one by one).
struct StringBytes {
    std::array<bool, 256> plain{};
    constexpr StringBytes() {
        for (unsigned b = 0x20; b < 0x80; ++b) {
            plain[b] = b != '"' && b != '\\';
        }
    }
};
constexpr StringBytes STRING_BYTES;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads the whole text (once) and records the containers that the steps of `path` lead through.
class Scanner {
  public:
    Scanner(std::string_view text, const Path& path) : text_(text), path_(path) {}

    EditScan run() {
        EditScan scan;
        pos_ = skip(0);
        scan.top_start = pos_;
        value(0, true);
        scan.top_end = pos_;
        if (skip(pos_) != text_.size()) {
            fail("more text after the value");
        }
        scan.levels = std::move(levels_);
        return scan;
    }

  private:
    [[noreturn]] void fail(const std::string& what) const {
        std::size_t line = 1;
        std::size_t column = 1;
        for (std::size_t k = 0; k < pos_ && k < text_.size(); ++k) {
            if (text_[k] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        throw EditError("cannot edit a text that does not read: " + what + " at line " +
                        std::to_string(line) + ", column " + std::to_string(column));
    }

    // White space and comments from `i`. `unicode` lets white space by the Unicode definition
    // through, which the reader allows only between a comma and a closing bracket.
    std::size_t skip(std::size_t i, bool unicode = false) const {
        const std::size_t n = text_.size();
        while (i < n) {
            const char c = text_[i];
            if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
                ++i;
            } else if (c == '/' && i + 1 < n && text_[i + 1] == '/') {
                i += 2;
                while (i < n && text_[i] != '\n' && text_[i] != '\r') {
                    ++i;
                }
            } else if (c == '/' && i + 1 < n && text_[i + 1] == '*') {
                const std::size_t close = text_.find("*/", i + 2);
                if (close == npos) {
                    return i;  // not a comment: the caller fails on the "/"
                }
                i = close + 2;
            } else if (std::size_t len = unicode ? white_space_at(text_, i) : 0) {
                i += len;
            } else {
                break;
            }
        }
        return i;
    }

    // Whether the items of the container at `level` are recorded, and whether an item of it
    // leads on along the path.
    bool recorded(std::size_t level, bool on_path) const { return on_path && level < path_.size(); }

    void value(std::size_t level, bool on_path) {
        if (pos_ >= text_.size()) {
            fail("a value is missing");
        }
        const char c = text_[pos_];
        if (c == '{' || c == '[') {
            container(level, on_path, c == '{');
        } else if (c == '"') {
            string();
        } else if (c == '-' || is_digit(c)) {
            number();
        } else if (!word("true") && !word("false") && !word("null")) {
            fail("a value is expected");
        }
    }

    bool word(std::string_view w) {
        if (text_.substr(pos_, w.size()) != w) {
            return false;
        }
        pos_ += w.size();
        return true;
    }

    void container(std::size_t level, bool on_path, bool object) {
        const bool record = recorded(level, on_path);
        if (record) {
            levels_.resize(level + 1);
            levels_[level] = EditLevel{object, pos_, npos, {}, {}, npos};
        }
        const char close = object ? '}' : ']';
        pos_ = skip(pos_ + 1);
        if (pos_ < text_.size() && text_[pos_] == ',') {  // "[,]": an empty container
            pos_ = skip(pos_ + 1, true);
            if (pos_ >= text_.size() || text_[pos_] != close) {
                fail("a value is expected");
            }
        }
        std::size_t position = 0;
        while (pos_ < text_.size() && text_[pos_] != close) {
            EditItem item;
            item.start = pos_;
            std::string_view key;
            if (object) {
                if (text_[pos_] != '"') {
                    fail("a member name is expected");
                }
                string();
                item.key_end = pos_;
                key = text_.substr(item.start, pos_ - item.start);
                pos_ = skip(pos_);
                if (pos_ >= text_.size() || text_[pos_] != ':') {
                    fail("':' is expected");
                }
                pos_ = skip(pos_ + 1);
            }
            item.value_start = pos_;
            bool leads_on = false;
            if (record) {
                EditLevel& here = levels_[level];
                if (object) {
                    here.keys.push_back(decode_string_token(key));
                }
                if (names(level, position)) {
                    here.match = position;  // a later twin of a member takes over, as in a read
                    leads_on = true;
                    levels_.resize(level + 1);
                }
            }
            value(level + 1, leads_on);
            item.value_end = pos_;
            pos_ = skip(pos_);
            if (pos_ < text_.size() && text_[pos_] == ',') {
                item.comma = pos_;
                pos_ = skip(pos_ + 1);
                if (pos_ < text_.size() && text_[pos_] == close) {
                    // a trailing comma
                } else if (const std::size_t after = skip(pos_, true);
                           after < text_.size() && text_[after] == close) {
                    pos_ = after;  // white space of the Unicode kind before the bracket
                } else if (pos_ >= text_.size() || text_[pos_] == ',' || text_[pos_] == close) {
                    fail("a value is expected");
                }
            } else if (pos_ >= text_.size() || text_[pos_] != close) {
                fail(object ? "',' or '}' is expected" : "',' or ']' is expected");
            }
            if (record) {
                levels_[level].items.push_back(item);
            }
            ++position;
            if (item.comma == npos) {
                break;
            }
        }
        if (pos_ >= text_.size() || text_[pos_] != close) {
            fail(object ? "'}' is expected" : "']' is expected");
        }
        if (record) {
            levels_[level].close = pos_;
        }
        ++pos_;
    }

    // Whether the step of the path at this level names the item at `position` (which has just
    // been read, with its key, if any, in here.keys). A position names a member by its decimal
    // text, and a name of decimal digits names an array position.
    bool names(std::size_t level, std::size_t position) const {
        const EditLevel& here = levels_[level];
        const PathStep& step = path_[level];
        if (here.object) {
            const std::string& key = here.keys.back();
            if (const auto* name = std::get_if<std::string>(&step)) {
                return key == *name;
            }
            return key == std::to_string(std::get<std::size_t>(step));
        }
        if (const auto* at = std::get_if<std::size_t>(&step)) {
            return *at == position;
        }
        const std::string& name = std::get<std::string>(step);
        return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
               (name == "0" || name[0] != '0') && name == std::to_string(position);
    }

    void string() {
        const std::size_t n = text_.size();
        ++pos_;
        while (true) {
            while (pos_ < n && STRING_BYTES.plain[static_cast<unsigned char>(text_[pos_])]) {
                ++pos_;
            }
            if (pos_ >= n) {
                fail("a string does not end");
            }
            const auto b = static_cast<unsigned char>(text_[pos_]);
            if (b == '"') {
                ++pos_;
                return;
            }
            if (b == '\\') {
                escape();
            } else if (b >= 0x80) {
                char32_t cp;
                const std::size_t len = decode_utf8(text_, pos_, cp);
                if (len == 1) {
                    fail("a string holds bytes that are not UTF-8");
                }
                pos_ += len;
            } else {
                fail("a string holds a control character");
            }
        }
    }

    // An escape at pos_ (the backslash); a \u escape of a high surrogate must be followed by
    // one of a low surrogate, and a low one must not stand alone.
    void escape() {
        const char e = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
        if (e != 'u') {
            if (std::string_view("\"\\/bfnrt").find(e) == npos || e == '\0') {
                fail("a string holds an invalid escape");
            }
            pos_ += 2;
            return;
        }
        const long unit = hex4(pos_ + 2);
        pos_ += 6;
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            fail("a string holds a lone low surrogate");
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const long low = text_.substr(pos_, 2) == "\\u" ? hex4(pos_ + 2) : -1;
            if (low < 0xDC00 || low > 0xDFFF) {
                fail("a string holds a lone high surrogate");
            }
            pos_ += 6;
        }
    }

    // The four hexadecimal digits of a \\u escape at text_[i].
    long hex4(std::size_t i) const {
        if (i + 4 > text_.size()) {
            fail("a \\u escape is cut short");
        }
        const long unit = detail::hex4(text_, i);
        if (unit < 0) {
            fail("a \\u escape needs four hexadecimal digits");
        }
        return unit;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, and a value that the reader can hold.
    void number() {
        const std::size_t start = pos_;
        const std::size_t n = text_.size();
        auto digits = [&] {
            const std::size_t from = pos_;
            while (pos_ < n && is_digit(text_[pos_])) {
                ++pos_;
            }
            return pos_ - from;
        };
        if (text_[pos_] == '-') {
            ++pos_;
        }
        const std::size_t int_start = pos_;
        const std::size_t int_digits = digits();
        if (int_digits == 0 || (int_digits > 1 && text_[int_start] == '0')) {
            fail("a number is not valid");
        }
        bool integer = true;
        if (pos_ < n && text_[pos_] == '.') {
            ++pos_;
            integer = false;
            if (digits() == 0) {
                fail("a number is not valid");
            }
        }
        bool exponent = false;
        if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            integer = false;
            exponent = true;
            if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) {
                ++pos_;
            }
            if (digits() == 0) {
                fail("a number is not valid");
            }
        }
        // Only long numbers and exponents can be out of range; they are checked as the reader
        // would read them.
        const char* first = text_.data() + start;
        const char* last = text_.data() + pos_;
        if (integer && int_digits >= 19) {
            std::int64_t i;
            std::uint64_t u;
            if (std::from_chars(first, last, i).ec != std::errc() &&
                std::from_chars(first, last, u).ec != std::errc()) {
                fail("an integer beyond 64 bits");
            }
        } else if (!integer && (exponent || int_digits > 300)) {
            // As the reader: strtod, where only an overflow (not an underflow) is an error.
            if (std::isinf(std::strtod(std::string(first, last).c_str(), nullptr))) {
                fail("a number beyond a double");
            }
        }
    }

    std::string_view text_;
    const Path& path_;
    std::size_t pos_ = 0;
    std::vector<EditLevel> levels_;
};

}  // namespace

EditScan scan_for_edit(std::string_view text, const Path& path) {
    return Scanner(text, path).run();
}

}  // namespace commented_json::detail

// Editing one value of a JSON-with-comments text without touching the rest of it.
//
// One scan reads the whole text as the reader would (comments, trailing commas, strict JSON
// otherwise) and records, for each container along the path, where its items stand: the start
// of the item (its key, in an object), its value's span and the comma after it. The edit is then
// one splice (or two, for a comma) of the original text.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "commented_json/commented_json.hpp"
#include "detail.hpp"
#include "scan.hpp"

namespace commented_json {
namespace {

using detail::npos;

struct Item {
    std::size_t start = 0;        // the key's quote in an object, the value in an array
    std::size_t key_end = 0;      // after the key's closing quote (objects)
    std::size_t value_start = 0;  // the value's first character
    std::size_t value_end = 0;    // after the value's last character
    std::size_t comma = npos;     // the comma after the value, or npos
};

// A container on the path: where it opens and closes, and its items.
struct Level {
    bool object = false;
    std::size_t open = 0;
    std::size_t close = npos;
    std::vector<Item> items;
    std::vector<std::string> keys;  // objects: the decoded member names, one per item
    std::size_t match = npos;       // the item that the path's step at this level names
};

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

std::string step_text(const PathStep& step) {
    if (const auto* name = std::get_if<std::string>(&step)) {
        return *name;
    }
    return std::to_string(std::get<std::size_t>(step));
}

// The path as the unused-comment report writes it ("a.b.0"), or as a JSON array of its steps
// when a name holds a dot or is empty, so that the message names it without doubt.
std::string path_text(const Path& path, std::size_t steps) {
    bool plain = true;
    for (std::size_t k = 0; k < steps; ++k) {
        const auto* name = std::get_if<std::string>(&path[k]);
        plain = plain && !(name && (name->empty() || name->find('.') != std::string::npos));
    }
    std::string out;
    if (plain) {
        for (std::size_t k = 0; k < steps; ++k) {
            out += (k ? "." : "") + step_text(path[k]);
        }
        return steps ? out : "the top-level value";
    }
    json steps_json = json::array();
    for (std::size_t k = 0; k < steps; ++k) {
        if (const auto* name = std::get_if<std::string>(&path[k])) {
            steps_json.push_back(*name);
        } else {
            steps_json.push_back(std::get<std::size_t>(path[k]));
        }
    }
    return steps_json.dump();
}

// Reads the whole text (once) and records the containers that the first `depth` steps of
// `path` lead through.
class Scanner {
  public:
    Scanner(std::string_view text, const Path& path) : text_(text), path_(path) {}

    std::vector<Level> run() {
        pos_ = skip(0);
        top_start_ = pos_;
        value(0, true);
        top_end_ = pos_;
        if (skip(pos_) != text_.size()) {
            fail("more text after the value");
        }
        return std::move(levels_);
    }

    // The span of the top-level value, once run.
    std::size_t top_start() const { return top_start_; }
    std::size_t top_end() const { return top_end_; }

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
            } else if (std::size_t len = unicode ? detail::white_space_at(text_, i) : 0) {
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
            levels_[level] = Level{object, pos_, npos, {}, {}, npos};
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
            Item item;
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
                Level& here = levels_[level];
                if (object) {
                    here.keys.push_back(detail::decode_string_token(key));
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
        const Level& here = levels_[level];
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
                const std::size_t len = detail::decode_utf8(text_, pos_, cp);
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
    std::size_t top_start_ = 0;
    std::size_t top_end_ = 0;
    std::vector<Level> levels_;
};

// ---------------------------------------------------------------------------------------------
// Layout

std::size_t line_start(std::string_view text, std::size_t i) {
    const std::size_t brk = text.rfind('\n', i == 0 ? 0 : i - 1);
    return (i == 0 || brk == npos) ? 0 : brk + 1;
}

// The spaces and tabs that begin the line of `i`.
std::string_view indentation_of(std::string_view text, std::size_t i) {
    const std::size_t start = line_start(text, i);
    std::size_t end = start;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) {
        ++end;
    }
    return text.substr(start, end - start);
}

// Whether only spaces and tabs stand before `i` on its line.
bool first_on_line(std::string_view text, std::size_t i) {
    return line_start(text, i) + indentation_of(text, i).size() == i;
}

// Where the line of `i` ends, past its line break, when only white space and comments follow
// `i` on it; npos otherwise.
std::size_t rest_of_line_end(std::string_view text, std::size_t i) {
    const std::size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '\n') {
            return i + 1;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            const std::size_t brk = text.find('\n', i);
            return brk == npos ? n : brk + 1;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            const std::size_t close = text.find("*/", i + 2);
            if (close == npos || text.substr(i, close - i).find('\n') != npos) {
                return npos;
            }
            i = close + 2;
        } else {
            return npos;
        }
    }
    return n;
}

bool on_one_line(std::string_view text, const Level& level) {
    return text.substr(level.open, level.close - level.open).find('\n') == npos;
}

// The layout that new text in a container takes from what is there.
struct Layout {
    bool one_line = true;
    std::string item_indent;            // multi-line: the indentation of an item's line
    std::string unit = "    ";          // multi-line: one level of indentation
    std::string item_separator = ", ";  // one line: between items
    std::string key_separator = ": ";
};

// One level of indentation as the multi-line containers among `levels` show it ("" when none
// does).
std::string unit_of(std::string_view text, const std::vector<Level>& levels) {
    for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
        if (it->items.empty() || on_one_line(text, *it)) {
            continue;
        }
        const std::string_view parent = indentation_of(text, it->open);
        const std::string_view item = indentation_of(text, it->items.back().start);
        if (item.size() > parent.size() && item.substr(0, parent.size()) == parent) {
            return std::string(item.substr(parent.size()));
        }
    }
    return "";
}

Layout layout_of(std::string_view text, const Level& level, const std::string& unit_hint = "") {
    Layout layout;
    if (!unit_hint.empty()) {
        layout.unit = unit_hint;
    }
    layout.one_line = on_one_line(text, level);
    const std::string_view parent_indent = indentation_of(text, level.open);
    const std::vector<Item>& items = level.items;
    if (!items.empty()) {
        const Item& last = items.back();
        if (level.object) {
            const std::string_view sep = text.substr(last.key_end, last.value_start - last.key_end);
            if (sep.find_first_not_of(": \t") == npos && sep.find(':') != npos) {
                layout.key_separator = sep;
            }
        }
        if (items.size() >= 2) {
            const Item& before = items[items.size() - 2];
            const std::string_view sep = text.substr(before.comma, last.start - before.comma);
            if (sep.find_first_not_of(", ") == npos) {
                layout.item_separator = sep;
            }
        }
        layout.item_indent = indentation_of(text, last.start);
    } else {
        layout.item_indent = std::string(indentation_of(text, level.close));
    }
    if (!layout.one_line) {
        // The unit is what an item's line adds to the line that opens the container.
        if (!items.empty() && layout.item_indent.size() > parent_indent.size() &&
            std::string_view(layout.item_indent).substr(0, parent_indent.size()) == parent_indent) {
            layout.unit = layout.item_indent.substr(parent_indent.size());
        } else if (items.empty()) {
            layout.item_indent = std::string(parent_indent) + layout.unit;
        }
    }
    return layout;
}

// The text of `value` in `layout`, for an item whose line is indented by layout.item_indent.
std::string value_text(const json& value, const Layout& layout) {
    SerializeOptions options;
    options.ensure_ascii = false;
    if (layout.one_line) {
        options.separators.emplace(layout.item_separator, layout.key_separator);
        return Serializer(options).encode(value);
    }
    options.indent = Indent(layout.unit);
    options.separators.emplace(",", layout.key_separator);
    const std::string text = Serializer(options).encode(value);
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        out.push_back(c);
        if (c == '\n') {
            out.append(layout.item_indent);
        }
    }
    return out;
}

std::string item_text(const Level& level, const std::string& key, const json& value,
                      const Layout& layout) {
    std::string out;
    if (level.object) {
        Serializer({.ensure_ascii = false}).encode(json(key), out);
        out.append(layout.key_separator);
    }
    return out + value_text(value, layout);
}

struct Splice {
    std::size_t from;
    std::size_t to;
    std::string with;
};

// The text with the splices made (ordered, not overlapping).
std::string spliced(std::string_view text, const std::vector<Splice>& splices) {
    std::string out;
    std::size_t grow = 0;
    for (const Splice& s : splices) {
        grow += s.with.size();
    }
    out.reserve(text.size() + grow);
    std::size_t at = 0;
    for (const Splice& s : splices) {
        out.append(text.substr(at, s.from - at));
        out.append(s.with);
        at = s.to;
    }
    out.append(text.substr(at));
    return out;
}

// Appends an item at the end of the container `level`.
std::vector<Splice> append_item(std::string_view text, const Level& level, const std::string& key,
                                const json& value, const std::string& unit_hint) {
    const Layout layout = layout_of(text, level, unit_hint);
    const std::string item = item_text(level, key, value, layout);
    if (level.items.empty()) {
        if (layout.one_line) {
            // "{}", "{ }", "[,]": the item takes the inside's place unless comments are there.
            const std::string_view inside =
                text.substr(level.open + 1, level.close - level.open - 1);
            if (inside.find_first_not_of(" ,") == npos) {
                return {{level.open + 1, level.close, item}};
            }
            return {{level.close, level.close, " " + item + " "}};
        }
        if (first_on_line(text, level.close)) {
            const std::size_t at = line_start(text, level.close);
            return {{at, at, layout.item_indent + item + "\n"}};
        }
        return {{level.close, level.close,
                 "\n" + layout.item_indent + item + "\n" +
                     std::string(indentation_of(text, level.open))}};
    }
    const Item& last = level.items.back();
    const bool trailing = last.comma != npos;
    if (layout.one_line) {
        if (trailing) {
            return {{last.comma + 1, last.comma + 1, " " + item + ","}};
        }
        return {{last.value_end, last.value_end, layout.item_separator + item}};
    }
    // A line of its own after the last item's line, with the comma style of the container.
    const std::size_t after = trailing ? last.comma + 1 : last.value_end;
    const std::size_t line_end = rest_of_line_end(text, after);
    std::vector<Splice> splices;
    if (!trailing) {
        splices.push_back({last.value_end, last.value_end, ","});
    }
    const std::string line = layout.item_indent + item + (trailing ? "," : "");
    if (line_end != npos && line_end <= level.close && text[line_end - 1] == '\n') {
        splices.push_back({line_end, line_end, line + "\n"});
    } else {
        splices.push_back({after, after, "\n" + line});
    }
    return splices;
}

// Removes the item at `index` of the container `level`.
std::vector<Splice> remove_item(std::string_view text, const Level& level, std::size_t index) {
    const std::vector<Item>& items = level.items;
    const Item& item = items[index];
    const bool last = index + 1 == items.size();
    const std::size_t end = item.comma != npos ? item.comma + 1 : item.value_end;
    std::vector<Splice> splices;
    // The last item without a comma of its own: the comma before it would become a trailing one
    // that the container did not have.
    if (last && item.comma == npos && index > 0) {
        splices.push_back({items[index - 1].comma, items[index - 1].comma + 1, ""});
    }
    if (!on_one_line(text, level) && first_on_line(text, item.start)) {
        const std::size_t line_end = rest_of_line_end(text, end);
        if (line_end != npos && line_end <= level.close) {
            splices.push_back({line_start(text, item.start), line_end, ""});
            return splices;
        }
    }
    if (!last) {
        splices.push_back({item.start, items[index + 1].start, ""});
    } else if (index > 0 && item.comma == npos) {
        splices.back().to = item.value_end;  // from the comma before it to its end
    } else if (index > 0) {
        splices.push_back({items[index - 1].comma + 1, end, ""});
    } else {
        splices.push_back({item.start, end, ""});
    }
    return splices;
}

std::string edit_once(std::string_view text, const Path& path, const std::optional<json>& value,
                      bool& removed_twin) {
    removed_twin = false;
    const std::vector<Level> levels = Scanner(text, path).run();
    const std::string where = path_text(path, path.size());
    const std::size_t last = path.size() - 1;
    for (std::size_t d = 0; d <= last; ++d) {
        if (levels.size() <= d) {
            throw EditError("cannot edit " + where + ": " + path_text(path, d) +
                            " is not an object or an array");
        }
        if (d < last && levels[d].match == npos) {
            throw EditError("cannot edit " + where + ": " + path_text(path, d + 1) +
                            " is not there");
        }
    }
    const Level& level = levels[last];
    const PathStep& step = path[last];
    if (level.match != npos) {
        const Item& item = level.items[level.match];
        if (!value) {
            // A member read twice is removed with its twins (the reader keeps the last value).
            if (level.object) {
                std::size_t twins = 0;
                for (const std::string& key : level.keys) {
                    twins += key == level.keys[level.match];
                }
                removed_twin = twins > 1;
            }
            return spliced(text, remove_item(text, level, level.match));
        }
        Layout layout = layout_of(text, level, unit_of(text, levels));
        // A container that was written on one line, with items, is written so again.
        const std::string_view old =
            text.substr(item.value_start, item.value_end - item.value_start);
        if ((old[0] == '{' || old[0] == '[') && old.find('\n') == npos &&
            old.substr(1, old.size() - 2).find_first_not_of(" ,") != npos) {
            layout.one_line = true;
        }
        if (!layout.one_line) {
            layout.item_indent = indentation_of(text, item.start);
        }
        return spliced(text, {{item.value_start, item.value_end, value_text(*value, layout)}});
    }
    if (!value) {
        throw EditError("cannot remove " + where + ": it is not there");
    }
    if (level.object) {
        return spliced(text,
                       append_item(text, level, step_text(step), *value, unit_of(text, levels)));
    }
    std::optional<std::size_t> position;
    if (const auto* at = std::get_if<std::size_t>(&step)) {
        position = *at;
    } else if (const std::string& name = std::get<std::string>(step);
               !name.empty() && name.size() < 20 &&
               name.find_first_not_of("0123456789") == std::string::npos) {
        position = std::stoull(name);
    }
    if (!position) {
        throw EditError("cannot edit " + where + ": " + path_text(path, last) +
                        " is an array, and \"" + step_text(step) + "\" is no position");
    }
    if (*position == level.items.size()) {
        return spliced(text, append_item(text, level, "", *value, unit_of(text, levels)));
    }
    throw EditError("cannot edit " + where + ": the array " + path_text(path, last) + " has " +
                    std::to_string(level.items.size()) + " elements");
}

}  // namespace

std::string edit(std::string_view text, const Path& path, const std::optional<json>& value) {
    if (path.empty()) {
        if (!value) {
            throw EditError("cannot remove the top-level value");
        }
        // The whole value, between the comments before and after it.
        Scanner scanner(text, path);
        scanner.run();
        Layout layout;
        layout.one_line =
            text.substr(scanner.top_start(), scanner.top_end() - scanner.top_start()).find('\n') ==
            npos;
        return spliced(text,
                       {{scanner.top_start(), scanner.top_end(), value_text(*value, layout)}});
    }
    bool removed_twin = false;
    std::string out = edit_once(text, path, value, removed_twin);
    while (removed_twin) {
        out = edit_once(out, path, value, removed_twin);
    }
    return out;
}

}  // namespace commented_json

// Our JSON serialiser over ordered_json: the layout of a classic indenting encoder.
//
// With an indent, a non-empty container opens at the end of a line, each member or element
// stands on a line of its own one indent unit deeper, the item separator ends every such line
// but the last, and the closing bracket stands on a line of its own at the opening line's depth.
// Empty containers are "{}" and "[]". No line break follows the text.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <tuple>
#include <vector>

#include "annotation.hpp"
#include "commented_json/commented_json.hpp"
#include "scan.hpp"

namespace commented_json {
namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    const char esc[6] = {'\\',
                         'u',
                         HEX[(unit >> 12) & 0xF],
                         HEX[(unit >> 8) & 0xF],
                         HEX[(unit >> 4) & 0xF],
                         HEX[unit & 0xF]};
    out.append(esc, 6);
}

// Bytes that a string cannot copy as they are: control characters, the quote, the backslash,
// and (for the ASCII-only output, or for checking UTF-8) everything from 0x7F up.
struct EscapeTable {
    std::array<bool, 256> plain_ascii{};  // copied as is when ensure_ascii holds
    std::array<bool, 256> plain_utf8{};   // copied as is otherwise (non-ASCII checked apart)
    constexpr EscapeTable() {
        for (unsigned b = 0; b < 256; ++b) {
            const bool special = b < 0x20 || b == '"' || b == '\\';
            plain_ascii[b] = !special && b < 0x7F;
            plain_utf8[b] = !special && b < 0x80;
        }
    }
};
constexpr EscapeTable ESCAPES;

void append_string(std::string& out, std::string_view s, bool ensure_ascii) {
    const auto& plain = ensure_ascii ? ESCAPES.plain_ascii : ESCAPES.plain_utf8;
    out.push_back('"');
    std::size_t run = 0;
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (plain[b]) {
            ++i;
            continue;
        }
        out.append(s.data() + run, i - run);
        if (b >= 0x80) {
            char32_t cp;
            const std::size_t len = detail::decode_utf8(s, i, cp);
            if (len == 1) {
                throw SerializeError("cannot serialise a string that is not valid UTF-8");
            }
            if (!ensure_ascii) {
                out.append(s.data() + i, len);
            } else if (cp >= 0x10000) {
                const char32_t v = cp - 0x10000;
                append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
                append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
            } else {
                append_u_escape(out, static_cast<unsigned>(cp));
            }
            i += len;
        } else {
            switch (b) {
                case '"':
                    out.append("\\\"");
                    break;
                case '\\':
                    out.append("\\\\");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                case '\b':
                    out.append("\\b");
                    break;
                case '\f':
                    out.append("\\f");
                    break;
                default:
                    append_u_escape(out, b);
                    break;
            }
            ++i;
        }
        run = i;
    }
    out.append(s.data() + run, n - run);
    out.push_back('"');
}

// The shortest text that reads back as `v`, laid out as a classic float repr: fixed notation
// for decimal exponents from -4 to 15, scientific notation (at least two exponent digits)
// otherwise, and always a "." or an exponent.
void append_float(std::string& out, double v, bool allow_nan) {
    if (!std::isfinite(v)) {
        if (!allow_nan) {
            throw SerializeError("Out of range float values are not JSON compliant");
        }
        out.append(std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity"));
        return;
    }
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    // sci is "[-]d[.ddd]e[+-]xx": gather the digits and the exponent.
    std::size_t pos = 0;
    const bool negative = sci[0] == '-';
    if (negative) {
        pos = 1;
    }
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    digits.reserve(20);
    for (std::size_t k = pos; k < e_pos; ++k) {
        if (sci[k] != '.') {
            digits.push_back(sci[k]);
        }
    }
    int exponent = 0;
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0),
                    sci.data() + sci.size(), exponent);
    const int decpt = exponent + 1;  // value = 0.digits * 10^decpt
    const int ndigits = static_cast<int>(digits.size());
    if (negative) {
        out.push_back('-');
    }
    if (decpt <= -4 || decpt > 16) {
        out.push_back(digits[0]);
        if (ndigits > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        const int e = decpt - 1;
        out.push_back(e < 0 ? '-' : '+');
        const int mag = e < 0 ? -e : e;
        if (mag < 10) {
            out.push_back('0');
        }
        out.append(std::to_string(mag));
    } else if (decpt <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-decpt), '0');
        out.append(digits);
    } else if (decpt < ndigits) {
        out.append(digits, 0, static_cast<std::size_t>(decpt));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(decpt));
    } else {
        out.append(digits);
        out.append(static_cast<std::size_t>(decpt - ndigits), '0');
        out.append(".0");
    }
}

template <class Int>
void append_integer(std::string& out, Int v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

struct Writer {
    const SerializeOptions& options;
    const std::string& item_separator;
    const std::string& key_separator;
    std::string& out;
    std::string newline_indent = "\n";  // "\n" and the indent of the current level
    // Annotated writing only (encode_annotated).
    bool trailing_comma = false;          // a comma after the last item of each container
    detail::Annotation* notes = nullptr;  // where the items' comments go
    CommentsDict* mapping = nullptr;      // the comments for the current container's items

    bool indented() const { return options.indent.has_value(); }

    void open_level() {
        if (indented()) {
            newline_indent.append(options.indent->unit());
            out.append(newline_indent);
        }
    }
    void between_items() {
        out.append(item_separator);
        if (indented()) {
            out.append(newline_indent);
        }
    }
    void close_level() {
        if (trailing_comma) {
            out.push_back(',');
        }
        if (indented()) {
            newline_indent.resize(newline_indent.size() - options.indent->unit().size());
            out.append(newline_indent);
        }
    }

    // A container whose items are being written: the writer keeps its own stack of these
    // instead of recursing, so that any depth the reader accepts is written.
    struct Level {
        const json* container = nullptr;
        json::const_iterator next;  // the next item, unless the members are sorted
        // The members in the order of their keys, with sort_keys.
        std::vector<std::pair<const std::string*, const json*>> sorted;
        std::size_t position = 0;            // items begun so far
        CommentsDict* mapping = nullptr;     // the comments for this container's items
        CommentsDict* item_child = nullptr;  // the mapping of the item being written
        bool item_annotated = false;         // that item was begun with begin_item
    };

    // Writes a scalar or an empty container whole and gives false; opens a non-empty container
    // (bracket and line start) and gives true.
    bool begin_value(const json& value) {
        switch (value.type()) {
            case json::value_t::null:
                out.append("null");
                return false;
            case json::value_t::boolean:
                out.append(value.get<bool>() ? "true" : "false");
                return false;
            case json::value_t::number_integer:
                append_integer(out, value.get<json::number_integer_t>());
                return false;
            case json::value_t::number_unsigned:
                append_integer(out, value.get<json::number_unsigned_t>());
                return false;
            case json::value_t::number_float:
                append_float(out, value.get<double>(), options.allow_nan);
                return false;
            case json::value_t::string:
                append_string(out, value.get_ref<const std::string&>(), options.ensure_ascii);
                return false;
            case json::value_t::array:
            case json::value_t::object:
                if (value.empty()) {
                    out.append(value.is_array() ? "[]" : "{}");
                    return false;
                }
                out.push_back(value.is_array() ? '[' : '{');
                open_level();
                return true;
            case json::value_t::binary:
                throw SerializeError("cannot serialise a binary value as JSON");
            case json::value_t::discarded:
                throw SerializeError("cannot serialise a discarded value");
        }
        return false;
    }

    Level level_of(const json& container, CommentsDict* items_mapping) const {
        Level level;
        level.container = &container;
        level.mapping = items_mapping;
        if (container.is_object() && options.sort_keys) {
            level.sorted.reserve(container.size());
            for (auto it = container.begin(); it != container.end(); ++it) {
                level.sorted.emplace_back(&it.key(), &it.value());
            }
            std::stable_sort(level.sorted.begin(), level.sorted.end(),
                             [](const auto& a, const auto& b) { return *a.first < *b.first; });
        } else {
            level.next = container.cbegin();
        }
        return level;
    }

    void write(const json& value) {
        if (!begin_value(value)) {
            return;
        }
        std::vector<Level> stack;
        stack.push_back(level_of(value, mapping));
        while (!stack.empty()) {
            Level& level = stack.back();
            if (level.item_annotated) {  // the item begun last is written whole
                notes->end_item(level.item_child);
                level.item_annotated = false;
            }
            const bool is_object = level.container->is_object();
            if (level.position == level.container->size()) {
                close_level();
                out.push_back(is_object ? '}' : ']');
                stack.pop_back();
                continue;
            }
            if (level.position > 0) {
                between_items();
            }
            const std::string* key = nullptr;
            const json* item = nullptr;
            if (!level.sorted.empty()) {
                std::tie(key, item) = level.sorted[level.position];
            } else {
                key = is_object ? &level.next.key() : nullptr;
                item = &*level.next;
                ++level.next;
            }
            const auto position = static_cast<std::int64_t>(level.position++);
            level.item_child = nullptr;
            if (level.mapping) {
                level.item_child =
                    notes->begin_item(*level.mapping, key ? CommentKey(*key) : CommentKey(position),
                                      std::string_view(newline_indent).substr(1), out);
                level.item_annotated = true;
            }
            if (key) {
                append_string(out, *key, options.ensure_ascii);
                out.append(key_separator);
            }
            if (begin_value(*item)) {
                // `level` is stale once the stack grows.
                stack.push_back(level_of(*item, level.item_child));
            }
        }
    }
};

// The (item separator, key separator) of `options`, defaults filled in.
std::pair<std::string, std::string> separators_of(const SerializeOptions& options) {
    if (options.separators) {
        return *options.separators;
    }
    return {options.indent ? "," : ", ", ": "};
}

// Printable ASCII that is neither a quote, a comma nor a bracket.
bool is_plain_separator_char(char c) {
    return c >= 0x20 && c <= 0x7E && c != '"' && c != ',' && c != '[' && c != ']' && c != '{' &&
           c != '}';
}

}  // namespace

Serializer::Serializer(SerializeOptions options) : options_(std::move(options)) {
    std::tie(item_separator_, key_separator_) = separators_of(options_);
}

void Serializer::encode(const json& value, std::string& out) const {
    Writer writer{options_, item_separator_, key_separator_, out};
    writer.write(value);
}

std::string Serializer::encode(const json& value) const {
    std::string out;
    encode(value, out);
    return out;
}

namespace detail {

bool writes_items_on_own_lines(const SerializeOptions& options) {
    if (!options.indent) {
        return false;
    }
    const std::string& unit = options.indent->unit();
    if (unit.find_first_not_of(' ') != std::string::npos) {
        return false;
    }
    const auto [item_separator, key_separator] = separators_of(options);
    const std::size_t comma = item_separator.find(',');
    if (comma == std::string::npos ||
        item_separator.find_first_not_of(' ', comma + 1) != std::string::npos ||
        item_separator.find_first_not_of(' ') != comma) {
        return false;
    }
    return std::all_of(key_separator.begin(), key_separator.end(), is_plain_separator_char);
}

void encode_annotated(const SerializeOptions& options, const json& value, bool trailing_comma,
                      CommentsDict* top, Annotation& notes, std::string& out) {
    const auto [item_separator, key_separator] = separators_of(options);
    Writer writer{options, item_separator, key_separator, out};
    writer.trailing_comma = trailing_comma;
    writer.notes = &notes;
    writer.mapping = top;
    writer.write(value);
}

}  // namespace detail

}  // namespace commented_json

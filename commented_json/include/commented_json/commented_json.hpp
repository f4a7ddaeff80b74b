// JSON with comments: "//" line comments, "/* ... */" block comments and trailing commas.
//
// Reading removes the comments, then the trailing commas, and hands the cleaned text to
// nlohmann's parser. Writing serialises a value with our own serialiser (the layout and options
// of a classic indenting JSON encoder), and can then add trailing commas and "//" comment
// annotations. Everything a caller needs is reachable through this header.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace commented_json {

// The codec's version text.
inline constexpr std::string_view VERSION = "1.2.10";

// The value type: objects keep their members in the order read and are written in that order.
using json = nlohmann::ordered_json;

// The parser's error type: a text that is not JSON once comments and trailing commas are gone.
// Its message names the line and column in the cleaned text.
using ParseError = json::parse_error;

// The parser's error for a number too large for a double ("1e999"): it carries no position.
using NumberOutOfRangeError = json::out_of_range;

// Errors raised by the codec itself (an empty text, a failed comment annotation, a value that
// the serialiser cannot write).
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Raised by the reader for an empty text, before the parser is reached.
class EmptyTextError : public Error {
  public:
    EmptyTextError() : Error("cannot read JSON from an empty text") {}
};

// Raised by the serialiser: a non-finite number while allow_nan is false, a string that is not
// valid UTF-8, a binary or discarded value.
class SerializeError : public Error {
  public:
    using Error::Error;
};

// ---------------------------------------------------------------------------------------------
// Reader

// Options handed unchanged to nlohmann's parse operation.
struct ParseOptions {
    json::parser_callback_t callback = nullptr;  // called for every parse event, may drop values
    bool allow_exceptions = true;                // false: a bad text gives a discarded value
    bool ignore_comments = false;                // comments are already gone; kept for completeness
};

// A text source: `read()` without a length gives all the remaining text.
template <class T>
concept SupportsRead = requires(T& source) {
    { source.read() } -> std::convertible_to<std::string>;
};

// The value of the text `s`. Throws EmptyTextError for an empty text, ParseError when the
// cleaned text is not JSON and NumberOutOfRangeError for a number beyond a double's range.
json loads(std::string_view s, const ParseOptions& options = {});

// Reads `fp` once, whole, and proceeds as `loads`.
template <SupportsRead Source>
json load(Source& fp, const ParseOptions& options = {}) {
    const std::string text = fp.read();
    return loads(text, options);
}
json load(std::istream& fp, const ParseOptions& options = {});

// First pass: the text without "//" and "/* */" comments. A line feed is appended first when the
// text does not end in one. Throws EmptyTextError for an empty text.
std::string _remove_c_comment(std::string_view text);

// Second pass: the text without the comma (and white space) before a closing bracket.
std::string _remove_trailing_comma(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Comment annotations

struct Comments;

// A key of a comments mapping: a member name as the value holds it, or a 0-based array position.
// A text never matches a position, nor a position a text.
using CommentKey = std::variant<std::string, std::int64_t>;

// An ordered mapping from keys to Comments. Setting an existing key replaces its value in place.
class CommentsDict {
  public:
    using Item = std::pair<CommentKey, Comments>;

    CommentsDict();
    CommentsDict(std::initializer_list<Item> items);
    CommentsDict(const CommentsDict&);
    CommentsDict(CommentsDict&&) noexcept;
    CommentsDict& operator=(const CommentsDict&);
    CommentsDict& operator=(CommentsDict&&) noexcept;
    ~CommentsDict();

    void set(CommentKey key, Comments value);
    const Comments* find(const CommentKey& key) const;
    Comments* find(const CommentKey& key);
    // Removes the entry and gives a pointer to its value, which stays valid as long as this
    // mapping lives and is not assigned to; nullptr when there is no such entry.
    Comments* take(const CommentKey& key);

    std::size_t size() const { return live_; }
    bool empty() const { return live_ == 0; }
    // Visits the entries in order.
    void for_each(const std::function<void(const CommentKey&, const Comments&)>& visit) const;

    friend bool operator==(const CommentsDict& a, const CommentsDict& b);

  private:
    std::vector<Item> items_;
    std::vector<bool> removed_;
    std::unordered_map<CommentKey, std::size_t> index_;  // key -> position in items_
    std::size_t live_ = 0;
};

// What can be attached to one place of a value: a text (the comment of this place), a mapping
// (comments for the members or elements below it) or both (head text and mapping).
struct Comments {
    using Pair = std::pair<std::string, CommentsDict>;
    std::variant<std::string, CommentsDict, Pair> value;

    Comments(std::string text) : value(std::move(text)) {}
    Comments(const char* text) : value(std::string(text)) {}
    Comments(CommentsDict mapping) : value(std::move(mapping)) {}
    Comments(std::string head, CommentsDict mapping)
        : value(Pair(std::move(head), std::move(mapping))) {}

    friend bool operator==(const Comments& a, const Comments& b) { return a.value == b.value; }
};

// A channel for non-fatal reports. An empty handler drops them.
using WarningHandler = std::function<void(const std::string& message)>;

// ---------------------------------------------------------------------------------------------
// Serialiser

// The indent unit: a number of spaces or a text. Zero (or less) and the empty text break lines
// without indenting.
class Indent {
  public:
    Indent(int spaces)
        : unit_(spaces > 0 ? std::string(static_cast<std::size_t>(spaces), ' ') : "") {}
    Indent(std::string text) : unit_(std::move(text)) {}
    Indent(const char* text) : unit_(text) {}
    const std::string& unit() const { return unit_; }

  private:
    std::string unit_;
};

struct SerializeOptions {
    std::optional<Indent> indent;  // absent: everything on one line
    // (item separator, key separator); absent: "," and ": " with indent, ", " and ": " without.
    std::optional<std::pair<std::string, std::string>> separators;
    bool ensure_ascii = true;  // every non-ASCII character as \uXXXX (surrogate pairs above U+FFFF)
    bool allow_nan = true;     // NaN, Infinity, -Infinity; false: a SerializeError
    bool sort_keys = false;    // members in the order of their keys
};

class Serializer {
  public:
    explicit Serializer(SerializeOptions options = {});
    std::string encode(const json& value) const;
    // Appends the text of `value` to `out`.
    void encode(const json& value, std::string& out) const;

  private:
    SerializeOptions options_;
    std::string item_separator_;
    std::string key_separator_;
};

// ---------------------------------------------------------------------------------------------
// Writer

struct DumpOptions : SerializeOptions {
    bool trailing_comma = false;       // a comma after the last member or element of containers
    std::optional<Comments> comments;  // annotations; need `indent`
    WarningHandler warn;               // where warnings go; empty: dropped
};

// A text sink: `write(text)` accepts text.
template <class T>
concept SupportsWrite = requires(T& sink, const std::string& text) {
    sink.write(text);
};

// The text of `obj`. Serialiser errors reach the caller; the annotation may throw Error.
std::string dumps(const json& obj, const DumpOptions& options = {});

// Writes dumps(obj, options) to `fp` with one write; nothing is written when dumps fails.
template <SupportsWrite Sink>
void dump(const json& obj, Sink& fp, const DumpOptions& options = {}) {
    const std::string text = dumps(obj, options);
    fp.write(text);
}
void dump(const json& obj, std::ostream& fp, const DumpOptions& options = {});

// A comma after every value that is followed, after optional white space, by "]" or "}".
std::string _add_trailing_comma(std::string_view text);

// The indented serialiser text `data` annotated with `comments`. Throws Error when the text's
// containers do not each open and close as the serialiser lays them out.
std::string _add_comments(std::string_view data, const Comments& comments,
                          const WarningHandler& warn = {});

// A block of "// " lines, each indented by `indent` spaces; empty lines stay empty.
std::string _make_comment(std::string_view text, std::size_t indent = 0);

// Takes the entry for `key` out of `comments` and gives (comment text, mapping) by its form.
std::pair<std::optional<std::string>, std::optional<CommentsDict>> _get_comments(
    CommentsDict* comments, const CommentKey& key);

// Reports every entry left in `comments` as "Unused comment with key: {path}{key}", where the
// path is `member_keys` joined with "." and followed by ".".
void _warn_unused(const CommentsDict* comments, const std::vector<CommentKey>& member_keys,
                  const WarningHandler& warn);

}  // namespace commented_json

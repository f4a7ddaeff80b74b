// JSON with comments: "//" line comments, "/* ... */" block comments and trailing commas.
//
// Reading removes the comments, then the trailing commas, and parses the cleaned text. Writing
// serialises a value with our own serialiser (the layout and options of a classic indenting
// JSON encoder), and can then add trailing commas and "//" comment annotations. `edit` changes
// one value of a text and keeps every other byte (comments, layout) as it was.
//
// Every failure of the codec is a commented_json::Error (see below).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "commented_json/ordered_object.hpp"

namespace commented_json {

// The codec's version text (the CMake package takes its version from this line).
inline constexpr std::string_view VERSION = "1.2.10";

// The value type: nlohmann's basic_json whose objects keep their members in the order read (and
// are written in that order) and find a key in constant time. Same API as nlohmann::ordered_json.
// A key read twice keeps the first position and takes the last value.
using json = nlohmann::basic_json<OrderedObject>;

// ---------------------------------------------------------------------------------------------
// Errors

// The base of every failure that the codec raises: reading (including the parser's errors),
// writing, annotating and editing. Catch this one type to catch them all.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A text that is not JSON once comments and trailing commas are gone. The message names the
// line and column in the cleaned text, as nlohmann's parser words it; `byte` is the position
// (from 1) in the cleaned text, `id` nlohmann's error number.
class ParseError : public Error {
  public:
    ParseError(int error_id, std::size_t error_byte, const std::string& message)
        : Error(message), id(error_id), byte(error_byte) {}
    int id;
    std::size_t byte;
};

// A number that the value type cannot hold: beyond a double ("1e999"), or an integer beyond 64
// bits, which is never turned into a floating-point number. The message names the number.
class NumberOutOfRangeError : public Error {
  public:
    using Error::Error;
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

// Raised by edit: a path that does not lead where it must, or a text that does not read.
class EditError : public Error {
  public:
    using Error::Error;
};

// ---------------------------------------------------------------------------------------------
// Reader

// Options handed to the parser.
struct ParseOptions {
    json::parser_callback_t callback = nullptr;  // called for every parse event, may drop values
    bool allow_exceptions = true;                // false: a bad text gives a discarded value
};

// A text source: `read()` without a length gives all the remaining text.
template <class T>
concept SupportsRead = requires(T& source) {
    { source.read() } -> std::convertible_to<std::string>;
};

// The value of the text `s`. Throws EmptyTextError for an empty text, ParseError when the
// cleaned text is not JSON and NumberOutOfRangeError for a number the value cannot hold.
json loads(std::string_view s, const ParseOptions& options = {});

// Reads `fp` once, whole, and proceeds as `loads`.
template <SupportsRead Source>
json load(Source& fp, const ParseOptions& options = {}) {
    const std::string text = fp.read();
    return loads(text, options);
}
json load(std::istream& fp, const ParseOptions& options = {});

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
    class const_iterator;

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

    // The entries in order (those taken out are passed over).
    const_iterator begin() const;
    const_iterator end() const;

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

class CommentsDict::const_iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    using pointer = const Item*;
    using reference = const Item&;

    const_iterator() = default;
    reference operator*() const { return owner_->items_[at_]; }
    pointer operator->() const { return &owner_->items_[at_]; }
    const_iterator& operator++() {
        ++at_;
        skip_removed();
        return *this;
    }
    const_iterator operator++(int) {
        const_iterator before = *this;
        ++*this;
        return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
        return a.at_ == b.at_;
    }

  private:
    friend class CommentsDict;
    const_iterator(const CommentsDict* owner, std::size_t at) : owner_(owner), at_(at) {
        skip_removed();
    }
    void skip_removed() {
        while (at_ < owner_->items_.size() && owner_->removed_[at_]) {
            ++at_;
        }
    }
    const CommentsDict* owner_ = nullptr;
    std::size_t at_ = 0;
};

inline CommentsDict::const_iterator CommentsDict::begin() const {
    return const_iterator(this, 0);
}
inline CommentsDict::const_iterator CommentsDict::end() const {
    return const_iterator(this, items_.size());
}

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

// The serialiser's options (the first five of DumpOptions).
struct SerializeOptions {
    std::optional<Indent> indent{};  // absent: everything on one line
    // (item separator, key separator); absent: "," and ": " with indent, ", " and ": " without.
    std::optional<std::pair<std::string, std::string>> separators{};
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

// All options of dumps and dump, flat, so that designated initialisers work:
//   dumps(value, {.indent = 4, .trailing_comma = true})
// (every member has a default initialiser, so leaving members out draws no warning)
struct DumpOptions {
    std::optional<Indent> indent{};  // absent: everything on one line
    // (item separator, key separator); absent: "," and ": " with indent, ", " and ": " without.
    std::optional<std::pair<std::string, std::string>> separators{};
    bool ensure_ascii = true;            // every non-ASCII character as \uXXXX
    bool allow_nan = true;               // NaN, Infinity, -Infinity; false: a SerializeError
    bool sort_keys = false;              // members in the order of their keys
    bool trailing_comma = false;         // a comma after the last member or element of containers
    std::optional<Comments> comments{};  // annotations; need `indent`
    WarningHandler warn{};               // where warnings go; empty: dropped

    // The serialiser's part of these options.
    SerializeOptions serialize_options() const {
        return {indent, separators, ensure_ascii, allow_nan, sort_keys};
    }
};

// A text sink: `write(text)` accepts text.
template <class T>
concept SupportsWrite = requires(T& sink, const std::string& text) {
    sink.write(text);
};

// The text of `obj`. Throws SerializeError for a value that cannot be written, and Error when
// the comment annotation fails.
std::string dumps(const json& obj, const DumpOptions& options = {});

// Writes dumps(obj, options) to `fp` with one write; nothing is written when dumps fails.
template <SupportsWrite Sink>
void dump(const json& obj, Sink& fp, const DumpOptions& options = {}) {
    const std::string text = dumps(obj, options);
    fp.write(text);
}
void dump(const json& obj, std::ostream& fp, const DumpOptions& options = {});

// ---------------------------------------------------------------------------------------------
// Editing a text in place

// One step of a path: a member name or an array position.
using PathStep = std::variant<std::string, std::size_t>;
using Path = std::vector<PathStep>;

// The text `text` (JSON with comments) with the value at `path` replaced by `value`, or, when
// the last step names a member that the object does not have, that member appended at the end
// of its object; with std::nullopt the member or element is removed. Every byte outside the
// changed span stays as it was: comments, blank lines, indentation, trailing commas, member
// order. A new value is written in the layout of its neighbours (their indentation; one line
// when its container is on one line). The text is read once.
// Throws EditError (naming the path) when the path does not lead to a container, or when the
// text does not read; the text given back is then never a half-changed one.
std::string edit(std::string_view text, const Path& path, const std::optional<json>& value);

}  // namespace commented_json

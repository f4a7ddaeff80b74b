// Writing JSON with comments: serialise, optionally add trailing commas, optionally annotate
// with "//" comment blocks above chosen members and elements.
#include <array>
#include <ostream>
#include <tuple>

#include "annotation.hpp"
#include "commented_json/commented_json.hpp"
#include "scan.hpp"

namespace commented_json {

// ---------------------------------------------------------------------------------------------
// CommentsDict

CommentsDict::CommentsDict() = default;
CommentsDict::CommentsDict(const CommentsDict&) = default;
CommentsDict::CommentsDict(CommentsDict&&) noexcept = default;
CommentsDict& CommentsDict::operator=(const CommentsDict&) = default;
CommentsDict& CommentsDict::operator=(CommentsDict&&) noexcept = default;
CommentsDict::~CommentsDict() = default;

CommentsDict::CommentsDict(std::initializer_list<Item> items) {
    for (const auto& item : items) {
        set(item.first, item.second);
    }
}

void CommentsDict::set(CommentKey key, Comments value) {
    if (Comments* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    index_.emplace(key, items_.size());
    items_.emplace_back(std::move(key), std::move(value));
    removed_.push_back(false);
    ++live_;
}

const Comments* CommentsDict::find(const CommentKey& key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
}

Comments* CommentsDict::find(const CommentKey& key) {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
}

Comments* CommentsDict::take(const CommentKey& key) {
    const auto it = index_.find(key);
    if (it == index_.end()) {
        return nullptr;
    }
    const std::size_t at = it->second;
    index_.erase(it);
    removed_[at] = true;
    --live_;
    return &items_[at].second;
}

void CommentsDict::for_each(
    const std::function<void(const CommentKey&, const Comments&)>& visit) const {
    for (std::size_t k = 0; k < items_.size(); ++k) {
        if (!removed_[k]) {
            visit(items_[k].first, items_[k].second);
        }
    }
}

bool operator==(const CommentsDict& a, const CommentsDict& b) {
    if (a.live_ != b.live_) {
        return false;
    }
    std::size_t i = 0;
    std::size_t j = 0;
    while (true) {
        while (i < a.items_.size() && a.removed_[i]) {
            ++i;
        }
        while (j < b.items_.size() && b.removed_[j]) {
            ++j;
        }
        if (i == a.items_.size() || j == b.items_.size()) {
            return i == a.items_.size() && j == b.items_.size();
        }
        if (!(a.items_[i] == b.items_[j])) {
            return false;
        }
        ++i;
        ++j;
    }
}

namespace {

constexpr const char* ADD_COMMENTS_ERROR = "Error when adding comments to JSON";
constexpr const char* NON_INDENTED_WARNING = "Can't add comments to non-indented JSON";

// The comment text and the mapping that one Comments value holds, by its form.
std::pair<const std::string*, CommentsDict*> split(Comments& comments) {
    if (auto* text = std::get_if<std::string>(&comments.value)) {
        return {text, nullptr};
    }
    if (auto* mapping = std::get_if<CommentsDict>(&comments.value)) {
        return {nullptr, mapping};
    }
    auto& pair = std::get<Comments::Pair>(comments.value);
    return {&pair.first, &pair.second};
}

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

// Four hex digits at raw[i], or -1.
long hex4(std::string_view raw, std::size_t i) {
    if (i + 4 > raw.size()) {
        return -1;
    }
    long v = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
        const char c = raw[k];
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

// The text that a JSON string token stands for (quotes dropped, escapes resolved). An escape
// that is not valid JSON is kept as written; a lone surrogate becomes U+FFFD.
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

// ---------------------------------------------------------------------------------------------
// The annotation walk

enum class Kind { String, Word, Punct, Comma, LineBreak, End, CommentBlock };

// K: absent, an array position, or a member name kept as its string token until it is needed.
// Bytes in a value word: `plain` ones continue it, `ends` ones end it; the others (lead bytes
// that may start a multi-byte white-space character, other non-ASCII bytes) need a closer look.
struct WordBytes {
    std::array<bool, 256> plain{};
    std::array<bool, 256> ends{};
    constexpr WordBytes() {
        for (unsigned b = 0; b < 0x80; ++b) {
            const bool end = b == '\n' || b == ',' || b == '{' || b == '}' || b == '[' ||
                             b == ']' || b == ':' || b == '"' || b == ' ' ||
                             (b >= 0x09 && b <= 0x0D);
            ends[b] = end;
            plain[b] = !end;
        }
    }
};
constexpr WordBytes WORD_BYTES;

// P and K are kept small: the walk saves them for every member and container.
constexpr std::int64_t NO_POSITION = -1;

struct Key {
    std::int64_t position = NO_POSITION;  // an array position, or NO_POSITION for a name
    const char* token = nullptr;          // the member name's string token (nullptr: absent)
    std::uint32_t token_size = 0;

    CommentKey to_comment_key() const {
        if (position != NO_POSITION) {
            return position;
        }
        return decode_string_token(std::string_view(token, token_size));
    }
};

struct Entry {
    CommentsDict* mapping;
    std::int64_t position;  // NO_POSITION: absent
    Key key;
    bool member;
};

class Annotator {
  public:
    Annotator(std::string_view data, const WarningHandler& warn) : data_(data), warn_(warn) {}

    std::string run(Comments& comments) {
        // The header and the top mapping: the entry 0 of a one-entry mapping holding the copy.
        const auto [header, top] = split(comments);
        mapping_ = top;
        std::string out;
        out.reserve(data_.size() + data_.size() / 8 + 64);
        if (header && !header->empty()) {
            out = _make_comment(*header, 0);
            out.push_back('\n');
        }
        out_ = &out;
        tokenize();
        if (!stack_.empty()) {
            throw Error(ADD_COMMENTS_ERROR);
        }
        return out;
    }

  private:
    void tokenize() {
        const std::size_t n = data_.size();
        detail::StringLiteralFinder literals(data_);
        std::size_t i = 0;
        while (i < n) {
            const char c = data_[i];
            if (c == ' ') {  // one column per character
                std::size_t j = i + 1;
                while (j < n && data_[j] == ' ') {
                    ++j;
                }
                gap_ += j - i;
                i = j;
                continue;
            }
            switch (c) {
                case '\n':
                    token(Kind::LineBreak, data_.substr(i, 1));
                    ++i;
                    line_start_ = i;
                    indent_rewrite_ = false;
                    continue;
                case ',':
                    token(Kind::Comma, data_.substr(i, 1));
                    ++i;
                    continue;
                case '{':
                case '}':
                case '[':
                case ']':
                case ':':
                    token(Kind::Punct, data_.substr(i, 1));
                    ++i;
                    continue;
                case '"': {
                    const std::size_t end = literals.end_of(i);
                    if (end == detail::npos) {
                        throw Error(ADD_COMMENTS_ERROR);
                    }
                    token(Kind::String, data_.substr(i, end - i));
                    i = end;
                    continue;
                }
                default:
                    break;
            }
            if (const std::size_t len = detail::white_space_at(data_, i)) {
                // White space other than a space is written as one space.
                ++gap_;
                if (at_line_start()) {
                    indent_rewrite_ = true;  // the indentation is written at the first token
                } else {
                    flush(i);
                    out_->push_back(' ');
                    copied_ = i + len;
                }
                i += len;
                continue;
            }
            // A value word: a number, a literal name, or any other run of characters.
            const std::size_t start = i;
            while (i < n) {
                const auto d = static_cast<unsigned char>(data_[i]);
                if (WORD_BYTES.plain[d]) {
                    ++i;
                    continue;
                }
                if (WORD_BYTES.ends[d] || detail::white_space_at(data_, i)) {
                    break;
                }
                i += detail::char_length(data_, i);
            }
            token(Kind::Word, data_.substr(start, i - start));
        }
        token(Kind::End, data_.substr(n));
        flush(n);
    }

    bool at_line_start() const { return empty_ || last_ == Kind::LineBreak; }

    // Writes the text not yet written, up to `end`.
    void flush(std::size_t end) {
        out_->append(data_.data() + copied_, end - copied_);
        copied_ = end;
    }

    void token(Kind kind, std::string_view text) {
        // 1. Member start: a string, or anything but "]" inside an array, first on its line.
        //    (Inside an array nothing is open before the first token, so a first token that
        //    qualifies is a string: the whole value is one string.)
        if (at_line_start() &&
            (kind == Kind::String ||
             (position_ != NO_POSITION && !(kind == Kind::Punct && text[0] == ']')))) {
            if (empty_) {
                throw Error("Can't add comments to a JSON text that is one string");
            }
            member_start(text);
        }
        // 2. Containers and items.
        if (kind == Kind::Comma) {
            pop_and_report();
            if (position_ != NO_POSITION) {
                ++position_;
            }
        } else if (kind == Kind::Punct) {
            switch (text[0]) {
                case '[':
                    stack_.push_back({mapping_, position_, key_, false});
                    position_ = 0;
                    break;
                case '{':
                    stack_.push_back({mapping_, position_, key_, false});
                    position_ = NO_POSITION;
                    break;
                case ']':
                case '}':
                    pop_and_report();
                    if (last_ == Kind::LineBreak && before_last_ != Kind::Comma) {
                        pop_and_report();
                    }
                    break;
                default:
                    break;
            }
        }
        // 3. Emit: the white space before the token as spaces, then the token.
        emit(kind, text);
    }

    void member_start(std::string_view text) {
        key_ = position_ != NO_POSITION
                   ? Key{position_, nullptr, 0}
                   : Key{NO_POSITION, text.data(), static_cast<std::uint32_t>(text.size())};
        stack_.push_back({mapping_, position_, key_, true});
        const std::string* comment = nullptr;
        CommentsDict* child = nullptr;
        if (mapping_) {
            if (Comments* entry = mapping_->take(key_.to_comment_key())) {
                std::tie(comment, child) = split(*entry);
            }
        }
        mapping_ = child;
        if (comment && !comment->empty()) {
            flush(line_start_);  // the block goes above the line, before its indentation
            out_->append(_make_comment(*comment, gap_));
            out_->push_back('\n');
            before_last_ = Kind::CommentBlock;
            last_ = Kind::LineBreak;
        }
    }

    // The text itself is copied in runs (flush); only an indentation that held white space other
    // than spaces is rewritten here, as one space per character.
    void emit(Kind kind, std::string_view text) {
        if (indent_rewrite_ && at_line_start()) {
            flush(line_start_);
            out_->append(gap_, ' ');
            copied_ = static_cast<std::size_t>(text.data() - data_.data());
            indent_rewrite_ = false;
        }
        gap_ = 0;
        before_last_ = last_;
        last_ = kind;
        empty_ = false;
    }

    void pop_and_report() {
        if (stack_.empty()) {
            throw Error(ADD_COMMENTS_ERROR);
        }
        const Entry& top = stack_.back();
        if ((top.member || stack_.size() == 1) && mapping_ && !mapping_->empty()) {
            std::vector<CommentKey> path;
            for (const Entry& entry : stack_) {
                if (entry.member) {
                    path.push_back(entry.key.to_comment_key());
                }
            }
            _warn_unused(mapping_, path, warn_);
        }
        mapping_ = top.mapping;
        position_ = top.position;
        key_ = top.key;
        stack_.pop_back();
    }

    std::string_view data_;
    const WarningHandler& warn_;
    std::string* out_ = nullptr;
    CommentsDict* mapping_ = nullptr;      // M
    std::int64_t position_ = NO_POSITION;  // P
    Key key_;                              // K
    std::vector<Entry> stack_;
    std::size_t gap_ = 0;          // white-space characters before the next token
    std::size_t copied_ = 0;       // data_ before this position is written
    std::size_t line_start_ = 0;   // where the current line begins in data_
    bool indent_rewrite_ = false;  // the current line's indentation is not all spaces
    bool empty_ = true;            // no token emitted yet
    Kind last_ = Kind::End;        // kinds of the last two emitted tokens
    Kind before_last_ = Kind::End;
};

bool is_line_boundary(std::string_view text, std::size_t i, std::size_t& len) {
    const auto b = static_cast<unsigned char>(text[i]);
    len = 1;
    switch (b) {
        case '\r':
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                len = 2;
            }
            return true;
        case '\n':
        case 0x0B:
        case 0x0C:
        case 0x1C:
        case 0x1D:
        case 0x1E:
            return true;
        default:
            break;
    }
    if (b == 0xC2 || b == 0xE2) {
        char32_t cp;
        len = detail::decode_utf8(text, i, cp);
        return cp == 0x85 || cp == 0x2028 || cp == 0x2029;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string _make_comment(std::string_view text, std::size_t indent) {
    std::string out;
    std::size_t start = 0;
    bool first = true;
    auto add_line = [&](std::string_view line) {
        if (!first) {
            out.push_back('\n');
        }
        first = false;
        if (!line.empty()) {
            out.append(indent, ' ');
            out.append("// ");
            out.append(line);
        }
    };
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len;
        if (is_line_boundary(text, i, len)) {
            add_line(text.substr(start, i - start));
            i += len;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) {
        add_line(text.substr(start));
    }
    return out;
}

std::pair<std::optional<std::string>, std::optional<CommentsDict>> _get_comments(
    CommentsDict* comments, const CommentKey& key) {
    if (!comments) {
        return {};
    }
    Comments* entry = comments->take(key);
    if (!entry) {
        return {};
    }
    const auto [text, mapping] = split(*entry);
    std::pair<std::optional<std::string>, std::optional<CommentsDict>> result;
    if (text) {
        result.first = *text;
    }
    if (mapping) {
        result.second = *mapping;
    }
    return result;
}

void _warn_unused(const CommentsDict* comments, const std::vector<CommentKey>& member_keys,
                  const WarningHandler& warn) {
    if (!comments || comments->empty() || !warn) {
        return;
    }
    auto key_text = [](const CommentKey& key) {
        if (const auto* text = std::get_if<std::string>(&key)) {
            return *text;
        }
        return std::to_string(std::get<std::int64_t>(key));
    };
    std::string full_key;
    for (const CommentKey& key : member_keys) {
        full_key += key_text(key);
        full_key.push_back('.');
    }
    comments->for_each([&](const CommentKey& key, const Comments&) {
        warn("Unused comment with key: " + full_key + key_text(key));
    });
}

std::string _add_comments(std::string_view data, const Comments& comments,
                          const WarningHandler& warn) {
    Comments copy = comments;  // entries are taken out of our own copy
    return Annotator(data, warn).run(copy);
}

// ---------------------------------------------------------------------------------------------
// Annotating while serialising

namespace detail {

CommentsDict* Annotation::begin_item(CommentsDict& mapping, CommentKey key,
                                     std::string_view indentation, std::string& out) {
    const std::string* comment = nullptr;
    CommentsDict* child = nullptr;
    if (Comments* entry = mapping.take(key)) {
        std::tie(comment, child) = split(*entry);
    }
    path_.push_back(std::move(key));
    if (comment && !comment->empty()) {
        // The block goes between the line break and the indentation (all spaces).
        out.resize(out.size() - indentation.size());
        out.append(_make_comment(*comment, indentation.size()));
        out.push_back('\n');
        out.append(indentation);
    }
    return child;
}

void Annotation::end_item(const CommentsDict* child) {
    report(child);
    path_.pop_back();
}

void Annotation::end_top(const CommentsDict* top) {
    report(top);
}

void Annotation::report(const CommentsDict* mapping) {
    if (mapping && !mapping->empty()) {
        _warn_unused(mapping, path_,
                     [this](const std::string& message) { warnings_.push_back(message); });
    }
}

}  // namespace detail

namespace {

// dumps with comments for a text that has each item on a line of its own: the serialiser writes
// the comments (and trailing commas) itself. Gives the same text and warnings as annotating the
// serialiser's text.
std::string dumps_annotating(const json& obj, const DumpOptions& options) {
    Comments copy = *options.comments;  // entries are taken out of our own copy
    const auto [header, top] = split(copy);
    std::string out;
    if (header && !header->empty()) {
        out = _make_comment(*header, 0);
        out.push_back('\n');
    }
    detail::Annotation notes;
    detail::encode_annotated(options, obj, options.trailing_comma, top, notes, out);
    if (obj.is_object() || obj.is_array()) {
        notes.end_top(top);
    }
    if (options.warn) {
        for (const std::string& warning : notes.warnings()) {
            options.warn(warning);
        }
    }
    return out;
}

}  // namespace

std::string dumps(const json& obj, const DumpOptions& options) {
    // A top-level string is left to the reference path: it serialises the string (which may
    // fail) before the annotation refuses it.
    if (options.comments && !obj.is_string() && detail::writes_items_on_own_lines(options)) {
        return dumps_annotating(obj, options);
    }
    std::string text = Serializer(options).encode(obj);
    if (options.trailing_comma) {
        text = _add_trailing_comma(text);
    }
    if (!options.comments) {
        return text;
    }
    if (!options.indent) {
        if (options.warn) {
            options.warn(NON_INDENTED_WARNING);
        }
        return text;
    }
    return _add_comments(text, *options.comments, options.warn);
}

void dump(const json& obj, std::ostream& fp, const DumpOptions& options) {
    const std::string text = dumps(obj, options);
    fp.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace commented_json

// The comment annotation as a walk over the serialiser's indented text: the reference for every
// layout (the serialiser annotates while it writes where each item has a line of its own, see
// annotation.hpp).
#include <array>
#include <tuple>

#include "commented_json/commented_json.hpp"
#include "detail.hpp"
#include "scan.hpp"

namespace commented_json {
namespace {

constexpr const char* ADD_COMMENTS_ERROR = "Error when adding comments to JSON";

using detail::split;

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
        return detail::decode_string_token(std::string_view(token, token_size));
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

}  // namespace

std::string _add_comments(std::string_view data, const Comments& comments,
                          const WarningHandler& warn) {
    Comments copy = comments;  // entries are taken out of our own copy
    return Annotator(data, warn).run(copy);
}

}  // namespace commented_json

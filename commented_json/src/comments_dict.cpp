// The comments mapping (CommentsDict) and what the two annotation paths share: a Comments
// value's parts, the comment block of a text, taking an entry out of a mapping, and the report
// of the entries that no member or element used.
#include "commented_json/commented_json.hpp"
#include "detail.hpp"
#include "scan.hpp"

namespace commented_json {

// index_ holds positions in items_, not pointers, so a memberwise copy finds its entries in its
// own items_. _add_comments counts on that when it takes entries out of a copy.
CommentsDict::CommentsDict() = default;
CommentsDict::CommentsDict(const CommentsDict&) = default;
CommentsDict::CommentsDict(CommentsDict&&) noexcept = default;
CommentsDict& CommentsDict::operator=(const CommentsDict&) = default;
CommentsDict& CommentsDict::operator=(CommentsDict&&) noexcept = default;
CommentsDict::~CommentsDict() = default;

// A key listed twice keeps its first place and gets its last value, since set() overwrites.
CommentsDict::CommentsDict(std::initializer_list<Item> items) {
    for (const auto& item : items) {
        set(item.first, item.second);
    }
}

// A live key keeps its place when its value is replaced. A key that was taken is no longer in
// index_, so setting it again appends a new entry at the end.
void CommentsDict::set(CommentKey key, Comments value) {
    if (Comments* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    // The size before the append is the new entry's position, and the key is copied here because
    // the next line moves it.
    index_.emplace(key, items_.size());
    items_.emplace_back(std::move(key), std::move(value));
    // removed_ runs parallel to items_, so both must grow together.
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

// The entry is only marked as removed: erasing it would shift the later positions that index_
// holds. It also keeps the returned pointer usable, which the annotation needs while it works
// through the child mapping.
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

// Order counts, but taken entries don't: a, b, c with b taken equals a, c.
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

namespace detail {

// The comment text and the mapping that one Comments value holds, by its form.
std::pair<const std::string*, CommentsDict*> split(Comments& comments) {
    // The pointers lead into `comments`, which must outlive them; a part that the form lacks is
    // nullptr.
    if (auto* text = std::get_if<std::string>(&comments.value)) {
        return {text, nullptr};
    }
    if (auto* mapping = std::get_if<CommentsDict>(&comments.value)) {
        return {nullptr, mapping};
    }
    auto& pair = std::get<Comments::Pair>(comments.value);
    return {&pair.first, &pair.second};
}

}  // namespace detail

namespace {

// `len` is the number of bytes to skip when the result is true; "\r\n" gives 2, so it ends one
// line, not two.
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
    // U+0085 starts with the byte C2, U+2028 and U+2029 with E2, so other lead bytes need no
    // decoding.
    if (b == 0xC2 || b == 0xE2) {
        char32_t cp;
        len = detail::decode_utf8(text, i, cp);
        return cp == 0x85 || cp == 0x2028 || cp == 0x2029;
    }
    return false;
}

}  // namespace

// With indent 2, "a\n\nb" gives "  // a", a bare empty line and "  // b". The last line gets no
// line break; callers add it.
std::string _make_comment(std::string_view text, std::size_t indent) {
    std::string out;
    std::size_t start = 0;
    bool first = true;
    auto add_line = [&](std::string_view line) {
        // A flag rather than out.empty(), because a leading empty line writes nothing yet still
        // needs its break.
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
    // Text that ends in a line break has nothing left here, so "a\n" gives one line.
    if (start < text.size()) {
        add_line(text.substr(start));
    }
    return out;
}

// Gives copies, but still uses up the entry: a second call with the same key finds nothing.
std::pair<std::optional<std::string>, std::optional<CommentsDict>> _get_comments(
    CommentsDict* comments, const CommentKey& key) {
    if (!comments) {
        return {};
    }
    Comments* entry = comments->take(key);
    if (!entry) {
        return {};
    }
    const auto [text, mapping] = detail::split(*entry);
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
    // The keys joined with "."; a "." follows only when that joined text is not empty (a path
    // of one empty member name joins to nothing).
    std::string full_key;
    for (std::size_t k = 0; k < member_keys.size(); ++k) {
        // Testing k keeps the dot after an empty first name: "" and "a" join to ".a".
        if (k > 0) {
            full_key.push_back('.');
        }
        full_key += key_text(member_keys[k]);
    }
    if (!full_key.empty()) {
        full_key.push_back('.');
    }
    // With the path "a", 0 and a leftover "b", the key reads "a.0.b". Mappings nested in a
    // leftover value aren't listed separately.
    for (const auto& [key, value] : *comments) {
        warn("Unused comment with key: " + full_key + key_text(key));
    }
}

}  // namespace commented_json

// The codec's internals: the rewriting passes and the steps of the comment annotation. Not part
// of the public header; the library's own files and the tests include this one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commented_json/commented_json.hpp"

namespace commented_json {

// First pass of the reader: the text without "//" and "/* */" comments. A line feed is appended
// first when the text does not end in one. Throws EmptyTextError for an empty text.
std::string _remove_c_comment(std::string_view text);

// Second pass of the reader: the text without the comma (and white space) before a closing
// bracket.
std::string _remove_trailing_comma(std::string_view text);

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
// path is `member_keys` joined with "." and followed by "." when that joined text is not empty.
void _warn_unused(const CommentsDict* comments, const std::vector<CommentKey>& member_keys,
                  const WarningHandler& warn);

namespace detail {

// Both passes of the reader into one buffer: the text that the parser reads.
std::string clean(std::string_view text);

// The comment text and the mapping that one Comments value holds, by its form (nullptr for
// what it does not hold).
std::pair<const std::string*, CommentsDict*> split(Comments& comments);

}  // namespace detail

}  // namespace commented_json

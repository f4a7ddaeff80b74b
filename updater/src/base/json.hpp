// The updater's JSON value and its one reader. The value is the commented-JSON codec's type,
// whose objects keep their members in the order read, write them back in that order and find a
// key in constant time.
#pragma once

#include <commented_json/commented_json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace updater {

using Json = commented_json::json;

// How deep arrays and objects may nest in a document the updater reads. Real metadata, change
// lists and interface files stay within a few levels; a deeper document counts as unreadable.
inline constexpr int JSON_NESTING_LIMIT = 512;

// A document nested deeper than JSON_NESTING_LIMIT levels.
class JsonNestingError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Whether a value counts as empty, as a condition would take it: null, false, zero, or an empty
// text, array or object.
bool json_is_empty(const Json& value);

// A value on one line as JSON text, with bytes that are not UTF-8 replaced.
std::string json_text(const Json& value);

// A value in a message: a text as it is, anything else as json_text.
std::string json_display(const Json& value);

// Reads `text` as one strict JSON document (no comments, no trailing commas). Throws
// Json::parse_error for text that is not JSON, and JsonNestingError, as soon as the limit is
// passed, for a document nested deeper than JSON_NESTING_LIMIT: callers treat both alike, as an
// unreadable document (catch std::exception). Every JSON document the updater reads goes through
// here. The reading does not recurse, and a value it gives back is at most JSON_NESTING_LIMIT
// deep, so whatever walks that value recursively (dump, a log record, a copy) stays within that
// depth too.
Json parse_json_document(std::string_view text);

// Throws JsonNestingError when the arrays and objects of `text` nest deeper than
// JSON_NESTING_LIMIT, counting only brackets outside strings (and, with `comments`, outside "//"
// and "/* */" comments). It reads nothing else of the text and does not recurse: a guard to call
// before a reader that has no limit of its own, such as the commented-JSON codec for interface
// files (check_json_nesting(text, true), then commented_json::loads(text)).
void check_json_nesting(std::string_view text, bool comments);

}  // namespace updater

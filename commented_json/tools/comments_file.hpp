// The JSON encoding of Comments used by the command-line tool's --comments FILE.
#pragma once

#include "commented_json/commented_json.hpp"

namespace commented_json::tool {

// A string is a comment text; an object is a mapping with text keys; an array whose elements
// are all [key, comments] pairs (key a string or an integer) is a mapping with those keys in
// that order; a two-element array whose first element is a string, ["head", mapping], is a head
// text with a mapping. Anything else, or a value nested deeper than 1000 levels, throws Error.
Comments comments_from_json(const json& value);

}  // namespace commented_json::tool

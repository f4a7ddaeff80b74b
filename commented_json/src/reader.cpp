// Reading JSON with comments: remove the comments, then the trailing commas, then parse.
#include <istream>
#include <iterator>

#include "commented_json/commented_json.hpp"

namespace commented_json {
namespace detail {
std::string clean(std::string_view text);
}

namespace {

// nlohmann's parser skips a UTF-8 byte-order mark at the start; a text that begins with one is
// not JSON, so it is rejected here with the parser's own error type.
bool starts_with_byte_order_mark(std::string_view text) {
    return text.substr(0, 3) == "\xEF\xBB\xBF";
}

}  // namespace

json loads(std::string_view s, const ParseOptions& options) {
    const std::string cleaned = detail::clean(s);
    if (starts_with_byte_order_mark(cleaned)) {
        if (!options.allow_exceptions) {
            return json(json::value_t::discarded);
        }
        nlohmann::detail::position_t at;
        at.chars_read_total = 1;
        at.chars_read_current_line = 1;
        throw ParseError::create(
            101, at, "syntax error while parsing value - unexpected byte-order mark", nullptr);
    }
    return json::parse(cleaned, options.callback, options.allow_exceptions,
                       options.ignore_comments);
}

json load(std::istream& fp, const ParseOptions& options) {
    const std::string text{std::istreambuf_iterator<char>(fp), std::istreambuf_iterator<char>()};
    if (fp.bad()) {
        throw Error("cannot read the JSON text");
    }
    return loads(text, options);
}

}  // namespace commented_json

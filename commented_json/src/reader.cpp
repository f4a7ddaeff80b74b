// Reading JSON with comments: remove the comments, then the trailing commas, then parse.
#include <istream>
#include <iterator>

#include "commented_json/commented_json.hpp"

namespace commented_json {
namespace detail {
std::string clean(std::string_view text);
}

json loads(std::string_view s, const ParseOptions& options) {
    const std::string cleaned = detail::clean(s);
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

// Reading JSON with comments: remove the comments, then the trailing commas, then parse.
#include <istream>
#include <iterator>

#include "commented_json/commented_json.hpp"
#include "detail.hpp"

namespace commented_json {
namespace {

// nlohmann's parser skips a UTF-8 byte-order mark at the start; a text that begins with one is
// not JSON, so it is rejected here with the parser's own wording.
bool starts_with_byte_order_mark(std::string_view text) {
    return text.substr(0, 3) == "\xEF\xBB\xBF";
}

// Whether a number token that the parser took for a floating-point number is written as an
// integer: the lexer does so with integers beyond 64 bits.
bool is_integer_token(const std::string& token) {
    return token.find_first_of(".eE") == std::string::npos;
}

// nlohmann's DOM builders, except that an integer beyond 64 bits is an error (it would become
// an inexact floating-point number and be written back with other digits).
template <class Builder>
class ExactNumbers : public Builder {
  public:
    using Builder::Builder;

    bool number_float(json::number_float_t value, const std::string& token) {
        if (is_integer_token(token)) {
            return Builder::parse_error(
                0, token,
                json::out_of_range::create(
                    406, "number overflow parsing '" + token + "': an integer beyond 64 bits",
                    nullptr));
        }
        return Builder::number_float(value, token);
    }
};

template <class Handler>
json parse_with(const std::string& text, Handler& handler, json& result) {
    const bool ok = json::sax_parse(text, &handler, json::input_format_t::json, true, false);
    if (!ok || handler.is_errored()) {
        return json(json::value_t::discarded);
    }
    return std::move(result);
}

json parse_clean_text(const std::string& text, const ParseOptions& options) {
    json result;
    if (options.callback) {
        ExactNumbers<nlohmann::detail::json_sax_dom_callback_parser<json>> handler(
            result, options.callback, options.allow_exceptions);
        json value = parse_with(text, handler, result);
        // A top-level value dropped by the callback reads as null, as with json::parse.
        return value.is_discarded() && !handler.is_errored() ? json(nullptr) : value;
    }
    ExactNumbers<nlohmann::detail::json_sax_dom_parser<json>> handler(result,
                                                                      options.allow_exceptions);
    return parse_with(text, handler, result);
}

}  // namespace

json loads(std::string_view s, const ParseOptions& options) {
    const std::string cleaned = detail::clean(s);
    try {
        if (starts_with_byte_order_mark(cleaned)) {
            if (!options.allow_exceptions) {
                return json(json::value_t::discarded);
            }
            nlohmann::detail::position_t at;
            at.chars_read_total = 1;
            at.chars_read_current_line = 1;
            throw json::parse_error::create(
                101, at, "syntax error while parsing value - unexpected byte-order mark", nullptr);
        }
        return parse_clean_text(cleaned, options);
    } catch (const json::parse_error& e) {
        throw ParseError(e.id, e.byte, e.what());
    } catch (const json::out_of_range& e) {
        throw NumberOutOfRangeError(e.what());
    }
}

json load(std::istream& fp, const ParseOptions& options) {
    const std::string text{std::istreambuf_iterator<char>(fp), std::istreambuf_iterator<char>()};
    if (fp.bad()) {
        throw Error("cannot read the JSON text");
    }
    return loads(text, options);
}

}  // namespace commented_json

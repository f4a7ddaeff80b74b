// Reading JSON with comments: remove the comments, then the trailing commas, then parse.
#include <istream>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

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

// The non-finite constants that the writer produces where allow_nan lets it (as Python's json
// module does), which nlohmann's parser does not know. Before the parse each is replaced by a
// number token that the text holds nowhere else (`marker`), in text order, and the builder puts
// the constants back as it meets that token.
struct NonFiniteConstants {
    std::string text;       // the text with each constant replaced by the marker
    std::string marker;     // empty when the text holds no constant
    std::vector<double> values;  // the constants replaced, in text order
};

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '+' || c == '.';
}

NonFiniteConstants replace_non_finite_constants(const std::string& text) {
    static constexpr std::pair<std::string_view, double> CONSTANTS[] = {
        {"-Infinity", -std::numeric_limits<double>::infinity()},
        {"Infinity", std::numeric_limits<double>::infinity()},
        {"NaN", std::numeric_limits<double>::quiet_NaN()}};
    NonFiniteConstants out;
    // A finite number token that the text does not hold: a number of the text never equals it.
    out.marker = "0.5e-3141592653";
    while (text.find(out.marker) != std::string::npos) {
        out.marker += '9';
    }
    bool in_string = false;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        if (i > 0 && is_name_char(text[i - 1])) {
            continue;
        }
        for (const auto& [name, value] : CONSTANTS) {
            const std::size_t end = i + name.size();
            if (text.compare(i, name.size(), name) == 0 &&
                (end == text.size() || !is_name_char(text[end]))) {
                out.text.append(text, copied, i - copied);
                out.text += out.marker;
                out.values.push_back(value);
                copied = end;
                i = end - 1;
                break;
            }
        }
    }
    if (out.values.empty()) {
        out.marker.clear();
        return out;
    }
    out.text.append(text, copied);
    return out;
}

// nlohmann's DOM builders, except that an integer beyond 64 bits is an error (it would become
// an inexact floating-point number and be written back with other digits), and that the marker
// of replace_non_finite_constants stands for the constant it replaced.
template <class Builder>
class ExactNumbers : public Builder {
  public:
    template <class... Args>
    explicit ExactNumbers(const NonFiniteConstants& constants, Args&&... args)
        : Builder(std::forward<Args>(args)...), constants_(constants) {}

    bool number_float(json::number_float_t value, const std::string& token) {
        if (!constants_.marker.empty() && token == constants_.marker &&
            next_constant_ < constants_.values.size()) {
            return Builder::number_float(constants_.values[next_constant_++], token);
        }
        if (is_integer_token(token)) {
            return Builder::parse_error(
                0, token,
                json::out_of_range::create(
                    406, "number overflow parsing '" + token + "': an integer beyond 64 bits",
                    nullptr));
        }
        return Builder::number_float(value, token);
    }

  private:
    const NonFiniteConstants& constants_;
    std::size_t next_constant_ = 0;
};

template <class Handler>
json parse_with(const std::string& text, Handler& handler, json& result) {
    const bool ok = json::sax_parse(text, &handler, json::input_format_t::json, true, false);
    if (!ok || handler.is_errored()) {
        return json(json::value_t::discarded);
    }
    return std::move(result);
}

json parse_clean_text(const std::string& cleaned, const ParseOptions& options) {
    const NonFiniteConstants constants = replace_non_finite_constants(cleaned);
    const std::string& text = constants.marker.empty() ? cleaned : constants.text;
    json result;
    if (options.callback) {
        ExactNumbers<nlohmann::detail::json_sax_dom_callback_parser<json>> handler(
            constants, result, options.callback, options.allow_exceptions);
        json value = parse_with(text, handler, result);
        // A top-level value dropped by the callback reads as null, as with json::parse.
        return value.is_discarded() && !handler.is_errored() ? json(nullptr) : value;
    }
    ExactNumbers<nlohmann::detail::json_sax_dom_parser<json>> handler(constants, result,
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

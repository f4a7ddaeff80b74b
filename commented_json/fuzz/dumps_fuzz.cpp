// libFuzzer target: commented_json::dumps with generated options and comments. The input chooses
// the options, a comments mapping (texts, mappings and both, keyed by names and positions) and,
// with what is left, the value: the text read by loads, or that text as a string. dumps either
// writes or fails with the codec's own error, and gives the same text and warnings (or fails as
// well) as its steps done one after the other: serialise, add the trailing commas, annotate the
// text (dumps may write the comments while it serialises). An annotated text in JSON's own
// separators reads back as the value (non-finite numbers included).
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commented_json/commented_json.hpp"
#include "detail.hpp"

namespace cj = commented_json;

namespace {

// Equality of values where a NaN equals a NaN: the writer writes one as NaN, which reads back.
bool same(const cj::json& a, const cj::json& b) {
    if (a.is_number_float() && b.is_number_float()) {
        const double x = a.get<double>();
        const double y = b.get<double>();
        return x == y || (std::isnan(x) && std::isnan(y));
    }
    if (a.is_number() && b.is_number()) {
        return a == b;  // by value: "-0" reads as a signed integer, "0" as an unsigned one
    }
    if (a.type() != b.type() || a.size() != b.size()) {
        return false;
    }
    if (a.is_object()) {
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto there = b.find(it.key());
            if (there == b.end() || !same(it.value(), *there)) {
                return false;
            }
        }
        return true;
    }
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

constexpr int MAX_COMMENT_DEPTH = 6;
constexpr std::size_t MAX_COMMENT_ENTRIES = 6;

cj::CommentKey key_from(FuzzedDataProvider& input) {
    if (input.ConsumeBool()) {
        return input.ConsumeIntegralInRange<std::int64_t>(-1, 8);
    }
    return input.ConsumeRandomLengthString(8);
}

cj::CommentsDict mapping_from(FuzzedDataProvider& input, int depth);

cj::Comments comments_from(FuzzedDataProvider& input, int depth) {
    const int form = depth >= MAX_COMMENT_DEPTH ? 0 : input.ConsumeIntegralInRange(0, 2);
    if (form == 0) {
        return cj::Comments(input.ConsumeRandomLengthString(40));
    }
    if (form == 1) {
        return cj::Comments(mapping_from(input, depth + 1));
    }
    std::string head = input.ConsumeRandomLengthString(40);
    return cj::Comments(std::move(head), mapping_from(input, depth + 1));
}

cj::CommentsDict mapping_from(FuzzedDataProvider& input, int depth) {
    cj::CommentsDict mapping;
    const std::size_t n = input.ConsumeIntegralInRange<std::size_t>(0, MAX_COMMENT_ENTRIES);
    for (std::size_t i = 0; i < n; ++i) {
        cj::CommentKey key = key_from(input);
        mapping.set(std::move(key), comments_from(input, depth));
    }
    return mapping;
}

// dumps done as its steps, one after the other: the text, with the warnings in `warnings`, or
// nothing when a step fails with the codec's own error.
std::optional<std::string> dumps_by_steps(const cj::json& value, const cj::DumpOptions& options,
                                          std::vector<std::string>& warnings) {
    const cj::WarningHandler warn = [&warnings](const std::string& m) { warnings.push_back(m); };
    try {
        std::string text = cj::Serializer(options.serialize_options()).encode(value);
        if (options.trailing_comma) {
            text = cj::_add_trailing_comma(text);
        }
        if (!options.comments) {
            return text;
        }
        if (!options.indent) {
            warn("Can't add comments to non-indented JSON");
            return text;
        }
        return cj::_add_comments(text, *options.comments, warn);
    } catch (const cj::Error&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    cj::DumpOptions options;
    bool json_indent = false;  // indented, and with JSON's own white space only
    switch (input.ConsumeIntegralInRange(0, 2)) {
        case 0:
            break;
        case 1:
            options.indent = cj::Indent(input.ConsumeIntegralInRange(-1, 8));
            json_indent = true;
            break;
        default: {
            const std::string indent = input.PickValueInArray({"\t", "  ", "ab", "", " \t"});
            options.indent = cj::Indent(indent);
            json_indent = indent != "ab";
            break;
        }
    }
    const bool json_separators = input.ConsumeBool();
    if (!json_separators) {
        options.separators = input.PickValueInArray<std::pair<std::string, std::string>>(
            {{", ", ":"}, {" ,", " : "}, {";", "="}, {",  ", "\t:"}, {"", ""}});
    }
    options.ensure_ascii = input.ConsumeBool();
    options.allow_nan = input.ConsumeBool();
    options.sort_keys = input.ConsumeBool();
    options.trailing_comma = input.ConsumeBool();
    const bool with_non_finite = input.ConsumeBool();
    if (input.ConsumeBool()) {
        options.comments = comments_from(input, 0);
    }
    std::vector<std::string> warnings;
    options.warn = [&warnings](const std::string& message) { warnings.push_back(message); };

    const std::string text = input.ConsumeRemainingBytesAsString();
    cj::json value;
    bool read = true;
    try {
        value = cj::loads(text);
    } catch (const cj::Error&) {
        value = text;  // a string that may not be valid UTF-8
        read = false;
    }
    if (with_non_finite) {
        value = cj::json::array({value, std::numeric_limits<double>::quiet_NaN(),
                                 -std::numeric_limits<double>::infinity()});
    }
    std::vector<std::string> step_warnings;
    const std::optional<std::string> by_steps = dumps_by_steps(value, options, step_warnings);
    std::string written;
    try {
        written = cj::dumps(value, options);
    } catch (const cj::Error&) {
        if (by_steps) {
            std::abort();
        }
        return 0;
    }
    if (by_steps != written || step_warnings != warnings) {
        std::abort();
    }
    if (read && json_separators && json_indent) {
        if (!same(cj::loads(written), value)) {
            std::abort();
        }
    }
    return 0;
}

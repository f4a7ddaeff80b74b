// Writing JSON with comments: serialise, optionally add trailing commas, optionally annotate
// with "//" comment blocks above chosen members and elements.
#include <ostream>

#include "annotation.hpp"
#include "commented_json/commented_json.hpp"
#include "detail.hpp"

namespace commented_json {
namespace {

constexpr const char* NON_INDENTED_WARNING = "Can't add comments to non-indented JSON";

using detail::split;

// dumps with comments for a text that has each item on a line of its own: the serialiser writes
// the comments (and trailing commas) itself. Gives the same text and warnings as annotating the
// serialiser's text.
std::string dumps_annotating(const json& obj, const DumpOptions& options) {
    Comments copy = *options.comments;  // entries are taken out of our own copy
    const auto [header, top] = split(copy);
    std::string out;
    if (header && !header->empty()) {
        out = _make_comment(*header, 0);
        out.push_back('\n');
    }
    detail::Annotation notes;
    detail::encode_annotated(options.serialize_options(), obj, options.trailing_comma, top, notes,
                             out);
    if (obj.is_object() || obj.is_array()) {
        notes.end_top(top);
    }
    if (options.warn) {
        for (const std::string& warning : notes.warnings()) {
            options.warn(warning);
        }
    }
    return out;
}

}  // namespace

std::string dumps(const json& obj, const DumpOptions& options) {
    // A top-level string is left to the reference path: it serialises the string (which may
    // fail) before the annotation refuses it.
    if (options.comments && !obj.is_string() &&
        detail::writes_items_on_own_lines(options.serialize_options())) {
        return dumps_annotating(obj, options);
    }
    std::string text = Serializer(options.serialize_options()).encode(obj);
    if (options.trailing_comma) {
        text = _add_trailing_comma(text);
    }
    if (!options.comments) {
        return text;
    }
    if (!options.indent) {
        if (options.warn) {
            options.warn(NON_INDENTED_WARNING);
        }
        return text;
    }
    return _add_comments(text, *options.comments, options.warn);
}

void dump(const json& obj, std::ostream& fp, const DumpOptions& options) {
    const std::string text = dumps(obj, options);
    fp.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace commented_json

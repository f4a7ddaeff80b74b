// libFuzzer target: the writer with comment annotations. The input is a JSON value (strict
// JSON); comments are attached to members and elements chosen by a generator seeded from the
// input, some of them to keys that do not exist. The annotated text must read back as the value,
// and equal, warnings included, what the steps of dumps give when done one after the other.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "commented_json/commented_json.hpp"
#include "detail.hpp"

using namespace commented_json;

namespace {

std::string comment_text(std::mt19937& rng) {
    static const char* const atoms[] = {"a",    "//", "/*",       "*/",   "\"",
                                        "\\",   "\n", "\r",       "\r\n", "\xE2\x80\xA8",
                                        "\x0B", " ",  "\xC3\xA9", ",",    "}"};
    std::string s;
    for (unsigned n = rng() % 5; n > 0; --n) {
        s += atoms[rng() % std::size(atoms)];
    }
    return s;
}

Comments make_comments(const json& v, std::mt19937& rng, int depth) {
    CommentsDict mapping;
    if (depth > 0 && v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (rng() % 2) {
                mapping.set(it.key(), make_comments(it.value(), rng, depth - 1));
            }
        }
    } else if (depth > 0 && v.is_array()) {
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (rng() % 2) {
                mapping.set(static_cast<std::int64_t>(i), make_comments(v[i], rng, depth - 1));
            }
        }
    }
    if (rng() % 4 == 0) {
        mapping.set(comment_text(rng), comment_text(rng));
    }
    switch (rng() % 3) {
        case 0:
            return comment_text(rng);
        case 1:
            return mapping;
        default:
            return Comments(comment_text(rng), mapping);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const json value = json::parse(text, nullptr, false);
    if (value.is_discarded() || value.is_string()) {
        return 0;
    }
    std::mt19937 rng(static_cast<unsigned>(std::hash<std::string_view>{}(text)));
    DumpOptions options;
    const unsigned choice = rng();
    static const Indent indents[] = {0, 1, 4, "\t", "  "};
    options.indent = indents[choice % std::size(indents)];
    options.trailing_comma = (choice >> 4) & 1;
    options.ensure_ascii = (choice >> 5) & 1;
    options.sort_keys = (choice >> 6) & 1;
    options.allow_nan = false;
    options.comments = make_comments(value, rng, 8);
    std::vector<std::string> warnings;
    options.warn = [&](const std::string& message) { warnings.push_back(message); };
    std::string written;
    try {
        written = dumps(value, options);
    } catch (const SerializeError&) {
        return 0;
    }
    // The same text and warnings as serialising, adding trailing commas and annotating the text
    // one step after the other (dumps may write the comments while serialising).
    std::vector<std::string> step_warnings;
    std::string serialised = Serializer(options.serialize_options()).encode(value);
    if (options.trailing_comma) {
        serialised = _add_trailing_comma(serialised);
    }
    const std::string by_steps = _add_comments(
        serialised, *options.comments, [&](const std::string& m) { step_warnings.push_back(m); });
    if (by_steps != written || step_warnings != warnings) {
        std::abort();
    }
    const json back = loads(written);
    const bool same = options.sort_keys ? nlohmann::json::parse(back.dump()) ==
                                              nlohmann::json::parse(value.dump())
                                        : back == value;
    if (!same) {
        std::abort();
    }
    return 0;
}

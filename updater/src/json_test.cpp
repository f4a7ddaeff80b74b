#include "json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace updater {
namespace {

// `depth` arrays or objects, one inside the other, around `core`.
std::string nested(std::size_t depth, bool objects, const std::string& core = "1") {
    std::string text;
    text.reserve(depth * 6 + core.size());
    for (std::size_t i = 0; i < depth; ++i) {
        text += objects ? R"({"a":)" : "[";
    }
    text += core;
    text.append(depth, objects ? '}' : ']');
    return text;
}

TEST(ParseJsonDocument, ReadsUpToTheNestingLimitAndRefusesDeeperDocumentsWithoutRecursion) {
    for (const bool objects : {false, true}) {
        SCOPED_TRACE(objects ? "objects" : "arrays");
        const Json deepest = parse_json_document(nested(JSON_NESTING_LIMIT, objects));
        // What the updater does with a value it read (a log record) walks it to the bottom.
        EXPECT_EQ(deepest.dump(), nested(JSON_NESTING_LIMIT, objects));

        for (const std::size_t depth :
             {std::size_t{JSON_NESTING_LIMIT} + 1, std::size_t{1000000}}) {
            SCOPED_TRACE(depth);
            // Built here, not stored: a million levels are 1 MB of brackets (6 MB of members).
            const std::string text = nested(depth, objects);
            try {
                parse_json_document(text);
                FAIL() << "no failure";
            } catch (const JsonNestingError& e) {
                EXPECT_EQ(std::string(e.what()), "JSON nested deeper than 512 levels");
            }
        }
    }
    // Deep on one side of a document that is shallow elsewhere, and cut short: still refused as
    // too deep (the limit is met before the end of the text is).
    EXPECT_THROW(parse_json_document(R"({"ok": 1, "deep": )" + std::string(1000000, '[')),
                 JsonNestingError);
}

TEST(ParseJsonDocument, IsStrictAndKeepsMemberOrder) {
    EXPECT_EQ(parse_json_document(R"({"z": 1, "a": [true, null], "m": "中文"})").dump(),
              R"({"z":1,"a":[true,null],"m":"中文"})");
    for (const char* text : {"", "{\"a\": 1,}", "// c\n{}", "{} {}", "[1"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parse_json_document(text), Json::parse_error);
    }
}

}  // namespace
}  // namespace updater

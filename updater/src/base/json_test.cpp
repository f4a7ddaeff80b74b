#include "base/json.hpp"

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

// The guard for readers without a limit of their own counts brackets only where a JSON reader
// would: not inside strings, and not inside comments when the text may hold them.
TEST(CheckJsonNesting, CountsOnlyTheBracketsOfTheStructure) {
    const std::string at_limit = nested(JSON_NESTING_LIMIT, false);
    const std::string past_limit = nested(JSON_NESTING_LIMIT + 1, true);
    const std::string brackets_as_text(100000, '[');
    const struct {
        std::string text;
        bool comments;
        bool too_deep;
    } cases[] = {
        {at_limit, false, false},
        {past_limit, false, true},
        {past_limit, true, true},
        {nested(1000000, false), true, true},
        {"[\"" + brackets_as_text + "\"]", false, false},
        {"[\"\\\"" + brackets_as_text + "\"]", false, false},  // an escaped quote ends nothing
        {"// " + brackets_as_text + "\n[1]", true, false},
        {"/* " + brackets_as_text + " */ [1]", true, false},
        {"/* " + brackets_as_text + " */ [1]", false, true},
        {"[1, // ]]]]\n" + nested(JSON_NESTING_LIMIT, false) + "]", true, true},
        {"[\"unterminated" + brackets_as_text, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        if (c.too_deep) {
            EXPECT_THROW(check_json_nesting(c.text, c.comments), JsonNestingError);
        } else {
            EXPECT_NO_THROW(check_json_nesting(c.text, c.comments));
        }
    }
}

TEST(ParseJsonDocument, IsStrictAndKeepsMemberOrder) {
    EXPECT_EQ(parse_json_document(R"({"z": 1, "a": [true, null], "m": "中文"})").dump(),
              R"({"z":1,"a":[true,null],"m":"中文"})");
    for (const char* text : {"", "{\"a\": 1,}", "// c\n{}", "{} {}", "[1"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parse_json_document(text), Json::parse_error);
    }
}

TEST(EmptyJson, FollowsTheTruthOfJsonValues) {
    for (const char* empty : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
        EXPECT_TRUE(json_is_empty(Json::parse(empty))) << empty;
    }
    for (const char* full : {"true", "1", "-0.5", "\" \"", "[0]", "{\"a\": null}"}) {
        EXPECT_FALSE(json_is_empty(Json::parse(full))) << full;
    }
}

}  // namespace
}  // namespace updater

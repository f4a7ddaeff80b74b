// loads and load: what a reader of commented files sees.
#include <gtest/gtest.h>

#include <sstream>

#include "commented_json/commented_json.hpp"

namespace commented_json {
namespace {

TEST(Loads, CommentsAndTrailingCommasGo) {
    const struct {
        const char* text;
        const char* value;  // strict JSON
    } cases[] = {
        {R"({"url": "http://x//y", "c": "/* not a comment */"})",
         R"({"url": "http://x//y", "c": "/* not a comment */"})"},
        {"{\"a\": \"q\\\" // still\"} // gone", R"({"a": "q\" // still"})"},
        {"[\"e\\\\\"// gone\n]", R"(["e\\"])"},
        {"{\r\n  // c\r\n  \"a\": 1 // d\r\n}", R"({"a": 1})"},
        {"[1, 2] // last line without a break", "[1, 2]"},
        {"{\n/* several\n lines */ \"a\" /* x */: /**/ 1}", R"({"a": 1})"},
        {"[1, 2,]", "[1, 2]"},
        {"{\"a\": {\"b\": [1,],},}", R"({"a": {"b": [1]}})"},
        {"[1, // c\n]", "[1]"},
        {"[1, /* c */ ]", "[1]"},
        {"[,]", "[]"},
        {"{,}", "{}"},
        {R"(["a,]", "b,}",])", R"(["a,]", "b,}"])"},
        {"[1,\xC2\xA0\xE3\x80\x80]", "[1]"},
        {R"({"z": 1, "a": 2, "m": 3})", R"({"z": 1, "a": 2, "m": 3})"},  // order kept
    };
    for (const auto& c : cases) {
        const json value = loads(c.text);
        EXPECT_EQ(value, json::parse(c.value)) << c.text;
        EXPECT_EQ(value.dump(), json::parse(c.value).dump()) << c.text;  // member order too
    }
}

TEST(Loads, Failures) {
    EXPECT_THROW(loads(""), EmptyTextError);
    const char* rejected[] = {
        "// nothing but a comment", "[1] /* unterminated", "[1,,]",
        "\xEF\xBB\xBF[1]",   // the byte-order mark stays and the parser rejects it
        "[1,\xE2\x80\x8B]",  // a zero-width space is no white space: the comma stays
    };
    for (const char* text : rejected) {
        EXPECT_THROW(loads(text), ParseError) << text;
    }
    EXPECT_THROW(loads("[1e999]"), NumberOutOfRangeError);
}

TEST(Loads, ParseErrorNamesLineAndColumnOfTheCleanedText) {
    try {
        loads("/* one\ntwo\nthree */ {\"a\" 1}");
        FAIL() << "no error";
    } catch (const ParseError& e) {
        EXPECT_NE(std::string(e.what()).find("line 1, column 7"), std::string::npos) << e.what();
        EXPECT_EQ(e.byte, 7u);
    }
}

TEST(Loads, OptionsReachTheParser) {
    ParseOptions options;
    options.callback = [](int, json::parse_event_t event, json& parsed) {
        return !(event == json::parse_event_t::key && parsed == "drop");
    };
    EXPECT_EQ(loads("{\"keep\": 1, \"drop\": 2, // c\n}", options), json::parse(R"({"keep": 1})"));

    options = {};
    options.allow_exceptions = false;
    EXPECT_TRUE(loads("[1,,]", options).is_discarded());
}

struct CountingSource {
    std::string text;
    int reads = 0;
    std::string read() {
        ++reads;
        return std::exchange(text, "");
    }
};

TEST(Load, ReadsTheSourceOnceWhole) {
    CountingSource source{"{\"a\": [1,], // c\n}"};
    EXPECT_EQ(load(source), json::parse(R"({"a": [1]})"));
    EXPECT_EQ(source.reads, 1);

    std::istringstream stream("[1, /* c */ 2,]");
    EXPECT_EQ(load(stream), json::parse("[1, 2]"));
    std::istringstream empty;
    EXPECT_THROW(load(empty), EmptyTextError);
}

TEST(Version, IsTheCodecsVersion) {
    EXPECT_EQ(VERSION, "1.2.10");
}

}  // namespace
}  // namespace commented_json

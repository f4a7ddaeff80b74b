// loads and load: what a reader of commented files sees.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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

// An integer that does not fit 64 bits would become an inexact double and be written back with
// other digits: it is an error that names the number. Integers that fit stay exact.
TEST(Loads, IntegersBeyond64BitsNeverChangeSilently) {
    for (const char* number : {"123456789012345678901234567890", "18446744073709551616",
                               "-9223372036854775809", "100000000000000000000000000000000000"}) {
        const std::string text = std::string("{\"n\": [") + number + "]}";
        try {
            loads(text);
            ADD_FAILURE() << number << " read";
        } catch (const NumberOutOfRangeError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("'") + number + "'"),
                      std::string::npos)
                << e.what();
        }
        ParseOptions quiet;
        quiet.allow_exceptions = false;
        EXPECT_TRUE(loads(text, quiet).is_discarded()) << number;
    }
    for (const char* number : {"18446744073709551615", "-9223372036854775808", "0"}) {
        EXPECT_EQ(dumps(loads(number)), number);
    }
    // A number written as a float stays one, however many digits it has.
    EXPECT_EQ(dumps(loads("1.2345678901234568e+29")), "1.2345678901234568e+29");
    EXPECT_TRUE(loads("12345678901234567890123.5").is_number_float());
    EXPECT_THROW(loads("1E400000000"), NumberOutOfRangeError);
}

// The writer writes non-finite numbers as NaN, Infinity and -Infinity (allow_nan): the reader
// reads them back, as bare words only, never inside a string or as part of another word.
TEST(Loads, ReadsTheNonFiniteConstantsThatTheWriterWrites) {
    const double inf = std::numeric_limits<double>::infinity();
    const json value = loads("[NaN, Infinity, -Infinity, // c\n {\"NaN\": Infinity,},]");
    ASSERT_EQ(value.size(), 4u);
    EXPECT_TRUE(std::isnan(value[0].get<double>()));
    EXPECT_EQ(value[1].get<double>(), inf);
    EXPECT_EQ(value[2].get<double>(), -inf);
    EXPECT_EQ(value[3]["NaN"].get<double>(), inf);
    const json written = json::array({std::nan(""), inf, -inf, 1.5, "NaN"});
    EXPECT_EQ(dumps(loads(dumps(written))), "[NaN, Infinity, -Infinity, 1.5, \"NaN\"]");
    EXPECT_EQ(loads(R"(["NaN", "-Infinity", "x NaN"])"), json::parse(R"(["NaN", "-Infinity", "x NaN"])"));
    // A number that happens to look like the placeholder of a constant stays a number.
    EXPECT_EQ(loads("[0.5e-3141592653, NaN]")[0].get<double>(), 0.0);
    for (const char* text : {"[nan]", "[NaNa]", "[-NaN]", "[Infinityx]", "[1-Infinity]", "[+Infinity]",
                             "[- Infinity]", "[inf]"}) {
        EXPECT_THROW(loads(text), ParseError) << text;
    }
}

TEST(Loads, DuplicateKeysKeepTheFirstPositionAndTheLastValue) {
    const json value = loads(R"({"b": 1, "a": 2, "b": {"x": 3}, // c
                                 "c": 4,})");
    EXPECT_EQ(value.dump(), R"({"b":{"x":3},"a":2,"c":4})");
}

// Members stay in the order read and are found by key, also in a large object.
TEST(Json, LargeObjectsKeepTheirOrder) {
    std::string text = "{";
    const int n = 20'000;
    for (int k = n; k > 0; --k) {
        text += "\"k" + std::to_string(k) + "\": " + std::to_string(k) + (k > 1 ? "," : "}");
    }
    json value = loads(text);
    ASSERT_EQ(value.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(value.begin().key(), "k20000");
    EXPECT_EQ((--value.end()).key(), "k1");
    EXPECT_EQ(value.at("k777"), 777);
    value.erase("k19999");
    value["new"] = true;
    EXPECT_EQ(std::next(value.begin()).key(), "k19998");
    EXPECT_EQ((--value.end()).key(), "new");
    EXPECT_EQ(json::parse(value.dump()), value);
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

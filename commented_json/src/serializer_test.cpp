// The serialiser: layout, numbers, strings and options.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "commented_json/commented_json.hpp"

namespace commented_json {
namespace {

// The options travel by value and move into a temporary Serializer. Left out, they mean one line,
// ", " and ": " as separators, and ASCII-only output.
std::string encode(const json& value, SerializeOptions options = {}) {
    return Serializer(std::move(options)).encode(value);
}

// Mixes filled and empty containers at several depths. Members keep their source order, so the
// default output equals this text exactly.
const json NESTED = json::parse(R"({"a": [1, {"b": null}, [], {}], "c": "x", "d": {"e": true}})");

TEST(Serializer, Layout) {
    EXPECT_EQ(encode(NESTED), R"({"a": [1, {"b": null}, [], {}], "c": "x", "d": {"e": true}})");

    SerializeOptions four;
    four.indent = 4;
    EXPECT_EQ(encode(NESTED, four),
              "{\n    \"a\": [\n        1,\n        {\n            \"b\": null\n        },\n"
              "        [],\n        {}\n    ],\n    \"c\": \"x\",\n    \"d\": {\n"
              "        \"e\": true\n    }\n}");

    SerializeOptions tab;
    tab.indent = "\t";
    EXPECT_EQ(encode(json::parse(R"({"a": [1]})"), tab), "{\n\t\"a\": [\n\t\t1\n\t]\n}");

    // All three end up as an empty unit, but the indent still has a value, so line breaks stay and
    // the item separator stays ",".
    for (const Indent& none : {Indent(0), Indent(""), Indent(-3)}) {
        SerializeOptions zero;
        zero.indent = none;
        EXPECT_EQ(encode(json::parse(R"({"a": [1, 2]})"), zero), "{\n\"a\": [\n1,\n2\n]\n}");
    }

    SerializeOptions compact;
    compact.separators = {",", ":"};
    EXPECT_EQ(encode(json::parse(R"({"a": [1, 2]})"), compact), R"({"a":[1,2]})");
    // An explicit separator replaces the default even with an indent, so its space stays before
    // the line break: "1, \n".
    SerializeOptions spaced = four;
    spaced.separators = {", ", " = "};
    EXPECT_EQ(encode(json::parse("[1, {\"k\": 2}]"), spaced),
              "[\n    1, \n    {\n        \"k\" = 2\n    }\n]");

    EXPECT_EQ(encode(json::parse("[]"), four), "[]");
    EXPECT_EQ(encode(json::parse("\"top\""), four), "\"top\"");
}

// Keys compare byte by byte as UTF-8, which gives code point order: B (0x42), a (0x61), b (0x62),
// then é (0xC3...). The nested object is sorted too, since each container gets its own sorted
// list.
TEST(Serializer, SortKeysByCodePoint) {
    SerializeOptions sorted;
    sorted.sort_keys = true;
    sorted.ensure_ascii = false;
    EXPECT_EQ(
        encode(json::parse(R"({"b": 1, "\u00e9": 2, "a": {"z": 1, "y": 2}, "B": 3})"), sorted),
        R"({"B": 3, "a": {"y": 2, "z": 1}, "b": 1, "é": 2})");
}

// The pairs around the notation limits matter most. 1e15 has decpt 16 and stays fixed, while 1e16
// has 17 and turns scientific; 0.0001 has decpt -3 and stays fixed, while 1e-05 has -4 and does
// not.
TEST(Serializer, Numbers) {
    const struct {
        json value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {-17, "-17"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {1.0, "1.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {2.5, "2.5"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {123456789.125, "123456789.125"},
        {1.5e300, "1.5e+300"},
        {-2.5e-7, "-2.5e-07"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {12345678901234567890.0, "1.2345678901234567e+19"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.value), c.text);
        // -0.0 equals 0.0 here, so its sign is checked by the text comparison alone.
        EXPECT_EQ(json::parse(encode(c.value)), c.value) << c.text;  // reads back the same
    }
}

TEST(Serializer, NonFiniteNumbers) {
    const json values = {std::nan(""), INFINITY, -INFINITY};
    EXPECT_EQ(encode(values), "[NaN, Infinity, -Infinity]");
    SerializeOptions strict;
    strict.allow_nan = false;
    EXPECT_THROW(encode(values, strict), SerializeError);
    EXPECT_EQ(encode(json::parse("[1.5]"), strict), "[1.5]");
}

TEST(Serializer, Strings) {
    // The slash is copied as is, and 0x7F is escaped in ASCII-only output alone. U+1F600 becomes a
    // pair: 0xF600 remains after subtracting 0x10000, giving d83d and de00.
    const json s = "\"\\/\b\f\n\r\t\x01\x1F\x7F \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(encode(s), R"("\"\\/\b\f\n\r\t\u0001\u001f\u007f \u00e9\u20ac\ud83d\ude00")");
    SerializeOptions raw;
    raw.ensure_ascii = false;
    EXPECT_EQ(
        encode(s, raw),
        "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7F \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"");
    SerializeOptions ascii;
    EXPECT_EQ(encode(json::object({{"\xC3\xA9", 1}})), R"({"\u00e9": 1})");

    for (const SerializeOptions& options : {ascii, raw}) {
        // Bytes from 0x80 up are decoded in both modes, so bad UTF-8 fails even where it would be
        // copied raw.
        EXPECT_THROW(encode(json("bad \xC3"), options), SerializeError);
        EXPECT_THROW(encode(json("bad \xED\xA0\x80"), options), SerializeError);  // surrogate
    }
    EXPECT_THROW(encode(json::binary({1, 2})), SerializeError);
}

}  // namespace
}  // namespace commented_json

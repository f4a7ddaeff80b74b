// dumps and dump: trailing commas, comment annotations, warnings and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "annotation.hpp"
#include "commented_json/commented_json.hpp"
#include "detail.hpp"

namespace commented_json {
namespace {

// The warnings stand in the order in which the handler received them.
struct Written {
    std::string text;
    std::vector<std::string> warnings;
};

// Takes the options by value because it replaces their warning handler with its own. The handler
// refers to the local result, so it must not be called after dumps returns.
Written write(const json& value, DumpOptions options) {
    Written result;
    options.warn = [&](const std::string& message) { result.warnings.push_back(message); };
    result.text = dumps(value, options);
    return result;
}

// With comments left as nullopt the annotation stage is skipped altogether, which differs from
// passing empty comments: those still make a top-level string fail.
DumpOptions indented(Indent indent, std::optional<Comments> comments = std::nullopt,
                     bool trailing_comma = false) {
    DumpOptions options;
    options.indent = std::move(indent);
    options.comments = std::move(comments);
    options.trailing_comma = trailing_comma;
    return options;
}

using Strings = std::vector<std::string>;

// Without comments the commas come from _add_trailing_comma working on the finished text. Empty
// containers and scalars must come through unchanged.
TEST(TrailingComma, EveryNonEmptyContainerGetsOne) {
    DumpOptions options = indented(2, std::nullopt, true);
    EXPECT_EQ(dumps(json::parse(R"({"a": [1, [], {"s": "x"}], "b": {}, "c": "end"})"), options),
              "{\n  \"a\": [\n    1,\n    [],\n    {\n      \"s\": \"x\",\n    },\n  ],\n"
              "  \"b\": {},\n  \"c\": \"end\",\n}");

    // The same rule on one line, where the comma goes directly before the closing bracket. The
    // last case holds a bracket inside a string, which must not be taken for the end of a
    // container.
    DumpOptions flat;
    flat.trailing_comma = true;
    const struct {
        const char* value;
        const char* text;
    } cases[] = {
        {"[1, 2]", "[1, 2,]"},
        {R"({"a": ["x"]})", R"({"a": ["x",],})"},
        {"[]", "[]"},
        {"{}", "{}"},
        {"7", "7"},
        {R"("s]")", R"("s]")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dumps(json::parse(c.value), flat), c.text) << c.value;
    }
}

// Array elements are looked up by integer position and object members by text, so position 1 and
// the text "1" are two separate keys. An entry that is just a mapping, like the one for "a", puts
// no block above its own member. The empty line in the header stays empty, without slashes.
TEST(Comments, HeaderAndMemberBlocks) {
    const json value = json::parse(R"({"a": {"b": 1, "c": 2}, "list": [10, 20, 30]})");
    const Comments comments(
        "Title\n\nmore",
        CommentsDict{
            {"a", CommentsDict{{"c", "one\ntwo\nthree"}}},
            {"list", CommentsDict{{std::int64_t{1}, "second"}, {"1", "a text key"}}},
        });
    const Written out = write(value, indented(4, comments));
    EXPECT_EQ(out.text,
              "// Title\n"
              "\n"
              "// more\n"
              "{\n"
              "    \"a\": {\n"
              "        \"b\": 1,\n"
              "        // one\n"
              "        // two\n"
              "        // three\n"
              "        \"c\": 2\n"
              "    },\n"
              "    \"list\": [\n"
              "        10,\n"
              "        // second\n"
              "        20,\n"
              "        30\n"
              "    ]\n"
              "}");
    // The position key was used for element 1; the text key matches nothing in an array and is
    // left over.
    EXPECT_EQ(out.warnings, Strings{"Unused comment with key: list.1"});
}

// A header adds its block and one line break, and must leave the rest byte for byte as it is
// without comments.
TEST(Comments, HeaderAloneAboveTheUnchangedText) {
    const json value = json::parse(R"({"a": [1]})");
    const Written out = write(value, indented(2, Comments("top")));
    EXPECT_EQ(out.text, "// top\n" + dumps(value, indented(2)));
    EXPECT_TRUE(out.warnings.empty());
}

TEST(Comments, NonAsciiNamesAreLookedUpAsTheValueHoldsThem) {
    DumpOptions options = indented(2, CommentsDict{{"\xC3\xA9t\xC3\xA9", "summer"}});
    // The test depends on this default: with escaping on, the written name differs from the name
    // in the mapping, so a lookup by the written form would miss the comment.
    ASSERT_TRUE(options.ensure_ascii);
    const Written out = write(json::parse("{\"\xC3\xA9t\xC3\xA9\": 1}"), options);
    EXPECT_EQ(out.text, "{\n  // summer\n  \"\\u00e9t\\u00e9\": 1\n}");
    EXPECT_TRUE(out.warnings.empty());
}

// The order of the warnings is part of the contract. A nested mapping is reported as soon as its
// item has been written, the top mapping last, so a.b.zz and x.3 come before top. A mapping given
// for a scalar member, such as n, is reported in full, and so is the top mapping of an empty
// object. A top-level scalar reports nothing.
TEST(Comments, UnusedEntriesAreReportedOnceWithTheirKeyPath) {
    const struct {
        const char* value;
        Comments comments;
        Strings warnings;
    } cases[] = {
        {R"({"a": {"b": {"c": 1}}, "x": [5]})",
         CommentsDict{{"a", CommentsDict{{"b", CommentsDict{{"zz", "?"}}}}},
                      {"x", CommentsDict{{std::int64_t{3}, "?"}}},
                      {"top", "?"}},
         {"Unused comment with key: a.b.zz", "Unused comment with key: x.3",
          "Unused comment with key: top"}},
        {R"({"n": 5})",
         CommentsDict{{"n", CommentsDict{{"p", "x"}, {std::int64_t{3}, "y"}}}},
         {"Unused comment with key: n.p", "Unused comment with key: n.3"}},
        {"{}",
         CommentsDict{{"a", "x"}, {std::int64_t{0}, "y"}},
         {"Unused comment with key: a", "Unused comment with key: 0"}},
        {"[[1, 2]]",
         CommentsDict{{std::int64_t{0}, CommentsDict{{std::int64_t{2}, "z"}}}},
         {"Unused comment with key: 0.2"}},
        {"5", Comments("head", CommentsDict{{"a", "x"}}), {}},  // neither used nor reported
        // The path is the member keys joined with "."; the "." before the entry's own key
        // stands only when that joined text is not empty, so empty member names count as such.
        // "" at the top: the joined text is empty.
        {R"({"": {"a": 1}})",
         CommentsDict{{"", CommentsDict{{"zz", "x"}}}},
         {"Unused comment with key: zz"}},
        // "" then a: ".a".
        {R"({"": {"a": {"c": 1}}})",
         CommentsDict{{"", CommentsDict{{"a", CommentsDict{{"b", "x"}}}}}},
         {"Unused comment with key: .a.b"}},
        // a, "" in the middle, then b.
        {R"({"a": {"": {"b": {"c": 1}}}})",
         CommentsDict{{"a", CommentsDict{{"", CommentsDict{{"b", CommentsDict{{"zz", "x"}}}}}}}},
         {"Unused comment with key: a..b.zz"}},
        // "" at the end of the path.
        {R"({"a": {"": [1]}})",
         CommentsDict{{"a", CommentsDict{{"", CommentsDict{{"q", "x"}}}}}},
         {"Unused comment with key: a..q"}},
        // Positions: "" below element 0, and element 1 below "".
        {R"([{"": {"k": 1}}])",
         CommentsDict{{std::int64_t{0}, CommentsDict{{"", CommentsDict{{"zz", "x"}}}}}},
         {"Unused comment with key: 0..zz"}},
        {R"({"": [1, [2]]})",
         CommentsDict{{"", CommentsDict{{std::int64_t{1}, CommentsDict{{std::int64_t{5}, "x"}}}}}},
         {"Unused comment with key: .1.5"}},
        // Two empty names: the joined text is "." (not empty).
        {R"({"": {"": {"k": 1}}})",
         CommentsDict{{"", CommentsDict{{"", CommentsDict{{"zz", "x"}}}}}},
         {"Unused comment with key: ..zz"}},
    };
    for (const auto& c : cases) {
        // Both writers: annotating while serialising, and the walk over the text (a tab as the
        // indent unit leaves the serialiser's own annotation out).
        for (const Indent& indent : {Indent(2), Indent("\t")}) {
            const Written out = write(json::parse(c.value), indented(indent, c.comments));
            EXPECT_EQ(out.warnings, c.warnings) << c.value << " indent " << json(indent.unit());
        }
    }
    // A top-level number has no items to annotate but still gets the header above it.
    EXPECT_EQ(write(5, indented(2, Comments("head", {}))).text, "// head\n5");
}

// The entry for "a" carries both a block of its own and comments for its elements. The trailing
// comma is written before the line break that precedes the closing bracket, so it shifts no
// comment line.
TEST(Comments, WithTrailingCommasTheBlocksStandAtTheSamePlaces) {
    const Comments comments(
        CommentsDict{{"a", Comments("A", CommentsDict{{std::int64_t{1}, "two"}})}, {"b", "B"}});
    const Written out = write(json::parse(R"({"a": [1, 2], "b": 3})"), indented(4, comments, true));
    EXPECT_EQ(out.text,
              "{\n    // A\n    \"a\": [\n        1,\n        // two\n        2,\n    ],\n"
              "    // B\n    \"b\": 3,\n}");
    EXPECT_TRUE(out.warnings.empty());
}

// A tab is not made of spaces, so that case goes through _add_comments, and the expected text has
// one space per level where the serialiser put a tab. An indent of 0 has an empty unit and is
// annotated by the serialiser itself, with every line starting at the margin.
TEST(Comments, IndentTextAndZero) {
    const json value = json::parse(R"({"a": {"b": 1}})");
    const Comments comments(CommentsDict{{"a", Comments("A", CommentsDict{{"b", "B"}})}});
    EXPECT_EQ(write(value, indented("\t", comments)).text,
              "{\n // A\n \"a\": {\n  // B\n  \"b\": 1\n }\n}");
    EXPECT_EQ(write(value, indented(0, comments)).text, "{\n// A\n\"a\": {\n// B\n\"b\": 1\n}\n}");
}

// Without an indent, dumps returns before it would annotate. Trailing commas are still added, the
// header is dropped, and the handler gets one warning.
TEST(Comments, WithoutIndentOnlyWarn) {
    DumpOptions options;
    options.trailing_comma = true;
    options.comments = Comments("ignored");
    const Written out = write(json::parse("[1, 2]"), options);
    EXPECT_EQ(out.text, "[1, 2,]");
    EXPECT_EQ(out.warnings, Strings{"Can't add comments to non-indented JSON"});

    options.trailing_comma = false;
    // The refusal of top-level strings comes from _add_comments, which is not reached without an
    // indent, so this gives a warning and not an error.
    const Written string = write("s", options);
    EXPECT_EQ(string.text, "\"s\"");
    EXPECT_EQ(string.warnings.size(), 1u);
}

TEST(Comments, Failures) {
    // Present but empty comments are enough to make a top-level string fail. dumps sends strings
    // down the path of separate steps, where _add_comments refuses them.
    EXPECT_THROW(dumps("one string", indented(2, Comments(""))), Error);
    EXPECT_THROW(dumps("one string", indented(2, CommentsDict{})), Error);

    // Texts whose containers do not open and close as the serialiser lays them out.
    for (const char* text : {"{\n  \"a\": 1", "]", "[\n1]\n]", "[\n\"open"}) {
        // A plain EXPECT_THROW would check the type alone; here each broken text must also give
        // the same message. The cases are a container never closed, a bracket that closes nothing,
        // a bracket on the line of an element, and a string without an end.
        try {
            _add_comments(text, Comments(""));
            // ADD_FAILURE records the failure without throwing an Error, so the handler below does
            // not hide it.
            ADD_FAILURE() << "no error for " << text;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Error when adding comments to JSON") << text;
        }
    }
    // A separator without a comma makes writes_items_on_own_lines false, so this value is
    // serialised first and then fails in the walk over the text.
    DumpOptions odd = indented(2, CommentsDict{});
    odd.separators = {"", ": "};  // no item separator: the elements never end
    EXPECT_THROW(dumps(json::parse("[1, 2]"), odd), Error);
}

// Writing takes entries out of the mapping as it uses them, so dumps has to work on a copy. If it
// consumed the caller's comments, the second call would give a text without them.
TEST(Comments, TheCallersCommentsAreUnchanged) {
    const DumpOptions options =
        indented(2, CommentsDict{{"a", "A"}, {"b", CommentsDict{{std::int64_t{0}, "zero"}}}});
    const Comments before = *options.comments;
    const json value = json::parse(R"({"a": 1, "b": [true]})");
    const std::string first = dumps(value, options);
    EXPECT_EQ(*options.comments, before);
    EXPECT_EQ(dumps(value, options), first);
    // Makes sure comments were really written; otherwise two equal texts without any would satisfy
    // the checks above.
    EXPECT_NE(first.find("// zero"), std::string::npos);
}

// A line break ends a line and does not start another, so "a\n" is one line and "\n\n" is two
// empty ones. "\r\n" counts once. Empty lines get neither indent nor slashes. The literals are
// split after hex escapes because such an escape takes in every hex digit that follows: "\x0B2"
// would be read as one escape.
TEST(MakeComment, SplitsAtEveryLineBoundary) {
    const struct {
        std::string text;
        std::size_t indent;
        std::string block;
    } cases[] = {
        {"", 0, ""},
        {"\n", 0, ""},
        {"\n\n", 0, "\n"},
        {"a", 2, "  // a"},
        {"a\r\nb\rc\n", 0, "// a\n// b\n// c"},
        {"a\n\nb", 1, " // a\n\n // b"},
        {"1\x0B"
         "2\x0C"
         "3\x1C"
         "4\x1D"
         "5\x1E"
         "6\xC2\x85"
         "7\xE2\x80\xA8"
         "8\xE2\x80\xA9"
         "9",
         0, "// 1\n// 2\n// 3\n// 4\n// 5\n// 6\n// 7\n// 8\n// 9"},
        {"a\x1F"
         "b\xC2\xA0"
         "c",
         0,
         "// a\x1F"
         "b\xC2\xA0"
         "c"},  // unit separator and no-break space are no line boundaries
    };
    for (const auto& c : cases) {
        // The text is shown as JSON on failure so that control characters and line breaks can be
        // seen.
        EXPECT_EQ(_make_comment(c.text, c.indent), c.block) << json(c.text).dump();
    }
}

// The first half of the result is the text for the item itself, the second the mapping for what
// lies inside it. A plain text fills the first, a mapping the second, and a Comments with both
// fills both. Each lookup removes its entry, which is how leftovers can later be told apart as
// unused.
TEST(GetComments, TakesTheEntryOutByItsForm) {
    CommentsDict mapping{{"text", "t"},
                         {"map", CommentsDict{{"x", "y"}}},
                         {"pair", Comments("head", CommentsDict{{std::int64_t{1}, "one"}})}};
    const auto text = _get_comments(&mapping, "text");
    EXPECT_EQ(text.first, "t");
    EXPECT_FALSE(text.second);
    const auto map = _get_comments(&mapping, "map");
    EXPECT_FALSE(map.first);
    EXPECT_EQ(map.second, (CommentsDict{{"x", "y"}}));
    const auto pair = _get_comments(&mapping, "pair");
    EXPECT_EQ(pair.first, "head");
    EXPECT_EQ(pair.second, (CommentsDict{{std::int64_t{1}, "one"}}));
    EXPECT_TRUE(mapping.empty());
    // An entry already taken and a null mapping give the same answer, a pair with both halves
    // empty, so callers need not test for either first.
    EXPECT_EQ(_get_comments(&mapping, "text"), decltype(text){});  // taken only once
    EXPECT_EQ(_get_comments(nullptr, "text"), decltype(text){});
}

// The path and the entry's key are joined with ".", positions in decimal: "a", 0 and "zz" give
// a.0.zz. With an empty path the key stands alone, and a null mapping reports nothing. Reporting
// leaves the mapping as it was, so the same one serves twice.
TEST(WarnUnused, NamesTheKeyPath) {
    const CommentsDict left{{"zz", "x"}, {std::int64_t{3}, "y"}};
    Strings warnings;
    const WarningHandler collect = [&](const std::string& m) { warnings.push_back(m); };
    _warn_unused(&left, {"a", std::int64_t{0}}, collect);
    _warn_unused(&left, {}, collect);
    _warn_unused(nullptr, {"a"}, collect);
    EXPECT_EQ(warnings,
              (Strings{"Unused comment with key: a.0.zz", "Unused comment with key: a.0.3",
                       "Unused comment with key: zz", "Unused comment with key: 3"}));
}

TEST(CommentsDict, IteratesInOrderPassingOverTakenEntries) {
    CommentsDict mapping{{"b", "1"}, {std::int64_t{0}, "2"}, {"a", CommentsDict{{"x", "3"}}}};
    // Setting an existing key changes its value but not its place, so "b" still comes before "a"
    // below.
    mapping.set("b", "4");  // replaced in place
    // Iteration must step over the gap this leaves between "b" and "a".
    mapping.take(std::int64_t{0});
    std::vector<CommentKey> keys;
    for (const auto& [key, value] : mapping) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<CommentKey>{"b", "a"}));
    EXPECT_EQ(mapping.begin()->second, Comments("4"));
    EXPECT_EQ(std::distance(mapping.begin(), mapping.end()), 2);
    EXPECT_EQ(CommentsDict{}.begin(), CommentsDict{}.end());
}

// Designated initialisers need an aggregate and must name the fields in the order of their
// declaration, so reordering the fields of DumpOptions breaks these calls at compile time.
TEST(DumpOptions, DesignatedInitialisers) {
    const json value = json::parse(R"({"a": [1]})");
    EXPECT_EQ(dumps(value, {.indent = 4, .trailing_comma = true}),
              "{\n    \"a\": [\n        1,\n    ],\n}");
    // The "|" does not show up in the result because neither container has a second item to
    // separate.
    EXPECT_EQ(dumps(value, {.separators = std::pair{"|", "="}, .sort_keys = true}), "{\"a\"=[1]}");
}

// Every failure of the codec is an Error, whichever part raises it.
TEST(Errors, OneBaseType) {
    // The cases cover reading, writing and editing. 18446744073709551616 is 2^64, one above the
    // largest unsigned 64-bit integer, and 1e999 is beyond the range of a double.
    const std::function<void()> failures[] = {
        [] { loads(""); },
        [] { loads("[1,,]"); },
        [] { loads("[1e999]"); },
        [] { loads("[18446744073709551616]"); },
        [] { dumps(json(std::nan("")), {.allow_nan = false}); },
        [] { dumps(json("\xFF")); },
        [] { dumps(json("s"), {.indent = 2, .comments = Comments("c")}); },
        [] {
            // The path goes on below "a", whose value is a number and has no members.
            edit("{\"a\": 1}", {"a", "b"}, json(1));
        },
        [] { edit("[1,,]", {std::size_t{0}}, json(1)); },
    };
    // EXPECT_THROW accepts types derived from Error too, so a more specific exception such as
    // SerializeError also passes. The index in the message tells which case failed.
    for (std::size_t k = 0; k < std::size(failures); ++k) {
        EXPECT_THROW(failures[k](), Error) << "case " << k;
    }
}

// Not a stream: it offers nothing but a write that takes a string, which is enough for dump, and
// counts the calls.
struct CountingSink {
    std::string text;
    int writes = 0;
    void write(const std::string& s) {
        ++writes;
        text += s;
    }
};

// dump builds the whole text before it touches the sink. That gives a single write on success and
// leaves the sink untouched when serialising or annotating fails.
TEST(Dump, OneWriteAndNothingOnFailure) {
    CountingSink sink;
    dump(json::parse(R"({"a": [1, 2]})"), sink, indented(2, Comments("c")));
    EXPECT_EQ(sink.writes, 1);
    EXPECT_EQ(sink.text, "// c\n{\n  \"a\": [\n    1,\n    2\n  ]\n}");

    CountingSink untouched;
    DumpOptions strict;
    strict.allow_nan = false;
    // The first element is valid, so the failure comes when part of the text has already been
    // built; none of that part may reach the sink.
    EXPECT_THROW(dump(json::array({1.0, std::nan("")}), untouched, strict), SerializeError);
    EXPECT_THROW(dump("s", untouched, indented(2, Comments("x"))), Error);
    EXPECT_EQ(untouched.writes, 0);
}

// Reads a file with both kinds of comment and with trailing commas, changes one member and writes
// it back. The comments are not part of the value, so they are gone from the output.
TEST(Dump, InterfaceFileRoundTrip) {
    const std::string file =
        "// interface of the bundle\n"
        "{\n"
        "  \"name\": \"\xE5\x90\x8D\xE5\xAD\x97\", // display name\n"
        "  \"version\": \"v1\",\n"
        "  /* resources */ \"resource\": [\"base\",],\n"
        "  \"alpha\": 1,\n"
        "}\n";
    json value = loads(file);
    // Assigning to an existing member keeps its place, so "version" stays second.
    value["version"] = "v2";
    DumpOptions options = indented(4);
    options.ensure_ascii = false;
    std::ostringstream out;
    dump(value, out, options);
    EXPECT_EQ(out.str(),
              "{\n"
              "    \"name\": \"\xE5\x90\x8D\xE5\xAD\x97\",\n"
              "    \"version\": \"v2\",\n"
              "    \"resource\": [\n"
              "        \"base\"\n"
              "    ],\n"
              "    \"alpha\": 1\n"
              "}");
}

// ---------------------------------------------------------------------------------------------
// Whatever the value and the annotations, the reader gives back the value.

class Generator {
  public:
    // The standard fixes the sequence of mt19937 for a given seed, so a failing case comes back on
    // each run. Adding, removing or moving a draw changes all the cases after it.
    explicit Generator(unsigned seed) : rng_(seed) {}

    // At depth 0 the draw is limited to the five scalar kinds, and each nested call gets a smaller
    // depth, so the recursion ends. With depth left, 5 gives an array and 6 an object.
    json value(int depth) {
        switch (depth > 0 ? pick(7) : pick(5)) {
            case 0:
                return nullptr;
            case 1:
                return pick(2) == 0;
            case 2:
                // The generator gives 0 to 2^32 - 1, so subtracting 2^31 yields both signs, from
                // -2147483648 to 2147483647.
                return static_cast<std::int64_t>(rng_()) - (1LL << 31);
            case 3:
                return DOUBLES[pick(std::size(DOUBLES))];
            case 4:
                return text();
            case 5: {
                json a = json::array();
                for (int n = pick(4); n > 0; --n) {
                    a.push_back(value(depth - 1));
                }
                return a;
            }
            default: {
                json o = json::object();
                for (int n = pick(4); n > 0; --n) {
                    // The same name may be drawn twice, which overwrites the earlier member, so an
                    // object can end up smaller than the number drawn. Empty names occur too.
                    o[text()] = value(depth - 1);
                }
                return o;
            }
        }
    }

    // Comments for `v`: entries for some of its members or elements, and some that match none.
    Comments comments(const json& v, int depth) {
        // Walks the value alongside the mapping it builds, so nested entries sit under keys that
        // really exist. The recursion ends at scalars and empty containers, which have nothing to
        // walk.
        CommentsDict mapping;
        if (v.is_object()) {
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (pick(2) == 0) {
                    mapping.set(it.key(), comments(it.value(), depth - 1));
                }
            }
        } else if (v.is_array()) {
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (pick(2) == 0) {
                    mapping.set(static_cast<std::int64_t>(i), comments(v[i], depth - 1));
                }
            }
        }
        if (pick(4) == 0) {
            // A random name may match no member, or by chance an existing one, whose entry it then
            // replaces.
            mapping.set(text(), text());
        }
        // With strays off the test stops before pick is called, so no random number is used up and
        // the sequence stays the same as without this step.
        if (strays && pick(3) == 0) {  // a position past the end, or on an object
            mapping.set(std::int64_t{pick(5)}, text());
        }
        // Chooses one of the three forms an entry can take. The first throws the mapping away, so
        // everything gathered for the levels below is lost with it.
        switch (pick(3)) {
            case 0:
                return text();
            case 1:
                return mapping;
            default:
                return Comments(text(), mapping);
        }
    }

    std::string text() {
        // The pieces are chosen from what a scan over JSON text could trip on: quotes,
        // backslashes, comment marks, commas, closing brackets and several kinds of line boundary.
        // Up to five are joined, so marks also occur next to each other and the text may be empty.
        static const char* const atoms[] = {"a",
                                            "\xC3\xA9",
                                            "\xF0\x9F\x98\x80",
                                            "\"",
                                            "\\",
                                            "//",
                                            "/*",
                                            "*/",
                                            ",",
                                            "]",
                                            "}",
                                            "\n",
                                            "\r\n",
                                            "\t",
                                            " ",
                                            "\xE2\x80\xA8",
                                            "\x0B",
                                            "\x01"};
        std::string s;
        for (int n = pick(6); n > 0; --n) {
            s += atoms[pick(std::size(atoms))];
        }
        return s;
    }

    // Gives 0 to n - 1. n must not be 0, since that would be a division by zero.
    int pick(std::size_t n) { return static_cast<int>(rng_() % n); }

    bool strays = false;  // comments() also adds position keys that may match nothing

  private:
    static constexpr double DOUBLES[] = {0.5, -1e-7, 1e22, 3.141592653589793, -0.0, 1e300};
    std::mt19937 rng_;
};

TEST(RoundTrip, AnnotatedTextReadsBackAsTheValue) {
    Generator gen(7);
    const Indent indents[] = {0, 2, 4, "\t", " "};
    for (int k = 0; k < 3000; ++k) {
        json value = gen.value(4);
        // A top-level string with comments is an error, so it is wrapped in an array and still
        // takes part.
        if (value.is_string()) {
            value = json::array({value});
        }
        DumpOptions options;
        // An indent is always set here, because without one dumps would leave the comments out and
        // nothing would be tested.
        options.indent = indents[gen.pick(std::size(indents))];
        options.trailing_comma = gen.pick(2) == 0;
        options.ensure_ascii = gen.pick(2) == 0;
        options.sort_keys = gen.pick(4) == 0;
        options.comments = gen.comments(value, 5);
        const std::string text = dumps(value, options);
        if (options.sort_keys) {  // compare without regard to member order
            // ordered_json compares members in order, and sorting has changed that order.
            // nlohmann::json keeps its members sorted by key, so reading both texts into it makes
            // the comparison independent of order.
            ASSERT_EQ(nlohmann::json::parse(loads(text).dump()),
                      nlohmann::json::parse(value.dump()))
                << text;
        } else {
            ASSERT_EQ(loads(text), value) << text;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// With comments, dumps writes them while serialising when each item has a line of its own; the
// steps done one after the other on the text are the reference for its text, warnings and errors.

TEST(AnnotatedWriting, OnlyForItemsOnLinesOfTheirOwn) {
    using Separators = std::optional<std::pair<std::string, std::string>>;
    // The indent unit must be spaces or empty, the item separator exactly one comma with nothing
    // but spaces around it, and the key separator printable ASCII without quotes, commas or
    // brackets. For " , " the comma is at 1 and is also the first non-space, so it passes; for
    // "x," the first non-space is at 0 and the comma at 1, so it fails. A no-break space does not
    // count as a space.
    const struct {
        std::optional<Indent> indent;
        Separators separators;
        bool expected;
    } cases[] = {
        {4, std::nullopt, true},
        {0, std::nullopt, true},
        {"", std::nullopt, true},
        {"  ", Separators{{" , ", " = "}}, true},
        {2, Separators{{",", ""}}, true},
        {2, Separators{{", ", ":"}}, true},
        {std::nullopt, std::nullopt, false},
        {"\t", std::nullopt, false},
        {" \t", std::nullopt, false},
        {"\xC2\xA0", std::nullopt, false},
        {2, Separators{{";", ": "}}, false},
        {2, Separators{{",,", ": "}}, false},
        {2, Separators{{",\n", ": "}}, false},
        {2, Separators{{",\t", ": "}}, false},
        {2, Separators{{"x,", ": "}}, false},
        {2, Separators{{",", ":\t"}}, false},
        {2, Separators{{",", ":\n"}}, false},
        {2, Separators{{",", ": \""}}, false},
        {2, Separators{{",", ":,"}}, false},
        {2, Separators{{",", ":["}}, false},
        {2, Separators{{",", "}"}}, false},
        {2, Separators{{",", "\xC2\xA0"}}, false},
    };
    for (const auto& c : cases) {
        SerializeOptions options;
        options.indent = c.indent;
        options.separators = c.separators;
        EXPECT_EQ(detail::writes_items_on_own_lines(options), c.expected)
            << (c.indent ? json(c.indent->unit()).dump() : "no indent") << " "
            << (c.separators ? json(c.separators->first).dump() + json(c.separators->second).dump()
                             : "default separators");
    }
}

// All that a caller can observe of one run, so that two ways of writing can be compared with a
// single ==.
struct Outcome {
    std::string text;
    Strings warnings;
    std::string error;  // the message of a failure, empty when there was none

    bool operator==(const Outcome&) const = default;
};

template <class Write>
Outcome outcome_of(const Write& write_text) {
    // On failure the text stays empty, as the assignment is never reached, while warnings given
    // before the failure are kept and compared as well.
    Outcome result;
    const WarningHandler collect = [&](const std::string& m) { result.warnings.push_back(m); };
    try {
        result.text = write_text(collect);
    } catch (const SerializeError& e) {
        // SerializeError is an Error, so its handler has to come first. The prefix keeps the two
        // types apart in the comparison even where their messages are equal.
        result.error = std::string("SerializeError: ") + e.what();
    } catch (const Error& e) {
        result.error = std::string("Error: ") + e.what();
    }
    return result;
}

// Serialise, add trailing commas, annotate the text.
Outcome by_steps(const json& value, const DumpOptions& options) {
    // The order of the steps decides which error wins: a string that cannot be serialised fails as
    // a SerializeError before _add_comments can refuse it. The options must hold comments, which
    // are dereferenced without a test, and an indent, because dumps would only warn without one.
    return outcome_of([&](const WarningHandler& warn) {
        std::string text = Serializer(options.serialize_options()).encode(value);
        if (options.trailing_comma) {
            text = _add_trailing_comma(text);
        }
        return _add_comments(text, *options.comments, warn);
    });
}

Outcome by_dumps(const json& value, DumpOptions options) {
    return outcome_of([&](const WarningHandler& warn) {
        // The options are this function's own copy, so the handler does not leak into those of the
        // caller.
        options.warn = warn;
        return dumps(value, options);
    });
}

// GoogleTest finds this operator through the namespace of Outcome and uses it to print both sides
// when they differ. Texts are shown as JSON strings to make line breaks and tabs visible.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    os << json(o.text).dump() << "\nwarnings:";
    for (const std::string& w : o.warnings) {
        os << " " << json(w).dump();
    }
    return os << "\nerror: " << o.error;
}

TEST(AnnotatedWriting, SameTextWarningsAndErrorsAsTheSteps) {
    using Separators = std::optional<std::pair<std::string, std::string>>;
    const Indent indents[] = {0, 1, 2, 4, "", "   ", "\t", " \t"};
    // The default separators stand here twice and so are drawn twice as often. Six of these ten
    // entries and six of the eight indents meet the condition for annotating while serialising, so
    // about 45 in 100 combinations do; the others go through the walk over the text.
    const Separators separators[] = {std::nullopt,
                                     std::nullopt,
                                     Separators{{",", ": "}},
                                     Separators{{", ", ":"}},
                                     Separators{{" , ", " = "}},
                                     Separators{{",", ""}},
                                     Separators{{",\n", ": "}},
                                     Separators{{";", ": "}},
                                     Separators{{",", ":\n"}},
                                     Separators{{",", ":\t"}}};
    Generator gen(11);
    gen.strays = true;
    int annotated = 0;
    int warned = 0;
    int failed = 0;
    for (int k = 0; k < 6000; ++k) {
        // About one value in eight is a bare scalar, which covers top-level numbers and the
        // refusal of top-level strings.
        json value = gen.value(gen.pick(8) == 0 ? 0 : 4);
        if (gen.pick(20) == 0) {  // a value that the serialiser refuses with some options
            // NaN is refused when allow_nan is off, the invalid byte with every option. Both stand
            // after the first value, so the failure comes in the middle of the writing.
            value = json::array({value, gen.pick(2) == 0 ? json(NAN) : json("\xFF")});
        }
        DumpOptions options;
        options.indent = indents[gen.pick(std::size(indents))];
        options.separators = separators[gen.pick(std::size(separators))];
        options.trailing_comma = gen.pick(2) == 0;
        options.ensure_ascii = gen.pick(2) == 0;
        options.sort_keys = gen.pick(4) == 0;
        options.allow_nan = gen.pick(2) == 0;
        // Drawn after the value may have been wrapped, so that the positions refer to the array
        // that is really written.
        options.comments = gen.comments(value, 5);
        const Outcome expected = by_steps(value, options);
        ASSERT_EQ(by_dumps(value, options), expected) << value.dump();
        // Top-level strings are left out of the count because dumps does not annotate them while
        // serialising, whatever the options.
        annotated +=
            detail::writes_items_on_own_lines(options.serialize_options()) && !value.is_string();
        warned += !expected.warnings.empty();
        failed += !expected.error.empty();
    }
    // The generated cases reach the annotating writer, warnings and failures.
    EXPECT_GT(annotated, 2000);
    // The counts follow from the seed. A change to the generator or to the lists above can push
    // them below these limits without any fault in the writer.
    EXPECT_GT(warned, 300);
    EXPECT_GT(failed, 100);
}

}  // namespace
}  // namespace commented_json

namespace commented_json {
namespace {

// The writer keeps its own stack: a value a million levels deep, which the reader accepts, is
// written in every layout (plain, trailing commas, sorted, annotated by the serialiser and by the
// text walk).
constexpr std::size_t DEPTH = 1000000;

// Reserves the full length first, so the million appends below do not reallocate. Zero times gives
// an empty text.
std::string repeated(std::string_view part, std::size_t times) {
    std::string text;
    text.reserve(part.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        text += part;
    }
    return text;
}

TEST(WriterDepth, AMillionNestedArrays) {
    const std::string text = repeated("[", DEPTH) + repeated("]", DEPTH);
    const json value = loads(text);
    EXPECT_EQ(dumps(value), text);
    // The innermost array is empty and closes as a plain "]". The other DEPTH - 1 arrays each hold
    // one element and close with ",]".
    EXPECT_EQ(dumps(value, {.trailing_comma = true}),
              repeated("[", DEPTH) + "]" + repeated(",]", DEPTH - 1));
    // The mapping has one entry, for element 0 of the outermost array; the levels below have no
    // comments, and writing must carry on without a mapping.
    const Comments first(CommentsDict{{std::int64_t{0}, Comments("the first")}});
    for (const auto& separators : {std::pair<std::string, std::string>(",", ": "),
                                   std::pair<std::string, std::string>(",", ":\t")}) {
        SCOPED_TRACE(separators.second);  // the second is annotated by the text walk
        // An indent of 0 keeps the text in proportion to the depth. Even one space per level would
        // add up to about 10^12 characters over a million opening and closing lines.
        const std::string written =
            dumps(value, {.indent = 0, .separators = separators, .comments = first});
        // The first 17 characters cover the outer bracket, the comment line and the bracket of the
        // first element with its line break.
        EXPECT_EQ(written.substr(0, 17), "[\n// the first\n[\n");
        // Compares compact texts and not the values, because comparing two json values recurses
        // once per level and could exhaust the stack at this depth.
        EXPECT_EQ(dumps(loads(written)), text);
    }
}

TEST(WriterDepth, AMillionNestedObjects) {
    const std::string text = repeated("{\"a\":", DEPTH) + "0" + repeated("}", DEPTH);
    const json value = loads(text);
    // The compact separators are needed to get the source text back, as the default ones would put
    // a space after each colon.
    EXPECT_EQ(dumps(value, {.separators = std::pair<std::string, std::string>(",", ":")}), text);
    // Here the innermost object holds a 0, so unlike the arrays above every level is non-empty and
    // each closing brace has a comma before it. sort_keys makes each level go through its own
    // sorted list of members.
    EXPECT_EQ(dumps(value, {.indent = 0, .sort_keys = true, .trailing_comma = true}),
              repeated("{\n\"a\": ", DEPTH) + "0" + repeated(",\n}", DEPTH));
}

}  // namespace
}  // namespace commented_json

// The scan behind edit (edit_scanner.cpp): what it refuses and accepts, and what it records.
#include <gtest/gtest.h>

#include "commented_json/commented_json.hpp"
#include "edit_scanner.hpp"

namespace commented_json {
namespace {

using detail::scan_for_edit;

// The scan reads the whole text wherever the path leads, so one path serves all the rows: in {"a":
// 1} x the step 0 names no member, yet the text after the value is still refused.
TEST(EditScanner, TextsThatDoNotReadAreRefusedWithWhereAndWhy) {
    const struct {
        std::string text;
        std::string message;  // a part of the error's message
    } cases[] = {
        {"[1,,]", "does not read: a value is expected at line 1"},
        {"{\"a\": 1} x", "does not read: more text after the value"},
        {"[1 /* open", "does not read"},
        {"[1/**/2]", "',' or ']' is expected"},  // the reader takes this for [12]
        {"[\"\\ud800\"]", "lone high surrogate"},
        {"[\"\\udc00\"]", "lone low surrogate"},
        {"[\"\\u12\"]", "needs four hexadecimal digits"},
        {"[\"\\u12", "escape is cut short"},
        {"[\"\\x\"]", "invalid escape"},
        {"[\"\t\"]", "control character"},
        {"[\"\xFF\"]", "not UTF-8"},
        {"[18446744073709551616]", "beyond 64 bits"},
        {"[1e999]", "beyond a double"},
        {"[01]", "number is not valid"},
    };
    for (const auto& c : cases) {
        try {
            scan_for_edit(c.text, {std::size_t{0}});
            // Reached only when the scan returns normally; the failure is not fatal, so the
            // remaining rows still run.
            ADD_FAILURE() << c.message << ": no error";
        } catch (const EditError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.message << " / " << e.what();
        }
    }
    // What the reader accepts, edit reads too.
    for (const char* text :
         {"[1e-400]", "[\"\\ud83d\\ude00\"]", "{\"a\":[1,\xC2\xA0]}", "[1,//c\n]"}) {
        EXPECT_NO_THROW(loads(text)) << text;
        // In an array step 0 replaces the first element; in the object it names a member "0",
        // which is not there, so the edit appends one.
        EXPECT_NO_THROW(edit(text, {std::size_t{0}}, json(0))) << text;
    }
}

TEST(EditScanner, RecordsTheItemsOfTheContainersOnThePath) {
    const std::string text = "// c\n{\"x\": 0, \"a\": [10, [20, 21] /* c */, ], \"z\": 1} // end\n";
    // Finds the first occurrence, so a snippet must not also appear earlier in the text.
    const auto at = [&](std::string_view s) { return text.find(s); };
    const detail::EditScan scan = scan_for_edit(text, {"a", std::size_t{1}, std::size_t{0}});
    EXPECT_EQ(scan.top_start, at("{"));
    EXPECT_EQ(scan.top_end, at(" // end"));
    ASSERT_EQ(scan.levels.size(), 3u);

    const detail::EditLevel& top = scan.levels[0];
    EXPECT_TRUE(top.object);
    EXPECT_EQ(top.close, at("} // end"));
    EXPECT_EQ(top.keys, (std::vector<std::string>{"x", "a", "z"}));
    ASSERT_EQ(top.items.size(), 3u);
    EXPECT_EQ(top.match, 1u);
    const detail::EditItem& a = top.items[1];
    EXPECT_EQ(a.start, at("\"a\""));
    EXPECT_EQ(a.key_end, at("\"a\"") + 3);
    EXPECT_EQ(a.value_start, at("[10"));
    EXPECT_EQ(a.value_end, at(", \"z\""));
    EXPECT_EQ(a.comma, at(", \"z\""));
    EXPECT_EQ(top.items[2].comma, detail::npos);

    const detail::EditLevel& list = scan.levels[1];
    EXPECT_FALSE(list.object);
    EXPECT_EQ(list.open, at("[10"));
    // The trailing comma adds no item: only 10 and [20, 21] count.
    ASSERT_EQ(list.items.size(), 2u);
    EXPECT_EQ(list.match, 1u);
    EXPECT_EQ(list.items[1].value_start, at("[20"));
    // The value ends before the comment and the comma stands after it, so the two positions differ
    // here, unlike those of "a" above.
    EXPECT_EQ(list.items[1].value_end, at(" /* c */"));
    EXPECT_EQ(list.items[1].comma, at(", ]"));  // the trailing comma, after the comment

    EXPECT_EQ(scan.levels[2].open, at("[20"));
    EXPECT_EQ(scan.levels[2].match, 0u);

    // A later twin of a member takes over, as in a read: here a number, which ends the path.
    const detail::EditScan twins = scan_for_edit("{\"a\": [1], \"a\": 2}", {"a", std::size_t{0}});
    // The first "a" recorded [1] as a second level; matching the later "a" cuts the levels back to
    // one, and the number 2 adds none.
    ASSERT_EQ(twins.levels.size(), 1u);
    EXPECT_EQ(twins.levels[0].match, 1u);
}

}  // namespace
}  // namespace commented_json

/*
 * Checks the decoder on byte strings and the change-list reader on small zip files. The two
 * encoders build their input unit by unit in a chosen byte order, so the cases do not depend on
 * the machine's own. The reader's cases rewrite one zip in a temporary folder and share a log
 * capture, which must hold no ERROR after the good packages and one record per bad package at the
 * end.
 */
#include "strategies/mirror_hotfix.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scoped_state.hpp"
#include "support/test_support.hpp"
#include "support/zip_fixture.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string utf16(const std::u16string& text, bool big_endian) {
    std::string bytes;
    for (char16_t unit : text) {
        const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
        // U+00E9 comes out as 00 E9 in big-endian order and E9 00 in little-endian. A character
        // beyond U+FFFF is already two units in the text and gives four bytes.
        bytes += big_endian ? high : low;
        bytes += big_endian ? low : high;
    }
    return bytes;
}

std::string utf32(const std::u32string& text, bool big_endian) {
    std::string bytes;
    for (char32_t c : text) {
        for (int i = 0; i < 4; ++i) {
            // The shifts run 24, 16, 8, 0 for big-endian and 0, 8, 16, 24 for little-endian.
            const int shift = big_endian ? 24 - 8 * i : 8 * i;
            bytes += static_cast<char>((c >> shift) & 0xFF);
        }
    }
    return bytes;
}

TEST(JsonTextFromBytes, RecognisesEachEncodingByItsMarkOrItsZeroBytes) {
    // 😀 lies beyond U+FFFF, so the UTF-16 cases also pass through a surrogate pair. The leading ["
    // is ASCII, which the cases without a mark rely on.
    const std::string expected = "[\"é😀\"]";
    const std::u16string text16 = u"[\"é😀\"]";
    const std::u32string text32 = U"[\"é😀\"]";
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"UTF-8", expected},
        {"UTF-8 with mark", "\xEF\xBB\xBF" + expected},
        {"UTF-16 LE with mark", "\xFF\xFE" + utf16(text16, false)},
        {"UTF-16 BE with mark", "\xFE\xFF" + utf16(text16, true)},
        {"UTF-16 LE", utf16(text16, false)},
        {"UTF-16 BE", utf16(text16, true)},
        {"UTF-32 LE with mark", std::string("\xFF\xFE\0\0", 4) + utf32(text32, false)},
        {"UTF-32 BE with mark", std::string("\0\0\xFE\xFF", 4) + utf32(text32, true)},
        {"UTF-32 LE", utf32(text32, false)},
        {"UTF-32 BE", utf32(text32, true)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_json_text_from_bytes(c.bytes), expected) << c.what;
    }
    // Too short for the four-byte test: 31 00 is recognised by its length of two and its second
    // byte.
    EXPECT_EQ(_json_text_from_bytes(utf16(u"1", false)), "1");  // two bytes only
    EXPECT_EQ(_json_text_from_bytes(""), "");
}

TEST(JsonTextFromBytes, RefusesBytesThatAreNotTextInTheirEncoding) {
    // A mark on the first four inputs fixes the encoding, so the fault is left to the decoder. 00
    // 11 00 00 is 0x110000, one above the highest code point. In the last input, C3 needs a
    // following byte from 80 to BF, and 28 is not one.
    for (const std::string& bytes :
         {std::string("\xFF\xFE[\0\"", 5),                               // UTF-16 cut in a unit
          "\xFF\xFE" + utf16(u"[", false) + std::string("\x00\xD8", 2),  // lone high surrogate
          "\xFF\xFE" + std::string("\x00\xDC", 2),                       // lone low surrogate
          std::string("\0\0\xFE\xFF\0\x11\0\0", 8),                      // beyond U+10FFFF
          std::string("[\"\xC3\x28\"]")}) {                              // invalid UTF-8
        EXPECT_THROW(_json_text_from_bytes(bytes), std::runtime_error)
            << testing::PrintToString(bytes);
    }
}

TEST(LoadChangeEntries, TakesDeletedThenModifiedEachOnlyWhenAnArray) {
    test_support::TempDir work;
    test_support::LogCapture log;
    const fs::path zip = work.path() / "p.zip";
    const struct {
        std::string document;
        std::vector<Json> entries;
    } cases[] = {
        {R"({"deleted": ["a", "b"], "modified": ["b", 3]})", {"a", "b", "b", 3}},
        {R"({"deleted": {"a": 1}, "modified": ["m"]})", {"m"}},
        {R"({"deleted": ["d"], "modified": "m"})", {"d"}},
        {R"({})", {}},
    };
    for (const auto& c : cases) {
        // A folder entry named like a change list has no base name and never matches.
        test_support::write_zip(zip, {{"change.json/", ""}, {"x/Change.Json", c.document}});
        const auto entries = load_change_entries(zip);
        ASSERT_TRUE(entries) << c.document;
        EXPECT_EQ(*entries, c.entries) << c.document;
    }
    EXPECT_TRUE(log.messages("ERROR").empty());

    // The content would parse, but the name does not match, so this ends as a package without a
    // change list.
    test_support::write_zip(zip, {{"readme.txt", "{}"}});
    EXPECT_FALSE(load_change_entries(zip));
    test_support::write_zip(zip, {{"changes.json", "{\"deleted\": [1,]}"}});
    EXPECT_FALSE(load_change_entries(zip));
    // Nested far beyond any real change list: unreadable, never a crash.
    test_support::write_zip(zip, {{"change.json", "{\"deleted\": " + std::string(1'000'000, '[') +
                                                      std::string(1'000'000, ']') + "}"}});
    EXPECT_FALSE(load_change_entries(zip));
    EXPECT_FALSE(load_change_entries(work.path() / "missing.zip"));
    // The order follows the calls: the missing change list, then the trailing comma, the deep
    // nesting and the absent zip, whose exceptions end in the same record prefix.
    EXPECT_THAT(
        log.messages("ERROR"),
        ElementsAre("更新包中未包含 change.json/changes.json", HasSubstr("读取 change.json 失败: "),
                    HasSubstr("读取 change.json 失败: "), HasSubstr("读取 change.json 失败: ")));
}

}  // namespace
}  // namespace updater

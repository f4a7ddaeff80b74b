/*
 * Checks UTF-8 validation, list rendering and seconds formatting against fixed inputs and their
 * expected results.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace updater {
namespace {

TEST(Utf8, AcceptsOnlyWellFormedSequences) {
    // Refused rows: C0 80 and E0 80 AF are overlong forms, ED A0 80 encodes the surrogate U+D800,
    // F4 90 80 80 would be U+110000, and the others are cut short or start with a continuation
    // byte.
    const struct {
        const char* bytes;
        bool valid;
    } cases[] = {
        {"plain", true},         {"\xC3\xBC", true},
        {"\xE4\xB8\xAD", true},  {"\xF0\x9F\x98\x80", true},
        {"\xC0\x80", false},     {"\xE0\x80\xAF", false},
        {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false},
        {"\xC3", false},         {"\x81", false},
        {"\xE4\xB8", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    }
}

TEST(Repr, RendersListsOnOneLine) {
    EXPECT_EQ(repr_list({}), "[]");
    EXPECT_EQ(repr_list({"./HalvexUpdater", "-update", "it's\n"}),
              R"(['./HalvexUpdater', '-update', 'it\'s\n'])");
}

TEST(FormatSeconds, SecondsAreWrittenWithADigitAfterThePoint) {
    // Whole numbers gain ".0", while exponent forms and infinity stay without a point.
    const struct {
        double seconds;
        const char* text;
    } cases[] = {{180, "180.0"},  {0, "0.0"},       {-5, "-5.0"},
                 {0.25, "0.25"},  {22.5, "22.5"},   {1797417692.58, "1797417692.58"},
                 {1e20, "1e+20"}, {INFINITY, "inf"}};
    for (const auto& c : cases) {
        EXPECT_EQ(format_seconds(c.seconds), c.text);
    }
}

}  // namespace
}  // namespace updater

/*
 * Checks that a written mark parses back unchanged, and that this running process does not count
 * as gone.
 */
#include "system/owner_mark.hpp"

#include <gtest/gtest.h>

namespace updater {
namespace {

TEST(OwnerMark, ReadsBackAndRejectsOtherNames) {
    const OwnerMark mark{1234, 1765890000123};
    const auto parsed = parse_owner_mark(owner_mark_text(mark) + "_abcdefgh");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->pid, 1234);
    EXPECT_EQ(parsed->create_ms, 1765890000123);
    // "p12t5x" fails because only "_" or the end may follow the second number.
    for (const char* text : {"abcdefgh", "p12", "p12x5", "pt5", "p0t5", "p12t5x", "p-1t5"}) {
        EXPECT_FALSE(parse_owner_mark(text)) << text;
    }
    EXPECT_FALSE(owner_is_gone(current_owner_mark()));
}

}  // namespace
}  // namespace updater

/*
 * Holds the splitting of member names against a table of names and the exact parts each must give.
 */
#include "strategies/repo_hotfix/hotfix_member_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace updater {
namespace {

TEST(HotfixMemberComponents, BackslashesSplitDotsDropAndClimbingAndRootPartsStay) {
    const struct {
        std::string name;
        std::vector<std::string> parts;
    } cases[] = {
        {"pkg/resource/a.json", {"pkg", "resource", "a.json"}},
        {"pkg\\sub\\x.txt", {"pkg", "sub", "x.txt"}},
        {"./a//b/./c/", {"a", "b", "c"}},
        {"../x", {"..", "x"}},
        {"/etc/x", {"/", "etc", "x"}},
        {"\\\\share\\x", {"/", "share", "x"}},
        {"/", {"/"}},
        {"./", {}},
        {"", {}},
    };
    // A lone "/" leaves one part, while "./" and the empty name leave none, which callers must
    // test for before they take the first part.
    for (const auto& c : cases) {
        EXPECT_EQ(hotfix_member_components(c.name), c.parts) << c.name;
    }
}

}  // namespace
}  // namespace updater

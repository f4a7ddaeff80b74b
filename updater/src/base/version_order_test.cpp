#include "base/version_order.hpp"

#include <gtest/gtest.h>

namespace updater {
namespace {

TEST(CompareVersions, OrdersByNumericParts) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    const Case cases[] = {
        {"1.2.3", "1.2.3", 0},
        {"1.2", "1.2.0.0", 0},      // missing parts count as 0
        {"v1.2", "V1.2.0", 0},      // a leading v or V is dropped
        {"1.10", "1.9", 1},         // by value, not as text
        {"1.02", "1.2", 0},         // leading zeros
        {"2.0.0-3", "2.0.0+2", 1},  // "-" and "+" separate parts too
        {"1.9.9", "2", -1},
        {"99999999999999999999999.1", "99999999999999999999998.9", 1},  // beyond 64 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(compare_versions(c.a, c.b), c.order);
        EXPECT_EQ(compare_versions(c.b, c.a), -c.order);
    }
}

TEST(CompareVersions, APartThatIsNotANumberMakesThemNotComparable) {
    for (const char* other : {"1.2.0-beta", "1..2", "1.2.", "", "x1", "vv1", "1.-2", " 1"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(compare_versions("1.2", other), std::nullopt);
        EXPECT_EQ(compare_versions(other, "1.2"), std::nullopt);
    }
}

}  // namespace
}  // namespace updater

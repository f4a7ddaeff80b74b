/*
 * Feeds hand-made span lists to _find_shared_span and compares the pair of indexes it returns, or
 * nothing, with the expected one.
 */
#include "archive/zip_layout.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace updater {
namespace {

// Span ends are exclusive: {0, 10} and {10, 20} touch without sharing, while {0, 10} and {9, 20}
// share byte 9. The expected pair names the lower index first, even where that member begins later
// in the file.
TEST(ZipBombBounds, SharedSpansAreFoundWhateverTheirOrder) {
    const struct {
        const char* what;
        std::vector<MemberSpan> spans;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> shared;
    } cases[] = {
        {"none", {}, std::nullopt},
        {"back to back", {{0, 0, 10}, {1, 10, 20}, {2, 20, 21}}, std::nullopt},
        {"listed out of order", {{0, 20, 30}, {1, 0, 10}, {2, 10, 20}}, std::nullopt},
        {"the same span twice", {{0, 0, 10}, {1, 10, 20}, {2, 0, 10}}, std::pair{0, 2}},
        {"one byte in common", {{0, 0, 10}, {1, 9, 20}}, std::pair{0, 1}},
        {"one inside another", {{0, 100, 200}, {1, 0, 1000}}, std::pair{0, 1}},
        {"inside an earlier long one",
         {{0, 0, 1000}, {1, 1000, 1001}, {2, 10, 20}},
         std::pair{0, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(_find_shared_span(c.spans), c.shared);
    }
}

}  // namespace
}  // namespace updater

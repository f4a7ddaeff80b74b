/*
 * Orders version texts by cutting each into digit runs and comparing these pairwise, the first
 * difference deciding. The parts are views into the caller's text with leading zeros removed,
 * which lets numbers of any length be compared without converting them.
 */
#include "base/version_order.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace updater {

namespace {

// The numeric parts of `version` without their leading zeros ("0" becomes ""), or nothing.
std::optional<std::vector<std::string_view>> numeric_parts(std::string_view version) {
    if (!version.empty() && (version.front() == 'v' || version.front() == 'V')) {
        version.remove_prefix(1);
    }
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t end = version.find_first_of(".-+");
        std::string_view part = version.substr(0, end);
        // Tested before zeros are stripped, since a part "0" becomes empty afterwards and must
        // still count as a number.
        if (part.empty() ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        // For "007" two zeros go; for "000" the search gives npos, which min() clamps to the size,
        // leaving "".
        part.remove_prefix(std::min(part.find_first_not_of('0'), part.size()));
        parts.push_back(part);
        if (end == std::string_view::npos) {
            return parts;
        }
        version.remove_prefix(end + 1);
    }
}

// Needs parts without leading zeros: then the longer one is larger ("10" over "9"), and at equal
// length text order is numeric order.
int compare_numbers(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    const int order = a.compare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    const auto left = numeric_parts(a);
    const auto right = numeric_parts(b);
    if (!left || !right) {
        return std::nullopt;
    }
    const std::size_t count = std::max(left->size(), right->size());
    for (std::size_t i = 0; i < count; ++i) {
        // A missing part becomes "", the same form as a stripped zero, so "1.2" and "1.2.0" tie.
        const std::string_view x = i < left->size() ? (*left)[i] : std::string_view();
        const std::string_view y = i < right->size() ? (*right)[i] : std::string_view();
        if (const int order = compare_numbers(x, y); order != 0) {
            return order;
        }
    }
    return 0;
}

}  // namespace updater

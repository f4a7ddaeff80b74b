// The order of version texts such as "2.10.1", "v3" or "1.2.0-7": by their numeric parts.
#pragma once

#include <optional>
#include <string_view>

namespace updater {

// Compares two versions by their numeric parts: a leading "v" or "V" is dropped, the rest is
// split on ".", "-" and "+", and a missing part counts as 0 ("1.2" equals "1.2.0"). Numbers of any
// length compare by value. Gives -1, 0 or 1 as `a` is lower than, equal to or higher than `b`;
// nothing when a part of either is not a number (empty parts included): the two are then not
// comparable.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace updater

// The repository hotfix's rule for the members of its package: how a member's name splits into
// path components, and which components would lead out of the folder the package is unpacked
// into. Pure functions of the name, apart so that a fuzz target can hold them alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace updater {

// The parts of a hotfix member's name: every backslash read as a slash, empty and "." parts
// dropped, ".." parts kept, and a leading slash kept as a part "/" of its own.
std::vector<std::string> hotfix_member_components(std::string_view name);

// Whether the parts of a member's path below the target folder would land outside it: a ".."
// part, a leading "/", or (on Windows) a drive in front.
bool leaves_the_target(const std::vector<std::string>& relative);

}  // namespace updater

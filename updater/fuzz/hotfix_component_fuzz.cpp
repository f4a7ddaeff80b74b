// libFuzzer target: the repository hotfix's rule for the members of its package. The input is a
// member name and, after the first line feed, the name of the package's interface file; a member
// below the interface file's folder that the rule lets through must be written below the hotfix
// folder, through plain components only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "strategies/repo_hotfix/hotfix_member_path.hpp"

namespace {

bool is_plain(const std::string& part) {
    return !part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos &&
           part.find('\\') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\n');
    const std::string_view name = input.substr(0, split);
    const std::string_view interface_name =
        split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    std::vector<std::string> interface_dir = updater::hotfix_member_components(interface_name);
    if (!interface_dir.empty()) {
        interface_dir.pop_back();  // the interface file's folder
    }
    const std::vector<std::string> parts = updater::hotfix_member_components(name);
    for (const std::string& part : parts) {
        if (part.empty() || part == "." || (part.find('/') != std::string::npos && part != "/") ||
            part.find('\\') != std::string::npos) {
            std::abort();  // a part that the splitting should have taken apart or dropped
        }
    }
    if (parts.size() < interface_dir.size() ||
        !std::equal(interface_dir.begin(), interface_dir.end(), parts.begin())) {
        return 0;
    }
    const std::vector<std::string> relative(
        parts.begin() + static_cast<std::ptrdiff_t>(interface_dir.size()), parts.end());
    if (relative.empty() || updater::leaves_the_target(relative)) {
        return 0;
    }
    const std::filesystem::path target = "/hotfix";
    std::filesystem::path path = target;
    for (const std::string& part : relative) {
        if (!is_plain(part)) {
            std::abort();
        }
        path /= part;
    }
    const std::filesystem::path below = path.lexically_normal().lexically_relative(target);
    if (below.empty() || below == "." || *below.begin() == "..") {
        std::abort();
    }
    return 0;
}

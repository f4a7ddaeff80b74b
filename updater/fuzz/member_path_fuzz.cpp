// libFuzzer target: the rule that turns a member name into the path it is written at. Whatever
// the name, every component must be a plain name, so that no member lands outside its target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "archive/unpack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    for (const bool backslash_separates : {false, true}) {
        for (const std::string& c : updater::member_path_components(name, backslash_separates)) {
            const bool plain = !c.empty() && c != "." && c != ".." &&
                               c.find('/') == std::string::npos &&
                               (!backslash_separates || c.find('\\') == std::string::npos);
            if (!plain) {
                std::abort();
            }
        }
    }
    return 0;
}

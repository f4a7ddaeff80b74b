// libFuzzer target: commented_json::loads on any text. A text either reads or fails with the
// codec's own error; a value that reads is written back (plain, and indented with trailing
// commas) and reads again as the same value.
#include <commented_json/commented_json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace cj = commented_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    cj::json value;
    try {
        value = cj::loads(text);
    } catch (const cj::Error&) {
        return 0;
    }
    const cj::json quiet = cj::loads(text, {.allow_exceptions = false});
    if (quiet != value) {
        std::abort();
    }
    for (const cj::DumpOptions& options :
         {cj::DumpOptions{}, cj::DumpOptions{.indent = 2, .trailing_comma = true}}) {
        if (cj::loads(cj::dumps(value, options)) != value) {
            std::abort();
        }
    }
    return 0;
}

// libFuzzer target: commented_json::loads on any text. A text either reads or fails with the
// codec's own error; a value that reads is written back (plain, and indented with trailing
// commas; non-finite numbers as NaN, Infinity and -Infinity) and reads again as the same value.
// The pass that adds trailing commas runs on the text too, whatever it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commented_json/commented_json.hpp"
#include "detail.hpp"

namespace cj = commented_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)cj::_add_trailing_comma(text);
    cj::json value;
    try {
        value = cj::loads(text);
    } catch (const cj::Error&) {
        return 0;
    }
    // Compared as written: a NaN that was read equals nothing, not even itself, as a value.
    const std::string plain = cj::dumps(value);
    if (cj::dumps(cj::loads(text, {.allow_exceptions = false})) != plain) {
        std::abort();
    }
    for (const cj::DumpOptions& options :
         {cj::DumpOptions{},
          cj::DumpOptions{.indent = 2, .ensure_ascii = (size & 1) != 0, .trailing_comma = true}}) {
        const std::string written = cj::dumps(value, options);
        if (cj::dumps(cj::loads(written), options) != written) {
            std::abort();
        }
    }
    return 0;
}

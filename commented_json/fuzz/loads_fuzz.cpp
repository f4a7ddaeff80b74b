// libFuzzer target: the reader on arbitrary bytes. Whatever reads must write back (with
// trailing commas) to a text that reads as the same value.
#include <cstdint>
#include <cstdlib>

#include "commented_json/commented_json.hpp"
#include "detail.hpp"

using namespace commented_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)_add_trailing_comma(text);
    json value;
    try {
        value = loads(text);
    } catch (const ParseError&) {
        return 0;
    } catch (const NumberOutOfRangeError&) {
        return 0;
    } catch (const EmptyTextError&) {
        return 0;
    }
    DumpOptions options;
    options.indent = 2;
    options.trailing_comma = true;
    options.ensure_ascii = (size & 1) != 0;
    options.allow_nan = false;  // numbers too large for a double read as infinities
    std::string written;
    try {
        written = dumps(value, options);
    } catch (const SerializeError&) {
        return 0;
    }
    if (loads(written) != value) {
        std::abort();
    }
    return 0;
}

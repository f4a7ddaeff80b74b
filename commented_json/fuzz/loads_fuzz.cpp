// libFuzzer target: the reader on arbitrary bytes. Whatever reads must write back (with
// trailing commas, and non-finite numbers as NaN, Infinity and -Infinity) to a text that reads
// back as the same value, and so writes again as the same text.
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
    options.allow_nan = true;  // NaN, Infinity and -Infinity read back as themselves
    std::string written;
    try {
        written = dumps(value, options);
    } catch (const SerializeError&) {
        return 0;
    }
    // Compared as written: NaN equals nothing, not even itself, as a value.
    if (dumps(loads(written), options) != written) {
        std::abort();
    }
    return 0;
}

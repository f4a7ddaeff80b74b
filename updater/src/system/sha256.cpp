#include "system/sha256.hpp"

namespace updater {

std::string sha256_hex(std::string_view data) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char byte : sha256_digest(data)) {
        out += DIGITS[byte >> 4];
        out += DIGITS[byte & 0x0f];
    }
    return out;
}

}  // namespace updater

/*
 * One-shot hashing built on the incremental Sha256, whose single-use object lives for one call,
 * plus the hexadecimal spelling.
 */
#include "system/sha256.hpp"

namespace updater {

Sha256Digest sha256_digest(std::string_view data) {
    Sha256 hash;
    hash.update(data);
    return hash.finish();
}

std::string sha256_hex(const Sha256Digest& digest) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * digest.size());
    for (unsigned char byte : digest) {
        // High four bits first, so byte 0x0a gives "0a", keeping its leading zero.
        out += DIGITS[byte >> 4];
        out += DIGITS[byte & 0x0f];
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    return sha256_hex(sha256_digest(data));
}

}  // namespace updater

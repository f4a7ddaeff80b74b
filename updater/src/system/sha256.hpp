// SHA-256 digest, from the platform's own cryptography library.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace updater {

// The 32-byte digest of `data`. Throws std::runtime_error when the platform library fails.
std::array<unsigned char, 32> sha256_digest(std::string_view data);

// The digest of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace updater

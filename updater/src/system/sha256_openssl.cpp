// SHA-256 through OpenSSL's libcrypto: the backend on every system that has neither CommonCrypto
// (macOS) nor BCrypt (Windows).
#include <openssl/evp.h>

#include <stdexcept>

#include "system/sha256.hpp"

namespace updater {

std::array<unsigned char, 32> sha256_digest(std::string_view data) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256 digest failed (OpenSSL)");
    }
    return digest;
}

}  // namespace updater

// SHA-256 through CommonCrypto.
#include <CommonCrypto/CommonDigest.h>

#include <limits>
#include <stdexcept>

#include "system/sha256.hpp"

namespace updater {

std::array<unsigned char, 32> sha256_digest(std::string_view data) {
    static_assert(CC_SHA256_DIGEST_LENGTH == 32);
    CC_SHA256_CTX context;
    CC_SHA256_Init(&context);
    // CC_LONG is 32 bits wide: feed large inputs in pieces.
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        const CC_LONG piece = left > std::numeric_limits<CC_LONG>::max()
                                  ? std::numeric_limits<CC_LONG>::max()
                                  : static_cast<CC_LONG>(left);
        CC_SHA256_Update(&context, p, piece);
        p += piece;
        left -= piece;
    }
    std::array<unsigned char, 32> digest{};
    CC_SHA256_Final(digest.data(), &context);
    return digest;
}

}  // namespace updater

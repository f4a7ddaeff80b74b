// SHA-256 through CommonCrypto.
#include <CommonCrypto/CommonDigest.h>

#include <limits>

#include "system/sha256.hpp"

namespace updater {

// Defined in the source file, so the CommonCrypto context type stays out of the class's users.
struct Sha256::State {
    CC_SHA256_CTX context;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // CC_SHA256_Final writes this many bytes into the digest array in finish().
    static_assert(CC_SHA256_DIGEST_LENGTH == 32);
    CC_SHA256_Init(&state_->context);
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
    // CC_LONG is 32 bits wide: feed large inputs in pieces.
    const char* p = data.data();
    size_t left = data.size();
    // An empty view skips the loop. An input of 5368709120 bytes goes in as pieces of 4294967295
    // and 1073741825.
    while (left > 0) {
        const CC_LONG piece = left > std::numeric_limits<CC_LONG>::max()
                                  ? std::numeric_limits<CC_LONG>::max()
                                  : static_cast<CC_LONG>(left);
        CC_SHA256_Update(&state_->context, p, piece);
        p += piece;
        left -= piece;
    }
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    CC_SHA256_Final(digest.data(), &state_->context);
    return digest;
}

}  // namespace updater

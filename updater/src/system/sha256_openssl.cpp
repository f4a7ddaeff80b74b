// SHA-256 through OpenSSL's libcrypto: the backend on every system that has neither CommonCrypto
// (macOS) nor BCrypt (Windows).
#include <openssl/evp.h>

#include <stdexcept>

#include "system/sha256.hpp"

namespace updater {

struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
};

namespace {

// These OpenSSL calls return 1 on success, so every other result becomes an exception that names
// the call.
void check(int result, const char* what) {
    if (result != 1) {
        throw std::runtime_error(std::string("SHA-256 digest failed (OpenSSL ") + what + ")");
    }
}

}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    if (state_->context == nullptr) {
        throw std::runtime_error("SHA-256 digest failed (OpenSSL EVP_MD_CTX_new)");
    }
    if (EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
        // ~Sha256 does not run when the constructor throws, and State does not free the context
        // itself, so it must go before the throw.
        EVP_MD_CTX_free(state_->context);
        throw std::runtime_error("SHA-256 digest failed (OpenSSL EVP_DigestInit_ex)");
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(state_->context);
}

void Sha256::update(std::string_view data) {
    // The length parameter is a size_t, so the whole view goes in one call without splitting.
    check(EVP_DigestUpdate(state_->context, data.data(), data.size()), "EVP_DigestUpdate");
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    // Finalising ends the computation, and the context is not initialised again, so update() must
    // not follow.
    check(EVP_DigestFinal_ex(state_->context, digest.data(), &length), "EVP_DigestFinal_ex");
    if (length != digest.size()) {
        throw std::runtime_error("SHA-256 digest failed (OpenSSL gave a digest of another size)");
    }
    return digest;
}

}  // namespace updater

// SHA-256 through Windows CNG (BCrypt).
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "system/sha256.hpp"

namespace updater {

namespace {

// An NTSTATUS is a success when it is not negative, which is what BCRYPT_SUCCESS tests.
void check(NTSTATUS status, const char* what) {
    if (!BCRYPT_SUCCESS(status)) {
        throw std::runtime_error(std::string("SHA-256 digest failed (") + what + ")");
    }
}

}  // namespace

struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;

    // This also runs when the Sha256 constructor throws part-way, because state_ is already built
    // by then; hence the null checks. The hash goes before the provider it was created from.
    ~State() {
        if (hash != nullptr) {
            BCryptDestroyHash(hash);
        }
        if (algorithm != nullptr) {
            BCryptCloseAlgorithmProvider(algorithm, 0);
        }
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    check(BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0),
          "BCryptOpenAlgorithmProvider");
    // With no buffer given for the hash object, CNG allocates it and BCryptDestroyHash frees it.
    // No secret is passed, as this is a plain hash and not an HMAC.
    check(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0),
          "BCryptCreateHash");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
    // ULONG is 32 bits wide: feed large inputs in pieces.
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        const ULONG piece = left > std::numeric_limits<ULONG>::max()
                                ? std::numeric_limits<ULONG>::max()
                                : static_cast<ULONG>(left);
        // The parameter is not const although the data is only read, hence the const_cast.
        check(
            BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(p)), piece, 0),
            "BCryptHashData");
        p += piece;
        left -= piece;
    }
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    // The size passed must equal the algorithm's digest length, or the call fails. The hash handle
    // takes no more data afterwards.
    check(BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0),
          "BCryptFinishHash");
    return digest;
}

}  // namespace updater

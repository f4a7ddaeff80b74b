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

void check(NTSTATUS status, const char* what) {
    if (!BCRYPT_SUCCESS(status)) {
        throw std::runtime_error(std::string("SHA-256 digest failed (") + what + ")");
    }
}

}  // namespace

std::array<unsigned char, 32> sha256_digest(std::string_view data) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    check(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0),
          "BCryptOpenAlgorithmProvider");
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::array<unsigned char, 32> digest{};
    NTSTATUS status = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
    const char* step = "BCryptCreateHash";
    if (BCRYPT_SUCCESS(status)) {
        // ULONG is 32 bits wide: feed large inputs in pieces.
        const char* p = data.data();
        size_t left = data.size();
        step = "BCryptHashData";
        while (BCRYPT_SUCCESS(status) && left > 0) {
            const ULONG piece = left > std::numeric_limits<ULONG>::max()
                                    ? std::numeric_limits<ULONG>::max()
                                    : static_cast<ULONG>(left);
            status = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(p)), piece, 0);
            p += piece;
            left -= piece;
        }
        if (BCRYPT_SUCCESS(status)) {
            step = "BCryptFinishHash";
            status = BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
        }
        BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(algorithm, 0);
    check(status, step);
    return digest;
}

}  // namespace updater

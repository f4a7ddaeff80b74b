/*
 * Wraps libsodium's signing, key derivation, random bytes and base64 in fixed-size arrays and
 * standard containers. Each public function makes sure the library is initialised before it calls
 * it. Signing and public-key derivation both expand the seed into a full key pair and wipe the
 * secret half before returning.
 */
#include "system/ed25519.hpp"

#include <sodium.h>

#include <stdexcept>

namespace updater {

namespace {

// libsodium must be set up once before any use; later calls return at once.
void ensure_sodium() {
    // sodium_init gives 0 the first time, 1 when already set up and -1 on failure. The static
    // keeps the result, so a failure throws again on every later call.
    static const bool ready = sodium_init() >= 0;
    if (!ready) {
        throw std::runtime_error("libsodium could not be initialised");
    }
}

using SecretKey = std::array<unsigned char, crypto_sign_SECRETKEYBYTES>;

void key_pair(const Ed25519Seed& seed, Ed25519PublicKey& public_key, SecretKey& secret_key) {
    ensure_sodium();
    crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
}

}  // namespace

// libsodium reads and writes these arrays through bare pointers, so a size mismatch has to stop
// the build.
static_assert(crypto_sign_PUBLICKEYBYTES == std::tuple_size_v<Ed25519PublicKey>);
static_assert(crypto_sign_SEEDBYTES == std::tuple_size_v<Ed25519Seed>);
static_assert(crypto_sign_BYTES == std::tuple_size_v<Ed25519Signature>);

bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message,
                    const Ed25519Signature& signature) {
    ensure_sodium();
    return crypto_sign_verify_detached(signature.data(),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.data()) == 0;
}

Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed) {
    Ed25519PublicKey public_key{};
    SecretKey secret_key{};
    key_pair(seed, public_key, secret_key);
    // Unlike a plain memset before the end of scope, this wipe is not optimised away.
    sodium_memzero(secret_key.data(), secret_key.size());
    return public_key;
}

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::string_view message) {
    Ed25519PublicKey public_key{};
    SecretKey secret_key{};
    key_pair(seed, public_key, secret_key);
    Ed25519Signature signature{};
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_key.data());
    sodium_memzero(secret_key.data(), secret_key.size());
    return signature;
}

Ed25519Seed ed25519_new_seed() {
    ensure_sodium();
    Ed25519Seed seed{};
    randombytes_buf(seed.data(), seed.size());
    return seed;
}

std::string base64_encode(const unsigned char* bytes, std::size_t size) {
    ensure_sodium();
    // The length includes the NUL: 14 bytes need 20 characters, so 21.
    const std::size_t capacity = sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL);
    std::string text(capacity, '\0');
    sodium_bin2base64(text.data(), capacity, bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(capacity - 1);  // the terminating NUL
    return text;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
    ensure_sodium();
    // Three bytes for each four characters, plus three for an incomplete group: 20 characters give
    // room for 18.
    std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
    std::size_t size = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium reports where it stopped instead of failing on leftover
    // characters, so the comparison with the text's end is what refuses a trailing line break.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &size,
                          &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    bytes.resize(size);
    return bytes;
}

}  // namespace updater

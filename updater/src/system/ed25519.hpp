// Ed25519 signatures (RFC 8032) and the standard base64 text (RFC 4648, padded) that keys and
// signatures are written in, from libsodium on every platform.
#pragma once

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

using Ed25519PublicKey = std::array<unsigned char, 32>;
using Ed25519Seed = std::array<unsigned char, 32>;  // a private key: the key pair follows from it
using Ed25519Signature = std::array<unsigned char, 64>;

// True when `signature` is a valid signature of `message` by `key`. Non-canonical signatures and
// keys of small order are refused.
bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message,
                    const Ed25519Signature& signature);

// The public key of the private key `seed`.
Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed);

// The signature of `message` by the private key `seed`.
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::string_view message);

// A new private key from the system's random source.
Ed25519Seed ed25519_new_seed();

// `bytes` as standard base64 with padding.
std::string base64_encode(const unsigned char* bytes, std::size_t size);

template <std::size_t N>
std::string base64_encode(const std::array<unsigned char, N>& bytes) {
    return base64_encode(bytes.data(), N);
}

// The bytes that `text` encodes as standard base64 with padding, or nothing when `text` is
// anything else (other characters, missing padding, bits left over).
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text);

// The `N` bytes that `text` encodes (base64_decode), or nothing when it encodes another number.
template <std::size_t N>
std::optional<std::array<unsigned char, N>> base64_decode_exactly(std::string_view text) {
    const auto bytes = base64_decode(text);
    if (!bytes || bytes->size() != N) {
        return std::nullopt;
    }
    std::array<unsigned char, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

}  // namespace updater

/*
 * Checks the signature functions against published answers and against a fresh key, and the base64
 * functions against one known text and a set of malformed ones. The hexadecimal helpers turn the
 * vector table into the arrays and strings that the functions take.
 */
#include "system/ed25519.hpp"

#include <gtest/gtest.h>

#include <string>

namespace updater {
namespace {

// N decides how many digits are read: byte i comes from digits 2*i and 2*i+1. Further digits are
// ignored, and text that lacks a whole byte throws.
template <std::size_t N>
std::array<unsigned char, N> from_hex(const std::string& hex) {
    std::array<unsigned char, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) {
        bytes[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    return bytes;
}

// Here the text decides the length: "" gives an empty message and "af82" gives two bytes.
std::string text_from_hex(const std::string& hex) {
    std::string text;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return text;
}

// The first three test vectors of RFC 8032, section 7.1.
struct Vector {
    // All four fields are hexadecimal text, the message included.
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
};
const Vector RFC8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, KnownAnswers) {
    for (const Vector& v : RFC8032) {
        // Names the vector in a failure message, since all of them run through the same lines.
        SCOPED_TRACE(v.public_key);
        const auto seed = from_hex<32>(v.seed);
        const auto key = from_hex<32>(v.public_key);
        const auto signature = from_hex<64>(v.signature);
        const std::string message = text_from_hex(v.message);
        EXPECT_EQ(ed25519_public_key(seed), key);
        // Ed25519 signing is deterministic: a seed and a message give the same 64 bytes each time,
        // so an exact comparison works.
        EXPECT_EQ(ed25519_sign(seed, message), signature);
        EXPECT_TRUE(ed25519_verify(key, message, signature));

        // Any changed bit of the message, the signature or the key fails.
        EXPECT_FALSE(ed25519_verify(key, message + "x", signature));
        // The first and last byte of each 32-byte half of the signature: the encoded point, then
        // the scalar.
        for (std::size_t byte :
             {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}}) {
            auto bent = signature;
            bent[byte] ^= 0x01;
            EXPECT_FALSE(ed25519_verify(key, message, bent)) << "signature byte " << byte;
        }
        auto other_key = key;
        other_key[5] ^= 0x80;
        EXPECT_FALSE(ed25519_verify(other_key, message, signature));
    }
}

TEST(Ed25519, NewKeysSignAndVerify) {
    const Ed25519Seed seed = ed25519_new_seed();
    // Two seeds in a row must differ, which a constant or unfilled buffer would fail.
    EXPECT_NE(seed, ed25519_new_seed());
    const auto signature = ed25519_sign(seed, "package");
    EXPECT_TRUE(ed25519_verify(ed25519_public_key(seed), "package", signature));
}

TEST(Base64, StandardPaddedTextOnly) {
    // The explicit length is needed because the literal begins with a NUL, where a plain C string
    // would end.
    const std::string bytes("\x00\xff\x10 any bytes?", 14);
    const std::string text =
        base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EXPECT_EQ(text, "AP8QIGFueSBieXRlcz8=");
    const auto back = base64_decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), bytes);
    // Empty text is a success with zero bytes, distinct from the nullopt of malformed text.
    EXPECT_EQ(base64_decode(""), std::vector<unsigned char>{});

    // In the second entry "9" is 61 (binary 111101) where "8" is 60 (111100): the last two bits
    // belong to no byte and must be zero.
    for (const char* bad : {"AP8QIGFueSBieXRlcz8",     // padding missing
                            "AP8QIGFueSBieXRlcz9=",    // bits left over
                            "AP8QIGFueSBieXRlcz8=\n",  // trailing line break
                            "AP8Q IGFueSBieXRlcz8=",   // a space inside
                            "AP8_IGFueSBieXRlcz8=",    // the URL-safe alphabet
                            "AP8QIGFueSBieXRlcz8==", "="}) {
        EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(base64_decode_exactly<32>(text), std::nullopt);  // 15 bytes, not 32
}

}  // namespace
}  // namespace updater

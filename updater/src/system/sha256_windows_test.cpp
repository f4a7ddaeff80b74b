// SHA-256 through BCrypt, run under Windows or Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include "system/sha256.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;

TEST(WindowsSha256, DigestsKnownInputs) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Three bytes and their padding fit in a single 64-byte block.
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // At 56 bytes, the marker byte and 8-byte length no longer fit in one block (56 + 1 + 8 = 65),
    // so the padding runs into a second one.
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

}  // namespace
}  // namespace updater

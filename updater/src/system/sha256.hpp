// SHA-256 digest, from the platform's own cryptography library.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace updater {

using Sha256Digest = std::array<unsigned char, 32>;

// A digest computed piece by piece, for input that is too large to hold at once. One
// implementation per platform (sha256_<library>.cpp). Throws std::runtime_error when the platform
// library fails.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view data);
    // The digest of everything given to update(); call it once, as the last use.
    Sha256Digest finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The 32-byte digest of `data`.
Sha256Digest sha256_digest(std::string_view data);

// `digest` as 64 lower-case hexadecimal digits.
std::string sha256_hex(const Sha256Digest& digest);

// The digest of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace updater

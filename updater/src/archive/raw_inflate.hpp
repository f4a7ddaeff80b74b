// A member's raw deflate stream inflated with ISA-L (its x86-64 and AArch64 code), and the
// CRC-32 of what comes out, computed on the way. About twice zlib's speed on one large member,
// where one stream cannot be split between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct inflate_state;

namespace updater {

class RawInflate {
  public:
    RawInflate();
    ~RawInflate();
    RawInflate(const RawInflate&) = delete;
    RawInflate& operator=(const RawInflate&) = delete;

    struct Step {
        std::size_t consumed = 0;  // bytes of the input taken
        std::size_t produced = 0;  // bytes written to the output
        bool finished = false;     // the stream's last block has ended
    };

    // Inflates from `in` into `out` as far as both allow. Throws std::runtime_error when the
    // stream is not valid deflate data.
    Step inflate(const unsigned char* in, std::size_t in_size, char* out, std::size_t out_size);

    // The CRC-32 of everything produced so far.
    std::uint32_t crc() const;

  private:
    std::unique_ptr<inflate_state> state_;
};

}  // namespace updater

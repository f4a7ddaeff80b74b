/*
 * Feeds caller-owned buffers to ISA-L step by step; the stream's position and CRC stay in state_
 * between calls.
 */
#include "archive/raw_inflate.hpp"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace updater {

RawInflate::RawInflate() : state_(std::make_unique<inflate_state>()) {
    isal_inflate_init(state_.get());
    // A raw stream, with the gzip CRC-32 (the one a ZIP member declares) of the output.
    state_->crc_flag = ISAL_GZIP_NO_HDR;
}

// Defined here, where inflate_state is a complete type, as unique_ptr needs to delete it.
RawInflate::~RawInflate() = default;

RawInflate::Step RawInflate::inflate(const unsigned char* in, std::size_t in_size, char* out,
                                     std::size_t out_size) {
    constexpr std::size_t LIMIT = std::numeric_limits<std::uint32_t>::max();
    inflate_state& state = *state_;
    state.next_in = const_cast<unsigned char*>(in);
    // ISA-L counts in 32 bits, so a larger buffer is offered only in part; the caller goes on from
    // the returned counts.
    state.avail_in = static_cast<std::uint32_t>(std::min(in_size, LIMIT));
    state.next_out = reinterpret_cast<unsigned char*>(out);
    state.avail_out = static_cast<std::uint32_t>(std::min(out_size, LIMIT));
    const std::uint32_t in_before = state.avail_in;
    const std::uint32_t out_before = state.avail_out;
    // Only negative codes are errors; running out of input or output is not.
    if (isal_inflate(&state) < 0) {
        throw std::runtime_error("invalid deflate data");
    }
    return {in_before - state.avail_in, out_before - state.avail_out,
            state.block_state == ISAL_BLOCK_FINISH};
}

std::uint32_t RawInflate::crc() const {
    return state_->crc;
}

}  // namespace updater

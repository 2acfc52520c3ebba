// Targets that take a sequence of protocol-2 messages read them from the
// input as a two-byte big-endian length and the payload each (the last one
// cut at the end of the input), and frame them as unencrypted packets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/buffer.h"

namespace velk {

struct FuzzMessage {
    const uint8_t* payload;
    size_t len;
};

// The next message at *data, or false when fewer than two bytes are left.
bool fuzz_next_message(const uint8_t** data, size_t* size, FuzzMessage* msg);

// Appends the payload as an unencrypted packet with the least padding.
void fuzz_frame_plain(ByteBuffer* out, const FuzzMessage& msg);

}  // namespace velk

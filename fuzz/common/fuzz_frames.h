// Targets that take a sequence of messages read them from the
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
// The same as a protocol-1 packet: zero padding and the check bytes.
void fuzz_frame_velk1(ByteBuffer* out, const FuzzMessage& msg);

// Makes in_fd a file that holds the stream, read from its start, and out_fd
// /dev/null: a connection for code that reads and writes on its own. Fixed
// numbers, because the code under test may close either.
void fuzz_stream_connection(const ByteBuffer* stream, int in_fd, int out_fd);

// A connected TCP pair on 127.0.0.1, so that address checks see a peer:
// the accepted end (the daemon's) and the connecting one.
void fuzz_loopback_pair(int* server, int* client);

// Called where a run has released everything: the call after the first run
// counts the open descriptors (pipes and /dev/null aside), a later call
// that finds more aborts (a run left some open, which a peer could repeat
// until none are left).
void fuzz_check_descriptors();

}  // namespace velk

// Framed messages between cooperating processes: a 32-bit big-endian length
// of what follows, a type byte, and the body of one ByteBuffer.
#pragma once

#include <cstdint>

#include "support/buffer.h"

namespace velk {

// The largest length field a receiver accepts (type byte plus body).
constexpr uint32_t VELK_MSG_MAX = 256 * 1024;

// Sends the unread bytes of m under the given type; m is not consumed.
int velk_msg_send(int fd, unsigned char type, ByteBuffer* m);
// Replaces the contents of m with the type byte and body of the next
// message. -1 without a log line when the peer closed before a header.
int velk_msg_recv(int fd, ByteBuffer* m);

}  // namespace velk

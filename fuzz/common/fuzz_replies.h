// Targets that play the server or agent of a client library: the input is
// what the other side says, messages each framed by a u32 length, written
// ahead into a socket the client reads to its end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk {

// A socket pair with the whole messages of data waiting on the client's end
// (a message cut short by the end of the input is left out: it would end the
// client as the end of the stream does, its buffer as large as its length
// claims). What the client writes waits unread at the other end, kept open
// for that. Both ends, or false.
bool fuzz_reply_socket(const uint8_t* data, size_t size, int* client_end, int* other_end);

}  // namespace velk

// Hand-over from the listener to a re-executed connection process: the
// configuration text and the protocol-1 server key travel as one framed
// message on descriptor 5; the connection arrives on 0 and 1 and the start-up
// pipe on 4.
#pragma once

#include <cstdint>

#include "support/buffer.h"

namespace velk {

// Version byte of the message.
constexpr unsigned char REEXEC_STATE_VERSION = 0;
// Descriptors of a re-executed process.
constexpr int REEXEC_STARTUP_PIPE_FD = 4;
constexpr int REEXEC_CONFIG_PASS_FD = 5;
// Every descriptor from here on is closed at start-up of a re-executed process.
constexpr int REEXEC_MIN_FREE_FD = 6;

// Writes one message with the text of conf (up to its first NUL) and the
// current server key; fatal when it cannot be written.
void send_rexec_state(int fd, ByteBuffer* conf);
// The same, but -1 with an error line when it cannot be written: the
// listener must outlive a connection process that ended before reading.
int send_rexec_state_ret(int fd, ByteBuffer* conf);
// Bytes of that message (the length its frame carries) for conf with a
// protocol-1 server key of server_key_bits (0: none), counting the key at the
// largest it can be.
uint32_t rexec_state_size(ByteBuffer* conf, int server_key_bits);
// Reads one message; appends the text and a NUL to conf when given, and
// installs the server key that came with it. Fatal on any failure.
void recv_rexec_state(int fd, ByteBuffer* conf);

// A descriptor, positioned at its start, that already holds the whole
// message: for a process that will read its own state back after
// re-executing, where writing into a socket pair could block forever.
int spool_rexec_state(ByteBuffer* conf);

// Replaces the connection process by a fresh run of the daemon with the
// connection on 0 and 1, startup_p on 4 and config_s[1] on 5. Returns only
// when the program could not be executed, with the descriptors set up again
// for serving the connection in this process.
void rexec_connection(int* sock_in, int* sock_out, int* newsock, int* startup_p, int config_s[2]);

}  // namespace velk

// The daemon's side of protocol-2 key exchange: the server proposal from the
// configuration and the loaded host keys, the connection's first exchange,
// and the server halves of fixed-group and group-exchange Diffie-Hellman and
// of elliptic-curve Diffie-Hellman (also run for every later exchange).
#pragma once

#include <cstdint>

#include "protocol/kex.h"

namespace velk {

// The connection's key-exchange state, and the session id (the exchange hash
// of the first exchange) that authentication signatures cover.

// Builds the proposal, creates the state with the daemon's handlers and
// host-key callbacks and runs the first exchange to its end.
void run_velk2_kex();

// The server halves, placed in KexState::kex.
void kexdh_server(KexState* kex);
void kexgex_server(KexState* kex);
void kexecdh_server(KexState* kex);

}  // namespace velk

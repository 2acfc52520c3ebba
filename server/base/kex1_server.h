// The daemon's side of the protocol-1 key exchange: the public keys it sends
// first, the session key the client returns encrypted under both of them,
// the session id, and the fake key that stands in when decryption fails so
// that a failure looks no different on the wire.
#pragma once

#include <cstdint>

#include <openssl/bn.h>

namespace velk {

// The protocol-1 session id of this connection (set by the exchange; in the
// monitor by SESSID).
extern uint8_t session_id[16];

// Decrypts the session-key integer in place with the server and host keys,
// the larger modulus first: the number of failed decryptions (0, 1 or 2).
int velk1_session_key(BIGNUM* session_key_int);

// The 32-byte session key (and the session id) made from the decrypted
// integer. With failures 0 the id must be given (sid_in) and the key is the
// integer's low 256 bits mixed with it; a failure, or an integer too long,
// gives the fake key and its id. sid_out receives the id in force.
// Returns 0 for the real key, 1 for the fake one.
int velk1_derive_session_key(const BIGNUM* session_key_int, int failures, const uint8_t sid_in[16],
                             uint8_t key[32], uint8_t sid_out[16]);

// Runs the exchange; afterwards encryption is on in both directions.
void do_velk1_kex();

}  // namespace velk

// The client's side of protocol-2 key exchange: the proposal built from the
// configuration with the host-key algorithms known for the host first, the
// first exchange of the connection, and the client halves of fixed-group and
// group-exchange Diffie-Hellman and of elliptic-curve Diffie-Hellman, which
// the engine also runs for every later exchange (and velk-keyscan with its
// own host-key callback).
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "crypto/key.h"
#include "protocol/kex.h"

namespace velk {

// Host and address of the connection, read by the host-key callback.
extern char* xxx_host;
extern struct sockaddr* xxx_hostaddr;
// The connection's key-exchange state (the client loop re-keys with it) and
// the session id, the exchange hash of the first exchange.

// Runs the first exchange with the server to its end; failures are fatal.
void velk_kex2(char* host, struct sockaddr* hostaddr, unsigned short port);

// The default host-key algorithms, those whose key type the known-hosts
// files hold for the host first (a new string).
char* order_hostkeyalgs(const char* host, struct sockaddr* hostaddr, unsigned short port);

// KexState::verify_host_key of velk: 0, or the process ends.
int verify_host_key_cb(KeyRecord* hostkey);

// Places the client halves below in KexState::kex.
void kex_set_client_methods(KexState* kex);

// The client halves, placed in KexState::kex.
void kexdh_client(KexState* kex);
void kexgex_client(KexState* kex);
void kexecdh_client(KexState* kex);

}  // namespace velk

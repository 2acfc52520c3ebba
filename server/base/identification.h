// The first bytes of a daemon connection: the identification lines of both
// sides, from which the protocol version and the peer's compatibility flags
// follow.
#pragma once

namespace velk {

// The daemon's line without its line end, and the client's line as read
// without its line end; both kept for the key exchange.
extern char* server_version_string;
extern char* client_version_string;

// Sends the daemon's line, reads and checks the client's and chooses the
// protocol. Returns only when the connection goes on; every refusal ends the
// process with status 255.
void exchange_version_banners(int sock_in, int sock_out);

}  // namespace velk

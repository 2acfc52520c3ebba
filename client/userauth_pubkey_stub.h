// Public-key and host-based authentication of the client.
// stub: replaced when public-key and host-based authentication land.
#pragma once

#include "client/sshconnect2.h"

namespace velk {

// Builds the queue of candidate keys (and opens the agent connection).
void collect_identities(ClientAuthContext* ctx);
// Closes the agent connection and releases the queue.
void release_identities(ClientAuthContext* ctx);
int userauth_pubkey(ClientAuthContext* ctx);
int userauth_hostbased(ClientAuthContext* ctx);

}  // namespace velk

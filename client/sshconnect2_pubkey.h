// The client's key methods of protocol-2 user authentication: "publickey"
// over a queue of candidate keys (identity files, then the agent's keys),
// offered first without a signature, and "hostbased" with the client host's
// own keys.
#pragma once

#include "client/sshconnect2.h"
#include "crypto/key.h"

namespace velk {

// One candidate key of public-key authentication.
struct IdentityEntry {
    IdentityEntry* next;
    IdentityEntry* prev;
    AgentConnection* ac;  // the agent that holds the key, or none
    KeyRecord* key;       // public key; none while the file's public part is unknown
    char* filename;       // identity file, or the agent's comment (owned)
    int tried;            // times the entry was taken up
    int isprivate;        // key is a private key loaded from the file
    int userprovided;     // named by the command line or the configuration
};

// Builds the queue of candidate keys and opens the agent connection.
void collect_identities(ClientAuthContext* ctx);
// Closes the agent connection and releases the queue.
void release_identities(ClientAuthContext* ctx);

int userauth_pubkey(ClientAuthContext* ctx);
int userauth_hostbased(ClientAuthContext* ctx);

}  // namespace velk

// The agent's side of the agent protocol: the two identity tables, the
// table of sockets, and the request handlers that the select loop of
// velk-agent runs for each complete request of a connection.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "crypto/key.h"
#include "protocol/fdset.h"
#include "support/buffer.h"

namespace velk {

// One held key.
struct AgentIdentity {
    AgentIdentity* next;
    KeyRecord* key;  // private, owned
    char* comment;   // owned; the provider path for token keys
    char* provider;  // provider path of a token key, or null
    uint32_t death;  // seconds since the epoch; 0 = never
    int confirm;     // each use must be confirmed by the user
};

// Table 1 holds protocol-1 RSA keys, table 2 every other key.
struct AgentIdentityTable {
    int32_t nentries;
    AgentIdentity* head;
};

enum AgentSocketKind : int {
    AUTH_UNUSED = 0,
    AUTH_SOCKET = 1,
    AUTH_CONNECTION = 2,
};

struct AgentSocket {
    int fd;
    int type;            // AgentSocketKind
    ByteBuffer input;    // bytes read, not yet taken as a request
    ByteBuffer output;   // framed replies not yet written
    ByteBuffer request;  // the request being handled
};

// The longest request frame a connection may send.
constexpr uint32_t AGENT_MAX_REQUEST = 256 * 1024;
// Unsent replies at which a connection is neither read nor served until its
// client takes some: one that sends without reading cannot make the agent
// grow until it ends.
constexpr uint32_t AGENT_MAX_OUTPUT = 256 * 1024;

// Process-wide state of the agent.
extern AgentSocket* sockets;
extern unsigned int sockets_alloc;
extern int locked;
extern long lifetime;  // default lifetime of added keys (-t); 0 = none

// Empties both identity tables (and the lock) and drops every socket entry:
// the state of a fresh agent.
void idtab_init();
AgentIdentityTable* idtab_lookup(int version);
AgentIdentity* find_agent_identity(const KeyRecord* key, int version);

void add_agent_socket(int type, int fd);
void close_agent_socket(AgentSocket* e);

// Handles the complete requests in the connection's input, in order, while
// its unsent replies stay below AGENT_MAX_OUTPUT: 0, or -1 when the
// connection was closed (an oversized frame).
int process_agent_input(AgentSocket* e);

// Seconds until the next key expires (0 = none), after removing the keys
// whose time has come.
uint32_t expire_identities();

// The select loop's two halves.
void prepare_select(FdWord** fdrp, FdWord** fdwp, int* fdl, size_t* nallocp, struct timeval** tvpp,
                    int parent_alive_interval);
void service_agent_sockets(FdWord* readset, FdWord* writeset);

// 1 when a token provider path may be handed to the helper: its resolved
// form (stored in resolved, PATH_MAX bytes) lies below an allowed directory.
int provider_path_allowed(const char* provider, char* resolved);

}  // namespace velk

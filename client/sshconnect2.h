// The client's protocol-2 user authentication: the "ssh-userauth" service
// request, the method table with its preference walk over the server's
// lists, and the methods "none", "password" (with the server's password
// change request) and "keyboard-interactive". Public-key and host-based
// authentication plug into the same table and driver.
#pragma once

#include <cstdint>

#include "client/clientstate.h"

namespace velk {

struct IdentityEntry;
struct AgentConnection;
struct ClientAuthMethod;

// The state of one authentication run, on the driver's stack.
struct ClientAuthContext {
    const char* server_user;
    const char* local_user;
    const char* host;
    const char* service;  // "ssh-connection"
    const ClientAuthMethod* method;
    int success;     // set by the success handler; ends the dispatch loop
    char* authlist;  // the server's last list of methods that can continue (owned)
    // The candidate keys of public-key authentication, in the order tried.
    IdentityEntry* identities_first;
    IdentityEntry* identities_last;
    AgentConnection* agent;
    HostbasedKeys* sensitive;
    int info_req_seen;  // the server sent a keyboard-interactive information request
    void* methoddata;   // owned by the running method
};

// 1 when the method sent a request, 0 when it had nothing to send (it is then
// never chosen again in this process).
using ClientAuthFn = int (*)(ClientAuthContext* ctx);

struct ClientAuthMethod {
    const char* name;  // null in the end row
    ClientAuthFn userauth;
    void (*cleanup)(ClientAuthContext* ctx);
    int* enabled;     // setting that must be non-zero; none: never chosen by the walk
    int* batch_flag;  // setting that, when non-zero, keeps the method from being chosen
};

// The method table; its order is the default preference order.
extern const ClientAuthMethod authmethods[];

// Authenticates as server_user; returns only once the server accepted.
void velk_userauth2(const char* local_user, const char* server_user, char* host, HostbasedKeys* sensitive);

// Leaves the current method and starts the next one for authlist (taken
// over by the context), or for the stored list when none is given.
void userauth(ClientAuthContext* ctx, char* authlist);
// The next method to try for the server's list; none when no method is left.
const ClientAuthMethod* next_auth_method(const char* authlist);
const ClientAuthMethod* authmethod_lookup(const char* name);
int authmethod_is_enabled(const ClientAuthMethod* method);
// The enabled methods in table order, joined by "," (a new string).
char* enabled_auth_methods();

// The request header of every method: type, server user, service, method name.
void userauth_request_start(const ClientAuthContext* ctx);

// Forgets the walk, the disabled methods and the attempt counters, as in a
// fresh process (for tests that run several authentications).
void userauth2_reset_process_state();

}  // namespace velk

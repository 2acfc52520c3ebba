// Protocol-2 key exchange and user authentication of the client.
// stub: replaced when the client key exchange and user authentication land.
#pragma once

#include <sys/socket.h>

#include "client/clientstate.h"

namespace velk {

// Runs the key exchange with the server (verifying its host key).
void velk_kex2(char* host, struct sockaddr* hostaddr, unsigned short port);
// Authenticates the server user; returns only when authenticated.
void velk_userauth2(const char* local_user, const char* server_user, char* host, HostbasedKeys* sensitive);

}  // namespace velk

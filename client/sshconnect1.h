// Protocol-1 key exchange and user authentication of the client.
#pragma once

#include <sys/socket.h>

#include "client/clientstate.h"

namespace velk {

// Reads the server's keys, has the host key checked, sends the encrypted
// session key and turns encryption on; every failure ends the process.
void velk_kex(char* host, struct sockaddr* hostaddr);
// Names the user and tries rhosts-RSA, RSA (agent, then identity files), TIS
// and the password in that order; returns once one succeeds.
void velk_userauth1(const char* local_user, const char* server_user, char* host, HostbasedKeys* sensitive);

}  // namespace velk

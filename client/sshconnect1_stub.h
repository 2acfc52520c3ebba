// Protocol-1 key exchange and user authentication of the client.
// stub: replaced when the protocol-1 client key exchange and authentication land.
#pragma once

#include <sys/socket.h>

#include "client/clientstate.h"

namespace velk {

void velk_kex(char* host, struct sockaddr* hostaddr);
void velk_userauth1(const char* local_user, const char* server_user, char* host, HostbasedKeys* sensitive);

}  // namespace velk

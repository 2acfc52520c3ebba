#include "client/sshconnect1_stub.h"

#include "support/log.h"

namespace velk {

// stub: replaced when the protocol-1 client key exchange lands.
void velk_kex(char*, struct sockaddr*) {
    fatal("%s: protocol 1 key exchange is not available in this build yet", "velk_kex");
}

// stub: replaced when the protocol-1 client authentication lands.
void velk_userauth1(const char*, const char*, char*, HostbasedKeys*) {
    fatal("%s: protocol 1 user authentication is not available in this build yet", "velk_userauth1");
}

}  // namespace velk

#include "client/sshconnect2_stub.h"

#include "support/log.h"

namespace velk {

// stub: replaced when the client key exchange lands.
void velk_kex2(char*, struct sockaddr*, unsigned short) {
    fatal("%s: protocol 2 key exchange is not available in this build yet", "velk_kex2");
}

// stub: replaced when the client user authentication lands.
void velk_userauth2(const char*, const char*, char*, HostbasedKeys*) {
    fatal("%s: protocol 2 user authentication is not available in this build yet", "velk_userauth2");
}

}  // namespace velk

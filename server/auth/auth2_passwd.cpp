// The method "password": a password check; password changes are refused.
#include <cstring>

#include "protocol/packet.h"
#include "server/auth/auth.h"
#include "server/auth/auth2_methods.h"
#include "server/auth/auth_passwd.h"
#include "server/base/monitor_wrap.h"
#include "server/base/servconf.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

void wipe_and_free(char* s, uint32_t len) {
    explicit_bzero(s, len);
    xfree(s);
}

int auth2_try_password(AuthContext* authctxt) {
    int change = static_cast<int>(packet_get_char());  // change flag
    uint32_t len = 0;
    auto* password = static_cast<char*>(packet_get_string(&len));  // password
    if (change) {
        uint32_t newlen = 0;
        wipe_and_free(static_cast<char*>(packet_get_string(&newlen)), newlen);  // new password
    }
    // The integrity check ends the process: wipe first.
    if (packet_remaining() > 0) explicit_bzero(password, len);
    packet_check_eom_at("auth2-passwd", __LINE__);

    int authenticated = 0;
    if (change)
        logit("password change not supported");
    else if (PRIVSEP(auth_password(authctxt, password)) == 1)
        authenticated = 1;
    wipe_and_free(password, len);
    return authenticated;
}

}  // namespace

Proto2MethodEntry method_passwd = {"password", &auth2_try_password, &options.password_authentication};

}  // namespace velk

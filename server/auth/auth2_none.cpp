// The method "none": usable once per connection; it succeeds only for an
// empty password where empty passwords are permitted.
#include "protocol/packet.h"
#include "server/auth/auth.h"
#include "server/auth/auth2_methods.h"
#include "server/auth/auth_passwd.h"
#include "server/base/monitor_wrap.h"
#include "server/base/servconf.h"

namespace velk {

namespace {

int auth2_try_none(AuthContext* authctxt) {
    none_enabled = 0;
    packet_check_eom_at("auth2-none", __LINE__);
    if (options.permit_empty_passwords && options.password_authentication)
        return PRIVSEP(auth_password(authctxt, ""));
    return 0;
}

}  // namespace

Proto2MethodEntry method_none = {"none", &auth2_try_none, &none_enabled};

}  // namespace velk

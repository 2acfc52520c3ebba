// Methods of the table whose modules have not landed yet. Each refuses every
// request; each goes when its module arrives.
#include "server/auth.h"
#include "server/auth2_methods.h"
#include "server/servconf.h"
#include "support/log.h"

namespace velk {

namespace {

int refuse(const char* method) {
    debug("%s authentication is not available yet", method);
    return 0;
}

// stub: replaced when keyboard-interactive authentication lands.
int auth2_try_kbdint(AuthContext*) {
    return refuse("keyboard-interactive");
}

}  // namespace

Proto2MethodEntry method_kbdint = {"keyboard-interactive", &auth2_try_kbdint,
                                   &options.kbd_interactive_authentication};

}  // namespace velk

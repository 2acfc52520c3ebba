/*
 * Checks a comma-separated list of authentication methods against a fixed table. The table pairs
 * each name with a pointer to its switch, so auth2_methods_valid sees the settings as they are at
 * the time of the call.
 */
#include "server/auth2_methods.h"

#include <cstring>

#include "server/servconf.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

int none_enabled = 1;

namespace {

struct AuthMethodName {
    const char* name;
    const int* enabled;  // the switch of the method, or null
};

// In the order of failure replies.
const AuthMethodName auth_method_names[] = {
    {"none", &none_enabled},
    {"publickey", &options.pubkey_authentication},
    {"gssapi-with-mic", &options.gssapi_authentication},
    {"password", &options.password_authentication},
    {"keyboard-interactive", &options.kbd_interactive_authentication},
    {"hostbased", &options.hostbased_authentication},
    {nullptr, nullptr},
};

// The comparison is exact and case-sensitive; null means the name is unknown.
const AuthMethodName* find_method(const char* name) {
    for (const AuthMethodName* m = auth_method_names; m->name != nullptr; m++)
        if (strcmp(m->name, name) == 0) return m;
    return nullptr;
}

}  // namespace

int auth2_methods_valid(const char* methods, int need_enable) {
    if (*methods == '\0') {
        error("empty authentication method list");
        return -1;
    }
    // strsep overwrites the commas and moves cp, so it works on a copy: omethods keeps the address
    // to free, and methods stays whole for the error message.
    char* omethods = xstrdup(methods);
    char* cp = omethods;
    int ret = 0;
    // Each piece between commas is a name, an empty one included.
    for (char* method = strsep(&cp, ","); method != nullptr; method = strsep(&cp, ",")) {
        // For "publickey,,password" the second piece is empty, matches no table name and makes the
        // whole list invalid.
        const AuthMethodName* m = find_method(method);
        if (m == nullptr) {
            error("Unknown authentication method \"%s\" in list", method);
            ret = -1;
            break;
        }
        if (need_enable && (m->enabled == nullptr || *m->enabled == 0)) {
            error("Disabled method \"%s\" in AuthenticationMethods list \"%s\"", method, methods);
            ret = -1;
            break;
        }
    }
    xfree(omethods);
    return ret;
}

}  // namespace velk

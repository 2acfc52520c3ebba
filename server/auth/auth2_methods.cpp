/*
 * Holds the table of protocol-2 authentication methods and checks configured method lists against
 * it. A list is split at its commas, each name is looked up in the table, and the check stops at
 * the first name that is unknown or, when asked for, switched off. The switches are read through
 * pointers, so current settings count.
 */
#include "server/auth/auth2_methods.h"

#include <cstring>

#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

int none_enabled = 1;

Proto2MethodEntry* const authmethods[] = {
    &method_none, &method_pubkey, &method_gssapi, &method_passwd, &method_kbdint, &method_hostbased, nullptr,
};

namespace {

const Proto2MethodEntry* find_method(const char* name) {
    for (Proto2MethodEntry* const* m = authmethods; *m != nullptr; m++)
        if (strcmp((*m)->name, name) == 0) return *m;
    return nullptr;
}

}  // namespace

int auth2_methods_valid(const char* methods, int need_enable) {
    if (*methods == '\0') {
        error("empty authentication method list");
        return -1;
    }
    // strsep writes into the string and moves cp, so it works on a copy, and omethods keeps the
    // address to free.
    char* omethods = xstrdup(methods);
    char* cp = omethods;
    int ret = 0;
    // Each piece between commas is a name, an empty one included.
    for (char* method = strsep(&cp, ","); method != nullptr; method = strsep(&cp, ",")) {
        const Proto2MethodEntry* m = find_method(method);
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

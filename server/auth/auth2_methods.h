// The protocol-2 user authentication methods the daemon knows, in the order
// of failure replies, and the check of AuthenticationMethods lists against
// them.
#pragma once

namespace velk {

struct AuthContext;

// Reads the rest of the request from the current packet; 1 when it
// authenticates the user. May set postponed or server_caused_failure.
using Proto2MethodFn = int (*)(AuthContext* authctxt);

struct Proto2MethodEntry {
    const char* name;  // on the wire
    Proto2MethodFn userauth;
    int* enabled;  // the switch of the method, or null
};

// Each defined by its method's module.
extern Proto2MethodEntry method_none;
extern Proto2MethodEntry method_pubkey;
extern Proto2MethodEntry method_gssapi;
extern Proto2MethodEntry method_passwd;
extern Proto2MethodEntry method_kbdint;
extern Proto2MethodEntry method_hostbased;

// Every method, ended by null.
extern Proto2MethodEntry* const authmethods[];

// 1 until the method "none" was used once on this connection.
extern int none_enabled;

// 0 when every comma-separated name is a known method (and, with need_enable,
// a switched-on one); otherwise logs why and returns -1.
int auth2_methods_valid(const char* methods, int need_enable);

}  // namespace velk

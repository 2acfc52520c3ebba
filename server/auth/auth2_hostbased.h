// The protocol-2 "hostbased" method and its host-key decision.
#pragma once

struct passwd;

namespace velk {

struct AuthContext;
struct KeyRecord;

// The method handler (its row of the method table is method_hostbased).
int userauth_hostbased(AuthContext* authctxt);

// 1 when key, the host key of chost, may vouch for cuser logging in as pw:
// not revoked, the trust files allow, and the key (or its authority) is in
// the known-hosts files. A trailing "." of chost is removed in place. The
// monitor's KEYALLOWED handler calls it under privilege separation.
int hostbased_key_allowed(struct passwd* pw, const char* cuser, char* chost, KeyRecord* key);

}  // namespace velk

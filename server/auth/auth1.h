// Protocol-1 user authentication: the user message, then one method message
// at a time (password, RSA, rhosts-RSA, challenge-response) until one
// succeeds or too many have failed.
#pragma once

namespace velk {

struct AuthContext;
struct KeyRecord;

// Returns once SSH_SMSG_SUCCESS was sent.
void do_authentication(AuthContext* authctxt);

// 1 when the client host's trust files admit cuser and the host proves it
// holds client_host_key (listed for it in the known-hosts pair).
int auth_rhosts_rsa(AuthContext* authctxt, const char* cuser, KeyRecord* client_host_key);

}  // namespace velk

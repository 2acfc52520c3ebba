// Protocol-1 user authentication: the user message, then one method message
// at a time (password, RSA, rhosts-RSA, challenge-response) until one
// succeeds or too many have failed.
#pragma once

namespace velk {

struct AuthContext;
struct KeyRecord;

// Returns once SSH_SMSG_SUCCESS was sent.
void do_authentication(AuthContext* authctxt);

// Hooks of the methods other subsystems provide: the challenge-response
// devices and the rhosts trust files. Until those land they refuse.
char* get_challenge(AuthContext* authctxt);
int verify_response(AuthContext* authctxt, const char* response);
void abandon_challenge_response(AuthContext* authctxt);
int auth_rhosts_rsa(AuthContext* authctxt, const char* cuser, KeyRecord* client_host_key);

}  // namespace velk

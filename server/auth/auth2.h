// The protocol-2 user authentication service "ssh-userauth": the requests,
// the methods' results with the root rule and AuthenticationMethods lists,
// failure replies, the pre-authentication banner.
#pragma once

#include <cstdint>

namespace velk {

struct AuthContext;

// Largest banner text sent: what fits one monitor message beside its type
// byte and the string's length.
constexpr uint32_t AUTH2_BANNER_MAX_SEND = 256 * 1024 - 5;
// Larger banner files are not sent at all.
constexpr long AUTH2_BANNER_MAX_FILE = 1024 * 1024;

// Runs user authentication on the dispatch table until it succeeds.
void do_authentication2(AuthContext* authctxt);

// Handlers of SSH_MSG_SERVICE_REQUEST and SSH_MSG_USERAUTH_REQUEST.
void input_service_request(int type, uint32_t seq, void* ctxt);
void input_userauth_request(int type, uint32_t seq, void* ctxt);

// Ends one attempt with its reply (none for a postponed method); methods
// that finish later call it themselves.
void userauth_finish(AuthContext* authctxt, int authenticated, const char* method, const char* submethod);

// The banner file's text (at most AUTH2_BANNER_MAX_SEND bytes) as a new
// string, or null when there is none to send.
char* auth2_read_banner();
void userauth_send_banner(const char* msg);

// Fills authctxt->auth_methods from AuthenticationMethods: 0, or -1 when no
// list survives.
int auth2_setup_methods_lists(AuthContext* authctxt);
// Records method's success: 1 when a list is now complete, else 0.
int auth2_update_methods_lists(AuthContext* authctxt, const char* method);

}  // namespace velk

// The Kerberos password check: a ticket obtained with the user's password,
// verified against our own host key, kept in a session cache that the
// user's programs see as KRB5CCNAME; and the private cache files it and
// delegated GSSAPI credentials are stored in.
#pragma once

#include <krb5.h>

namespace velk {

struct AuthContext;

// 1 accepted, 0 refused, -1: let the local password check decide.
int auth_krb5_password(AuthContext* authctxt, const char* password);
// Destroys the session cache and frees the principal and the context.
void krb5_cleanup_proc(AuthContext* authctxt);
// A new FILE cache /tmp/krb5cc_<euid>_XXXXXXXXXX, mode 0600; 0 or an error code.
krb5_error_code velk_krb5_cc_gen(krb5_context ctx, krb5_ccache* ccache);
krb5_error_code auth_krb5_init(AuthContext* authctxt);

}  // namespace velk

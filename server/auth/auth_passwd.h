// Password checks shared by both protocol versions: the stored-hash
// comparison, and the shadow database's account and password expiry with
// their warnings for the user.
#pragma once

struct spwd;

namespace velk {

struct AuthContext;

// 1 when password is right and the login allowed, else 0. The same checks
// run for users that are not valid and for refused root logins.
int auth_password(AuthContext* authctxt, const char* password);

// The comparison with the stored hash alone: 1 equal, 0 not.
int sys_auth_passwd(AuthContext* authctxt, const char* password);

// The setting a password is hashed with when checked against stored: stored
// itself, or the fake account's setting when stored can never match.
const char* passwd_check_setting(const char* stored);

// 1 when the shadow entry's account has expired; a warning goes to loginmsg
// when the expiry is near.
int auth_shadow_acctexpired(struct spwd* spw);

// 1 when the account's password must be changed now; a warning goes to
// loginmsg when that is near.
int auth_shadow_pwexpired(AuthContext* authctxt);

}  // namespace velk

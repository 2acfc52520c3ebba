// The daemon's two hand-offs under privilege separation: the fork of the
// unprivileged, confined child that runs key exchange and authentication,
// and after authentication the fork of the user's child (or, for root and
// UseLogin, the end of privilege separation), with the installation of the
// transport in the process that continues.
#pragma once

namespace velk {

struct AuthContext;

// 1 until the pre-authentication child has ended in the monitor.
extern int privsep_is_preauth;

// 1 in the monitor once the child has authenticated the user and ended; 0 in
// the child, which then runs key exchange and authentication.
int privsep_preauth(AuthContext* authctxt);
// Changes root, groups and ids of the pre-authentication child.
void drop_preauth_privileges();
// Returns in the process that continues the connection, with the key and
// packet state installed; the monitor serves the user's child until it ends.
void start_postauth_privsep(AuthContext* authctxt);
// Puts the keyboard-interactive device that asks the monitor in place.
void privsep_challenge_enable();

}  // namespace velk

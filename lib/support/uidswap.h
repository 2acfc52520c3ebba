// Acting with a user's rights for a while, and giving up privileges for good.
#pragma once

#include <pwd.h>
#include <sys/types.h>

namespace velk {

// Effective uid, gid and supplementary groups become the user's; does
// nothing unless running with effective uid 0.
void temporarily_use_uid(const struct passwd* pw);
// Undoes temporarily_use_uid.
void restore_uid();
// Real, effective and saved gid and uid become the user's, verified.
void permanently_set_uid(const struct passwd* pw);
// Real, effective and saved uid become uid, verified; groups untouched.
void permanently_drop_suid(uid_t uid);

}  // namespace velk

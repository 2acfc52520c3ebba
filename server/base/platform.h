// Hooks through which the daemon adapts to the platform around forks, user
// contexts and a few fixed answers. This platform has no process contracts
// or projects, so the fork and project hooks do nothing.
#pragma once

#include <sys/types.h>

struct passwd;

namespace velk {

void platform_pre_listen();
void platform_pre_fork();
// pid is negative after a failed fork.
void platform_post_fork_parent(pid_t pid);
void platform_post_fork_child();
// 1 when the real or the effective uid is 0.
int platform_privileged_uidswap();
void platform_setusercontext(struct passwd* pw);
void platform_setusercontext_post_groups(struct passwd* pw);
// Always null: the Kerberos code then uses the user name.
char* platform_krb5_get_principal_name(const char* user);
// 1 for the only owner accepted for system directories in safe paths (root).
int platform_sys_dir_uid(uid_t uid);

}  // namespace velk

/*
 * Gives the platform hooks empty bodies or simple answers. The exception is
 * platform_setusercontext_post_groups, which reads the shared options record and hands use_privsep
 * to do_pam_setcred, so the configuration must have been read before it runs.
 */
#include "server/base/platform.h"

#include <unistd.h>

#include "server/auth/auth_pam.h"
#include "server/base/servconf.h"

namespace velk {

void platform_pre_listen() {}

void platform_pre_fork() {}

void platform_post_fork_parent(pid_t /*pid*/) {}

void platform_post_fork_child() {}

int platform_privileged_uidswap() {
    return getuid() == 0 || geteuid() == 0 ? 1 : 0;
}

void platform_setusercontext(struct passwd* /*pw*/) {}

void platform_setusercontext_post_groups(struct passwd* /*pw*/) {
    if (options.use_pam) do_pam_setcred(use_privsep);
}

char* platform_krb5_get_principal_name(const char* /*user*/) {
    return nullptr;
}

int platform_sys_dir_uid(uid_t uid) {
    return uid == 0 ? 1 : 0;
}

}  // namespace velk

/*
 * Splits a connection into a privileged monitor and an unprivileged child by forking, once before
 * authentication and, for ordinary users, once after it. privsep_preauth returns in both
 * processes: the child goes on to authenticate the user, and the parent serves it through pmonitor
 * and returns once it has been reaped. start_postauth_privsep builds on the pmonitor set up there,
 * so it has to come second. It either ends the separation or forks the user's child, and the
 * process that comes out of it installs the key and packet state.
 */
#include "server/privsep/privsep.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/rand.h>

#include "protocol/kex.h"
#include "protocol/packet.h"
#include "server/auth/auth.h"
#include "server/auth/auth2_chall.h"
#include "server/base/hostkeys.h"
#include "server/base/kex_server.h"
#include "server/base/monitor_wrap.h"
#include "server/base/servconf.h"
#include "server/base/velkd.h"
#include "server/privsep/monitor.h"
#include "server/privsep/sandbox.h"
#include "server/session/session_exec.h"
#include "support/config.h"
#include "support/log.h"
#include "support/port.h"
#include "support/random.h"
#include "support/uidswap.h"

namespace velk {

int privsep_is_preauth = 1;

namespace {

// A forked child must not continue its parent's keystreams.
void reseed_after_fork() {
    arc4random_stir();
    unsigned char rnd[1024];
    arc4random_buf(rnd, sizeof(rnd));
    RAND_seed(rnd, sizeof(rnd));
    explicit_bzero(rnd, sizeof(rnd));
}

// Interrupted waits are retried. The flag and the recorded pid are reset before the status is
// judged, so fatal never runs with the pid of a child that is already reaped.
void wait_preauth_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        pmonitor->child_pid = -1;
        fatal("%s: waitpid: %s", "privsep_preauth", strerror(errno));
    }
    privsep_is_preauth = 0;
    pmonitor->child_pid = -1;
    if (WIFSIGNALED(status))
        fatal("%s: preauth child terminated by signal %d", "privsep_preauth", WTERMSIG(status));
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        fatal("%s: preauth child exited with status %d", "privsep_preauth", WEXITSTATUS(status));
}

}  // namespace

void privsep_challenge_enable() {
    devices[0] = &mm_velkpam_device;
}

void drop_preauth_privileges() {
    privsep_challenge_enable();
    reseed_after_fork();
    demote_sensitive_data();
    if (chroot(VELK_PRIVSEP_PATH) == -1) fatal("chroot(\"%s\"): %s", VELK_PRIVSEP_PATH, strerror(errno));
    // chroot leaves the working directory where it was, which would still be outside the new root.
    if (chdir("/") == -1) fatal("chdir(\"/\"): %s", strerror(errno));
    debug3("privsep user:group %u:%u", static_cast<unsigned int>(privsep_pw->pw_uid),
           static_cast<unsigned int>(privsep_pw->pw_gid));
    // The inherited supplementary groups are replaced by this single one. This needs root, as
    // chroot does, so both come before permanently_set_uid.
    gid_t gidset[1] = {privsep_pw->pw_gid};
    if (setgroups(1, gidset) < 0) fatal("setgroups: %.100s", strerror(errno));
    permanently_set_uid(privsep_pw);
}

int privsep_preauth(AuthContext* authctxt) {
    // The compression state does not cross from the child to the monitor:
    // streams must start after authentication, when fresh ones are identical.
    if (options.compression == COMP_ZLIB) {
        debug("Compression yes acts as delayed under privilege separation");
        options.compression = COMP_DELAYED;
    }
    // Created before the fork so that both processes hold its descriptors; each then uses its own
    // side.
    pmonitor = monitor_init();
    pmonitor->kex_slot = &xxx_kex;
    // Other non-zero values of use_privsep give no record, and a null box skips the hooks on both
    // sides of the fork.
    Sandbox* box = use_privsep == PRIVSEP_ON ? velk_sandbox_init() : nullptr;

    pid_t pid = fork();
    if (pid == -1) fatal("fork of unprivileged child failed");
    if (pid != 0) {
        debug2("Network child is on pid %ld", static_cast<long>(pid));
        pmonitor->child_pid = pid;
        if (box != nullptr) velk_sandbox_parent_preauth(box, pid);
        monitor_child_preauth(authctxt, pmonitor);
        monitor_sync(pmonitor);
        wait_preauth_child(pid);
        if (box != nullptr) velk_sandbox_parent_finish(box);
        return 1;
    }

    // The child gives up the monitor's ends. The -1 marks keep a later close from hitting a reused
    // descriptor number.
    close(pmonitor->monitor_fd);
    close(pmonitor->log_read_fd);
    pmonitor->monitor_fd = pmonitor->log_read_fd = -1;
    set_log_handler(mm_log_handler, pmonitor);
    // Changing root and groups needs root, so a daemon started by an ordinary user skips the whole
    // step.
    if (getuid() == 0 || geteuid() == 0) drop_preauth_privileges();
    setproctitle("%s", "[net]");
    if (box != nullptr) velk_sandbox_child(box);
    return 0;
}

void start_postauth_privsep(AuthContext* authctxt) {
    if (authctxt->pw->pw_uid == 0 || options.use_login) {
        // The monitor runs the session itself, with full privileges.
        use_privsep = 0;
    } else {
        monitor_reinit(pmonitor);
        pmonitor->child_pid = fork();
        if (pmonitor->child_pid == -1) fatal("fork of unprivileged child failed");
        if (pmonitor->child_pid != 0) {
            verbose("User child is on pid %ld", static_cast<long>(pmonitor->child_pid));
            // Clears the monitor's copy; the child keeps its own from the fork.
            buffer_clear(&loginmsg);
            monitor_child_postauth(pmonitor);
        }
        close(pmonitor->monitor_fd);
        pmonitor->monitor_fd = -1;
        demote_sensitive_data();
        reseed_after_fork();
        do_setusercontext(authctxt->pw);
    }
    // Reached by the user's child and by the process that gave up separation, while the monitor
    // stays in monitor_child_postauth.
    monitor_apply_keystate(pmonitor);
    packet_set_authenticated();
}

}  // namespace velk

/*
 * Fills in calls that BSD programs rely on, built from Linux and glibc primitives. The functions
 * mostly stand alone and report failure through their return value, but xmmap ends the process
 * when its backing file cannot be created or sized. openpty and xmmap briefly change process-wide
 * settings, the SIGCHLD action and the umask, and then put them back.
 */
#include "support/port.h"

#include <crypt.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "support/log.h"
#include "support/md5crypt.h"
#include "support/misc.h"
#include "support/xmalloc.h"

namespace velk {

// The outputs are written only after both ids pass the checks, so on -1 the caller's variables
// keep their old values.
int getpeereid(int sock, uid_t* euid, gid_t* gid) {
    struct ucred cred = {};
    socklen_t len = sizeof(cred);
    if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) == -1) return -1;
    // Sockets without a local peer report the ids as -1.
    if (len != sizeof(cred) || cred.uid == static_cast<uid_t>(-1) || cred.gid == static_cast<gid_t>(-1)) {
        errno = ENOTCONN;
        return -1;
    }
    *euid = cred.uid;
    *gid = cred.gid;
    return 0;
}

char* velk_get_progname(const char* argv0) {
    static char unknown[] = "unknown";
    if (argv0 == nullptr) return unknown;
    const char* slash = strrchr(argv0, '/');
    // "/usr/sbin/velkd" gives "velkd", a name without a slash is copied whole, and a trailing
    // slash gives an empty string.
    return xstrdup(slash != nullptr ? slash + 1 : argv0);
}

int setlogin(const char*) {
    return 0;
}

void compat_init_setproctitle(int, char*[]) {}

void setproctitle(const char*, ...) {}

mysig_t mysignal(int sig, mysig_t handler) {
    struct sigaction old = {};
    if (sigaction(sig, nullptr, &old) == -1) return SIG_ERR;
    if (old.sa_handler == handler) return old.sa_handler;
    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sa.sa_handler = handler;
    if (sigaction(sig, &sa, nullptr) == -1) return SIG_ERR;
    return old.sa_handler;
}

int openpty(int* amaster, int* aslave, char*, struct termios*, struct winsize*) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master == -1) return -1;

    // grantpt may run a helper whose exit a SIGCHLD handler must not reap;
    // the complete previous action (flags included) goes back afterwards.
    struct sigaction old_chld = {};
    int have_old = sigaction(SIGCHLD, nullptr, &old_chld) == 0;
    mysignal(SIGCHLD, SIG_DFL);
    int granted = grantpt(master);
    // Skipped when the old action could not be read, since old_chld would then be all zeros rather
    // than the real action.
    if (have_old) sigaction(SIGCHLD, &old_chld, nullptr);

    char slave_name[64];
    // The order matters: the slave side cannot be opened until grantpt and then unlockpt have
    // succeeded on the master.
    if (granted == -1 || unlockpt(master) == -1 || ptsname_r(master, slave_name, sizeof(slave_name)) != 0) {
        close(master);
        return -1;
    }
    int slave = open(slave_name, O_RDWR | O_NOCTTY);
    if (slave == -1) {
        close(master);
        return -1;
    }
    *amaster = master;
    *aslave = slave;
    return 0;
}

void* xmmap(size_t size) {
    void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_SHARED, -1, 0);
    if (address != MAP_FAILED) return address;

    static const char mm_template[] = "/run/velkd.mm.XXXXXXXX";
    char path[sizeof(mm_template)];
    memcpy(path, mm_template, sizeof(mm_template));
    // Masks out everything but owner read and write, whatever mode the file is created with.
    mode_t old_umask = umask(0177);
    int fd = velk_mkstemp(path);
    int saved_errno = errno;
    umask(old_umask);
    if (fd == -1) fatal("mkstemp(\"%s\"): %s", mm_template, strerror(saved_errno));
    // The name goes at once, so no file is left behind; the storage lives on through the
    // descriptor and then the mapping.
    unlink(path);
    // The new file is empty, and touching mapped pages beyond its end would raise SIGBUS.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) fatal("%s: ftruncate: %s", "xmmap", strerror(errno));
    address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return address;
}

char* xcrypt(const char* password, const char* salt) {
    if (is_md5_salt(salt)) return md5_crypt(password, salt);
    char* hash = crypt(password, salt);
    // libxcrypt reports failure with a hash starting with '*', which must
    // never be mistaken for a result.
    if (hash == nullptr || hash[0] == '*') return nullptr;
    return hash;
}

// The result is not a copy: it points into getspnam's static record or into pw, so a later shadow
// lookup may overwrite it.
char* shadow_pw(const struct passwd* pw) {
    struct spwd* spw = getspnam(pw->pw_name);
    if (spw != nullptr) return spw->sp_pwdp;
    return pw->pw_passwd;
}

int daemon(int nochdir, int noclose) {
    switch (fork()) {
        case -1:
            return -1;
        case 0:
            break;
        default:
            // _exit skips exit handlers and stdio flushing, so output buffered before the fork is
            // not written by both processes.
            _exit(0);
    }
    if (setsid() == -1) return -1;
    if (!nochdir && chdir("/") == -1) {
        // Staying in the old directory is harmless.
    }
    if (!noclose) {
        int fd = open("/dev/null", O_RDWR);
        if (fd != -1) {
            dup2(fd, STDIN_FILENO);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            // If a standard stream was closed on entry, open may return 0, 1 or 2, and that
            // descriptor must stay open.
            if (fd > STDERR_FILENO) close(fd);
        }
    }
    return 0;
}

static bool gid_listed(const gid_t* groups, int count, gid_t gid) {
    for (int i = 0; i < count; i++)
        if (groups[i] == gid) return true;
    return false;
}

static bool is_member(const struct group* grp, const char* user) {
    for (char** mem = grp->gr_mem; mem != nullptr && *mem != nullptr; mem++)
        if (strcmp(*mem, user) == 0) return true;
    return false;
}

// With room for 4, group 100 and a user listed in 10, 100 and 27, the result is 100, 10, 27 and
// *ngroups is 3. With room for 2, it stores 100 and 10, then returns -1 at 27.
int getgrouplist(const char* user, gid_t group, gid_t* groups, int* ngroups) {
    int room = *ngroups;
    if (room <= 0) {
        *ngroups = 0;
        return -1;
    }
    int count = 0;
    int ret = 0;
    groups[count++] = group;

    setgrent();
    for (struct group* grp; (grp = getgrent()) != nullptr;) {
        // Duplicates and foreign groups are passed over before the room check, so they cannot make
        // a full list count as cut.
        if (grp->gr_gid == group || gid_listed(groups, count, grp->gr_gid) || !is_member(grp, user)) continue;
        if (count >= room) {
            ret = -1;
            break;
        }
        groups[count++] = grp->gr_gid;
    }
    endgrent();
    *ngroups = count;
    return ret;
}

}  // namespace velk

// System interfaces the programs expect from a BSD-like Unix, provided for
// Linux: peer credentials, signals without restart, pseudo-terminals, shared
// memory across fork, password hashes, detaching, group lists.
//
// setresuid and setresgid are the real system calls on Linux (glibc's
// <unistd.h>); strsep is glibc's (<cstring>).
//
// Including this header brings in the whole portability layer.
#pragma once

#include <sys/types.h>

#include "support/bsd_getopt.h"
#include "support/bsd_string.h"
#include "support/pwcache.h"
#include "support/scaled.h"

struct passwd;
struct termios;
struct winsize;

namespace velk {

// Credentials of the peer of a Unix-domain socket, fixed when it connected:
// its effective uid and gid. 0, or -1 with errno when they cannot be read.
int getpeereid(int sock, uid_t* euid, gid_t* gid);

// New copy of the last path component of argv0; the static text "unknown"
// (not to be freed) for null.
char* velk_get_progname(const char* argv0);

// Login names are not per-session here: does nothing, returns 0.
int setlogin(const char* name);

// Process titles are not changed on this platform.
void compat_init_setproctitle(int argc, char* argv[]);
void setproctitle(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

using mysig_t = void (*)(int);

// Installs handler with an empty mask and no flags, so interrupted system
// calls fail with EINTR. Returns the previous handler, or SIG_ERR.
mysig_t mysignal(int sig, mysig_t handler);

// A pseudo-terminal pair, both ends opened without becoming the controlling
// terminal. name, termp and winp are not used. 0, or -1.
int openpty(int* amaster, int* aslave, char* name, struct termios* termp, struct winsize* winp);

// size bytes of shared read-write memory that survives fork; MAP_FAILED when
// no mapping could be made. Ends the process when the file fallback fails.
void* xmmap(size_t size);

// The crypt(3) hash of password under salt (a salt or a whole stored hash),
// in static storage; null when the salt is not usable.
char* xcrypt(const char* password, const char* salt);

// The account's hash from the shadow database, else its passwd field.
char* shadow_pw(const struct passwd* pw);

// Detaches into a new session in the background (the calling process exits).
// 0, or -1 when fork or setsid fails.
int daemon(int nochdir, int noclose);

// The user's group ids, given group first, into groups[*ngroups]. *ngroups
// becomes the number stored; -1 when the list was cut (or *ngroups <= 0).
int getgrouplist(const char* user, gid_t group, gid_t* groups, int* ngroups);

}  // namespace velk

// Login accounting of pty sessions: the utmpx database of current logins,
// the wtmpx history and the lastlog file, which also gives the "Last login:"
// line of the next login.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>

namespace velk {

// Stores the "Last login:" line of the previous login, then writes lastlog,
// utmpx and wtmpx login entries (only as root).
void record_login(pid_t pid, const char* tty, const char* user, uid_t uid, const char* host,
                  const struct sockaddr* addr, socklen_t addrlen);
// utmpx and wtmpx login entries only, before the system's login program runs.
void record_utmp_only(pid_t pid, const char* tty, const char* user, const char* host,
                      const struct sockaddr* addr, socklen_t addrlen);
// utmpx and wtmpx logout entries (only as root).
void record_logout(pid_t pid, const char* tty, const char* user);

// Time of the last login from lastlog, 0 when there is none; its host goes
// into hostbuf (truncated to size).
time_t get_last_login_time(uid_t uid, const char* user, char* hostbuf, size_t size);
// Appends the "Last login:" line to loginmsg when PrintLastLog is on.
void store_last_login_message(const char* user, uid_t uid);

// Files the records go to; a null path keeps the system's file. Lets tests
// write records of their own.
void loginrec_set_paths(const char* utmp, const char* wtmp, const char* lastlog);

}  // namespace velk

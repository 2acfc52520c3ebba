// Starting the user's program for a session: forced commands, the fork on
// pipes or on the session's pty, and in the child the switch to the user
// (with an optional chroot), the login bookkeeping, the environment and the
// execution of the shell, the login program or the in-process file-transfer
// server.
#pragma once

#include <sys/types.h>

struct passwd;

namespace velk {

struct ServerSession;

// Starts the program (command null: the login shell). 0 when it was started
// (protocol 1: when its session has ended), -1 on failure.
int do_exec(ServerSession* s, const char* command);
int do_exec_no_pty(ServerSession* s, const char* command);
int do_exec_pty(ServerSession* s, const char* command);

// In the pty child: login records, messages and the message of the day.
void do_login(ServerSession* s, const char* command);
// In the child: everything up to executing the program.
[[noreturn]] void do_child(ServerSession* s, const char* command);

// The process runs as the user from now on (chrooted when configured).
void do_setusercontext(struct passwd* pw);
// Fatal unless every component of path is a root-owned directory that
// neither group nor others may write; then changes the root to it.
void safely_chroot(const char* path, uid_t uid);

// utmpx and wtmpx login entries before the login program runs.
void record_utmp_before_login(ServerSession* s);
// Closes the connection, the channels and every descriptor from 3 up.
void close_connection_fds();
[[noreturn]] void force_password_change(ServerSession* s);
[[noreturn]] void exec_login_program(struct passwd* pw, const char* hostname);

}  // namespace velk

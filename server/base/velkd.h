// Process-wide state of the daemon's main module and the start-up steps that
// stand on their own: the command line, the account and directory checks of
// privilege separation, and the host-access severities.
#pragma once

#include "support/buffer.h"
#include "support/log.h"

extern char* __progname;

struct passwd;

namespace velk {

struct AuthContext;
struct MatchConnectionInfo;

// Release text of the usage line (the identification line carries VELK_VERSION).
constexpr const char* VELK_RELEASE = "Taldrin_6.2p2";

extern const char* config_file_name;
extern int debug_flag;
extern int test_flag;  // 1 after -t, 2 after -T
extern int no_daemon_flag;
extern int log_stderr;
extern int inetd_flag;
extern int rexec_flag;
extern int rexeced_flag;
extern unsigned int utmp_len;
extern int saved_argc;
extern char** saved_argv;
extern int rexec_argc;
extern char** rexec_argv;
extern struct passwd* privsep_pw;
extern AuthContext* the_authctxt;
extern ByteBuffer loginmsg;
// In a connection process: its own write end of the start-up pipe, or -1.
extern int startup_pipe;

[[noreturn]] void print_usage();

// Applies the options of argv to the global options record and the flags
// above; -C fills test_info. Ends the process with status 1 (255 for a fatal
// configuration line) on a refused option. Returns the index of the first
// argument that is not an option.
int velkd_parse_command_line(int argc, char** argv, MatchConnectionInfo* test_info);

// Syslog priorities for the host-access library's allow and deny lines.
void tcpwrap_severities(LogFacility facility, int* allow, int* deny);

// The account of the unprivileged child: a private copy with its password
// replaced by "*", or null when the account does not exist and nothing needs
// it (fatal otherwise).
struct passwd* lookup_privsep_user(int required);

// Fatal unless dir exists as a directory owned by root and writable neither
// by group nor by others.
void check_privsep_dir(const char* dir);

}  // namespace velk

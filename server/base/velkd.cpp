/*
 * Holds the daemon's global flags and carries out start-up steps that need no connection.
 * velkd_parse_command_line hands each option to apply_option, which writes to the global options
 * record or to the flags defined here, so options take effect in argv order and a later one can
 * overwrite an earlier one. The options record must be initialised beforehand, because ports and
 * key files are appended at its current counts. The account and directory checks for privilege
 * separation are independent of the parsing and end the process through fatal.
 */
#include "server/base/velkd.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "server/base/servconf.h"
#include "support/config.h"
#include "support/misc.h"
#include "support/port.h"
#include "support/xmalloc.h"

namespace velk {

const char* config_file_name = VELK_SYSCONFDIR "/velkd_config";
int debug_flag = 0;
int test_flag = 0;
int no_daemon_flag = 0;
int log_stderr = 0;
int inetd_flag = 0;
int rexec_flag = 1;
int rexeced_flag = 0;
unsigned int utmp_len = 256;
int saved_argc = 0;
char** saved_argv = nullptr;
int rexec_argc = 0;
char** rexec_argv = nullptr;
int startup_pipe = -1;
struct passwd* privsep_pw = nullptr;
AuthContext* the_authctxt = nullptr;
ByteBuffer loginmsg;

namespace {

// Longest host name in login records; one more is refused.
constexpr long long MAX_UTMP_LEN = 256;

[[noreturn]] void refuse_option(const char* message) {
    fputs(message, stderr);
    exit(1);
}

// The count is tested before the write, so exactly max entries fit and the next one ends the
// process. The array keeps the pointer that derelativise_path returns, not the argv text.
void add_host_file(char** files, int* count, int max, const char* file, const char* too_many) {
    if (*count >= max) refuse_option(too_many);
    files[(*count)++] = derelativise_path(file);
}

// The first -d switches debug mode on and sets DEBUG1, replacing whatever level was there; each
// further -d adds one level until DEBUG3, after which more have no effect.
void raise_debug_level() {
    if (debug_flag == 0) {
        debug_flag = 1;
        options.log_level = SYSLOG_LEVEL_DEBUG1;
    } else if (options.log_level < SYSLOG_LEVEL_DEBUG3) {
        options.log_level = static_cast<LogLevel>(options.log_level + 1);
    }
}

int read_time_option(const char* arg, const char* invalid) {
    long t = convtime(arg);
    if (t == -1) refuse_option(invalid);
    return static_cast<int>(t);
}

void add_port(const char* arg) {
    options.ports_from_cmdline = 1;
    if (options.num_ports >= MAX_PORTS) refuse_option("too many ports.\n");
    int port = a2port(arg);
    // Stored before it is checked, which does no harm because a port of 0 or below ends the
    // process on the next line.
    options.ports[options.num_ports++] = port;
    if (port <= 0) refuse_option("Bad port number.\n");
}

void command_line_config(const char* arg) {
    // The parser takes a writable char*, so it gets a copy and the argv text stays as it was.
    char* line = xstrdup(arg);
    if (process_server_config_line(&options, line, "command-line", 0, nullptr, nullptr) != 0) exit(1);
    xfree(line);
}

void apply_option(int opt, const char* arg, MatchConnectionInfo* test_info) {
    switch (opt) {
        case '4':
            options.address_family = AF_INET;
            break;
        case '6':
            options.address_family = AF_INET6;
            break;
        case 'b':
            options.server_key_bits = static_cast<int>(strtonum(arg, 256, 32768, nullptr));
            break;
        case 'C':
            if (parse_server_match_testspec(test_info, const_cast<char*>(arg)) == -1) exit(1);
            break;
        case 'c':
            add_host_file(options.host_certificate_files, &options.num_host_certificate_files, MAX_HOSTCERTS,
                          arg, "too many host certificates.\n");
            break;
        case 'D':
            no_daemon_flag = 1;
            break;
        case 'd':
            raise_debug_level();
            break;
        case 'e':
            log_stderr = 1;
            break;
        case 'f':
            // Keeps a pointer into argv instead of a copy, so the argument strings must outlive
            // every use of config_file_name.
            config_file_name = arg;
            break;
        case 'g':
            options.login_grace_time = read_time_option(arg, "Invalid login grace time.\n");
            break;
        case 'h':
            add_host_file(options.host_key_files, &options.num_host_key_files, MAX_HOSTKEYS, arg,
                          "too many host keys.\n");
            break;
        case 'i':
            inetd_flag = 1;
            break;
        case 'k':
            options.key_regeneration_interval = read_time_option(arg, "Invalid key regeneration interval.\n");
            break;
        case 'o':
            command_line_config(arg);
            break;
        case 'p':
            add_port(arg);
            break;
        case 'Q':
            break;
        case 'q':
            options.log_level = SYSLOG_LEVEL_QUIET;
            break;
        // A re-executed process gets its connection on inherited descriptors, so it also takes the
        // inetd path and does not listen.
        case 'R':
            rexeced_flag = 1;
            inetd_flag = 1;
            break;
        case 'r':
            rexec_flag = 0;
            break;
        case 'T':
            test_flag = 2;
            break;
        case 't':
            test_flag = 1;
            break;
        case 'u':
            // The range reaches one past the limit so that 257 gets through strtonum and meets the
            // refusal below; 256 is accepted.
            utmp_len = static_cast<unsigned int>(strtonum(arg, 0, MAX_UTMP_LEN + 1, nullptr));
            if (utmp_len > MAX_UTMP_LEN) refuse_option("Invalid utmp length.\n");
            break;
        default:
            print_usage();
    }
}

}  // namespace

void print_usage() {
    fprintf(stderr, "%s, %s\n", VELK_RELEASE, OpenSSL_version(OPENSSL_VERSION));
    fprintf(stderr,
            "usage: velkd [-46DdeiqTt] [-b bits] [-C connection_spec] [-c host_cert_file]\n"
            "            [-f config_file] [-g login_grace_time] [-h host_key_file]\n"
            "            [-k key_gen_time] [-o option] [-p port] [-u len]\n");
    exit(1);
}

int velkd_parse_command_line(int argc, char** argv, MatchConnectionInfo* test_info) {
    int opt;
    while ((opt = BSDgetopt(argc, argv, "C:f:p:b:k:h:g:u:o:c:dDeiqrtQRT46")) != -1)
        apply_option(opt, BSDoptarg, test_info);
    return BSDoptind;
}

// Each result is a facility code combined with a level. With LOG_AUTH (32), allow becomes 32 | 6 =
// 38 and deny 32 | 4 = 36.
void tcpwrap_severities(LogFacility facility, int* allow, int* deny) {
    int code = log_facility_syslog_code(facility);
    // A facility without a syslog code gives -1, whose bits are all set and would swallow the
    // level.
    if (code == -1) code = LOG_AUTH;
    *allow = code | LOG_INFO;
    *deny = code | LOG_WARNING;
}

// getpwnam returns storage that later lookups may overwrite, hence the copy. The password is wiped
// in that storage before copying, so the hash does not reach the new record either.
struct passwd* lookup_privsep_user(int required) {
    struct passwd* pw = getpwnam(VELK_PRIVSEP_USER);
    struct passwd* copy = nullptr;
    if (pw == nullptr) {
        if (required) fatal("Privilege separation user %s does not exist", VELK_PRIVSEP_USER);
    } else {
        if (pw->pw_passwd != nullptr) explicit_bzero(pw->pw_passwd, strlen(pw->pw_passwd));
        copy = pwcopy(pw);
        xfree(copy->pw_passwd);
        copy->pw_passwd = xstrdup("*");
    }
    endpwent();
    return copy;
}

void check_privsep_dir(const char* dir) {
    struct stat st;
    if (stat(dir, &st) == -1 || !S_ISDIR(st.st_mode))
        fatal("Missing privilege separation directory: %s", dir);
    // Both write bits must be clear: mode 0755 passes, while 0775 fails on the group bit. stat
    // follows symbolic links, so the test applies to the link's target.
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        fatal("%s must be owned by root and not group or world-writable.", dir);
}

}  // namespace velk

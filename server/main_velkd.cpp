// velkd: reads its command line and configuration, loads the host keys,
// detaches, listens, and serves each connection in a process of its own.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include <openssl/crypto.h>

extern "C" {
#include <tcpd.h>
}

#include "crypto/key.h"
#include "crypto/providers.h"
#include "protocol/channels.h"
#include "protocol/compat.h"
#include "protocol/dispatch.h"
#include "protocol/kex.h"
#include "protocol/packet.h"
#include "protocol/roaming.h"
#include "server/auth/auth.h"
#include "server/auth/auth1.h"
#include "server/auth/auth2.h"
#include "server/auth/auth2_methods.h"
#include "server/auth/auth_pam.h"
#include "server/auth/gss_serv.h"
#include "server/base/hostkeys.h"
#include "server/base/identification.h"
#include "server/base/kex1_server.h"
#include "server/base/kex_server.h"
#include "server/base/monitor_wrap.h"
#include "server/base/platform.h"
#include "server/base/servconf.h"
#include "server/base/velkd.h"
#include "server/listener.h"
#include "server/privsep/monitor.h"
#include "server/privsep/privsep.h"
#include "server/reexec.h"
#include "server/session/session.h"
#include "support/canohost.h"
#include "support/config.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/msg.h"
#include "support/port.h"
#include "support/random.h"
#include "support/uidswap.h"
#include "support/xmalloc.h"

// Priorities of the host-access library's own log lines.
int allow_severity = LOG_INFO;
// libwrap reads these two globals by name, so they stand outside the namespace; check_host_access
// resets them from the configured facility.
int deny_severity = LOG_WARNING;

namespace velk {

// Ends a connection process after a failure. The clean-up needs a login context, so before
// run_protocol has set the_authctxt this goes straight to the exit.
void cleanup_exit(int status) {
    if (the_authctxt != nullptr) {
        do_cleanup(the_authctxt);
        // A monitor that dies before authentication takes its child with it.
        if (use_privsep && privsep_is_preauth && pmonitor != nullptr && pmonitor->child_pid > 1) {
            debug("Killing privsep child %d", static_cast<int>(pmonitor->child_pid));
            // The pid test above keeps out 0, -1 and 1, which kill would read as the process
            // group, every reachable process and init. ESRCH means the child has already gone,
            // which is the wanted result.
            if (kill(pmonitor->child_pid, SIGKILL) != 0 && errno != ESRCH)
                error("%s: kill(%d): %s", "cleanup_exit", static_cast<int>(pmonitor->child_pid),
                      strerror(errno));
        }
    }
    // _exit skips atexit handlers and the flushing of stdio buffers, which a forked process may
    // have inherited from its parent.
    _exit(status);
}

int wait_for_roaming_reconnect() {
    return 1;
}

namespace {

// Descriptors of the connection this process serves.
struct Connection {
    int sock_in = -1;
    int sock_out = -1;
    int newsock = -1;
    int config_s[2] = {-1, -1};
    const char* remote_ip = nullptr;
    int remote_port = 0;
};

// Copies the arguments to the heap before compat_init_setproctitle gets the caller's array, whose
// memory a process title may overwrite. start_up then reads the copy, and build_rexec_argv reuses
// its strings.
void save_arguments(int ac, char** av) {
    saved_argc = rexec_argc = ac;
    saved_argv = static_cast<char**>(xcalloc(static_cast<size_t>(ac) + 1, sizeof(char*)));
    for (int i = 0; i < ac; i++) saved_argv[i] = xstrdup(av[i]);
    saved_argv[ac] = nullptr;
}

// Logging for the time before the configuration is read, when level and facility may still be
// unset. Under inetd standard error can be the client's socket, so it is used there only when
// log_stderr asks for it.
void early_log_init() {
    LogLevel level = options.log_level == SYSLOG_LEVEL_NOT_SET ? SYSLOG_LEVEL_INFO : options.log_level;
    LogFacility facility =
        options.syslog_facility == SYSLOG_FACILITY_NOT_SET ? SYSLOG_FACILITY_AUTH : options.syslog_facility;
    log_init(__progname, level, facility, log_stderr || !inetd_flag);
}

// Fills cfg with the configuration text, from the listener when re-executed and from the file
// otherwise, and parses both the same way. Defaults come last, after the parser has had its chance
// to set an option.
void read_configuration() {
    buffer_init(&cfg);
    if (rexeced_flag)
        recv_rexec_state(REEXEC_CONFIG_PASS_FD, &cfg);
    else
        load_server_config(config_file_name, &cfg);
    parse_server_config(&options, rexeced_flag ? "rexec" : config_file_name, &cfg, nullptr);
    seed_rng();
    fill_default_server_options(&options);
}

// One usable list in AuthenticationMethods is enough: with two lists of which the first names a
// disabled method, the loop returns at n = 1.
void check_authentication_settings() {
    if (options.challenge_response_authentication) options.kbd_interactive_authentication = 1;
    if (options.authorized_keys_command != nullptr &&
        strcasecmp(options.authorized_keys_command, "none") != 0 &&
        options.authorized_keys_command_user == nullptr)
        fatal("AuthorizedKeysCommand set without AuthorizedKeysCommandUser");
    if (options.num_authentication_methods == 0) return;
    if (options.protocol & VELK_PROTO_1) fatal("AuthenticationMethods is not supported with VELK protocol 1");
    for (uint32_t n = 0; n < options.num_authentication_methods; n++)
        if (auth2_methods_valid(options.authentication_methods[n], 1) == 0) return;
    fatal("AuthenticationMethods cannot be satisfied by enabled authentication methods");
}

// A state the framing refuses would fail every connection: refuse it now.
void check_rexec_state_size() {
    if (!rexec_flag) return;
    // The key bits must be final here, so start_up calls this after check_server_key_bits, which
    // may raise them.
    uint32_t size = rexec_state_size(&cfg, (options.protocol & VELK_PROTO_1) ? options.server_key_bits : 0);
    if (size > VELK_MSG_MAX)
        fatal(
            "Configuration too large for re-execution: the state is %u bytes, at most %u are passed (use a "
            "smaller configuration, or -r)",
            size, VELK_MSG_MAX);
}

void check_server_key_bits() {
    if (!(options.protocol & VELK_PROTO_1)) return;
    if (options.server_key_bits < 512 || options.server_key_bits > 32768) {
        fprintf(stderr, "Bad server key size.\n");
        exit(1);
    }
    if (sensitive_data.v1_host_key == nullptr) return;
    // The two moduli must differ by the reserved gap of the session key's double encryption.
    int host_bits = static_cast<int>(key_size(sensitive_data.v1_host_key));
    // A host key of 1024 bits rules out 897 to 1151: a server key of 1024 becomes 1152, while 896
    // or 1152 stays as it is.
    if (options.server_key_bits > host_bits - 128 && options.server_key_bits < host_bits + 128) {
        options.server_key_bits = host_bits + 128;
        debug("Forcing server key to %d bits to make it differ from host key.", options.server_key_bits);
    }
}

// Builds the saved arguments, then -R, then null, hence the two extra slots. With 3 arguments
// there are 5 slots, -R goes to index 3 and null to index 4. The saved strings are shared, not
// copied.
void build_rexec_argv() {
    rexec_argv = static_cast<char**>(xcalloc(static_cast<size_t>(rexec_argc) + 2, sizeof(char*)));
    for (int i = 0; i < rexec_argc; i++) {
        debug("rexec_argv[%d]='%s'", i, saved_argv[i]);
        rexec_argv[i] = saved_argv[i];
    }
    rexec_argv[rexec_argc] = xstrdup("-R");
    rexec_argv[rexec_argc + 1] = nullptr;
}

// Moves into the background unless a foreground mode is set. daemon() forks, so the process id
// changes here and the pid file has to be written later.
void detach() {
    if (debug_flag || inetd_flag || no_daemon_flag) return;
    if (daemon(0, 0) < 0) fatal("daemon() failed: %.200s", strerror(errno));
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY);
    if (fd >= 0) {
        (void)ioctl(fd, TIOCNOTTY, nullptr);
        close(fd);
    }
}

void write_pid_file() {
    FILE* f = fopen(options.pid_file, "w");
    if (f == nullptr) {
        error("Couldn't create pid file \"%s\": %s", options.pid_file, strerror(errno));
        return;
    }
    fprintf(f, "%ld\n", static_cast<long>(getpid()));
    fclose(f);
}

// The handlers are in place before the pid file appears, so a signal sent to the pid found there
// meets them.
void listen_and_accept(Connection* c) {
    platform_pre_listen();
    open_listening_sockets();
    if (options.protocol & VELK_PROTO_1) regenerate_server_key();
    mysignal(SIGHUP, on_sighup);
    mysignal(SIGCHLD, reap_children);
    mysignal(SIGTERM, on_terminate_signal);
    mysignal(SIGQUIT, on_terminate_signal);
    if (!debug_flag) write_pid_file();
    accept_connections(&c->sock_in, &c->sock_out, &c->newsock, c->config_s);
}

// Everything up to the point where one connection is at hand.
void start_up(int ac, char** av, Connection* c) {
    MatchConnectionInfo* test_info = get_connection_info(0, 0);
    __progname = velk_get_progname(av[0]);
    // Log lines carry user and host names from the network.
    log_set_stderr_strict(1);
    save_arguments(ac, av);
    compat_init_setproctitle(ac, av);
    av = saved_argv;

    if (geteuid() == 0 && setgroups(0, nullptr) == -1) debug("setgroups(): %.200s", strerror(errno));
    sanitise_stdfd();
    initialize_server_options(&options);
    int first_arg = velkd_parse_command_line(ac, av, test_info);

    // Both cases already have their one connection. This must come before the path test below,
    // which would otherwise demand an absolute path from them too.
    if (rexeced_flag || inetd_flag) rexec_flag = 0;
    // The path must be absolute because daemon() and the chdir below leave the starting directory,
    // where a relative name would have been found.
    if (!test_flag && rexec_flag && (av[0] == nullptr || *av[0] != '/'))
        fatal("velkd re-exec requires execution with an absolute path");
    // A re-executed process keeps its low descriptors, among them the one its configuration
    // arrives on; any other start keeps just 0, 1 and 2.
    closefrom(rexeced_flag ? REEXEC_MIN_FREE_FD : STDERR_FILENO + 1);

    // Every algorithm is fetched now, while the provider files can still be read.
    crypto_load_providers();
    crypto_prefetch();
    early_log_init();
    unsetenv("KRB5CCNAME");
    sensitive_data.ephemeral_key = nullptr;
    sensitive_data.v1_host_key = nullptr;
    sensitive_data.has_v1_key = sensitive_data.has_v2_key = 0;

    server_test_mode_check(test_flag, test_info);
    read_configuration();
    check_authentication_settings();
    channel_set_af(options.address_family);
    if (first_arg < ac) {
        fprintf(stderr, "Extra argument %s.\n", av[first_arg]);
        exit(1);
    }
    debug("velkd version %s, %s", VELK_VERSION, OpenSSL_version(OPENSSL_VERSION));

    privsep_pw = lookup_privsep_user(use_privsep || options.kerberos_authentication);
    load_host_keys(&options);
    check_server_key_bits();
    check_rexec_state_size();
    if (use_privsep) check_privsep_dir(VELK_PRIVSEP_PATH);
    // Test mode ends here, with configuration and keys checked but nothing detached and no socket
    // opened.
    if (test_flag) {
        server_test_mode_output(test_flag, &options, test_info);
        exit(0);
    }

    if (setgroups(0, nullptr) < 0) debug("setgroups() failed: %.200s", strerror(errno));
    if (rexec_flag) build_rexec_argv();
    // umask can be read only by setting it, so 0 is set for a moment. The result keeps the old
    // restrictions and adds 022: 077 stays 077, 002 becomes 022.
    mode_t mask = umask(0);
    umask(mask | 022);

    if (debug_flag && (!inetd_flag || rexeced_flag)) log_stderr = 1;
    log_init(__progname, options.log_level, options.syslog_facility, log_stderr);
    detach();
    log_init(__progname, options.log_level, options.syslog_facility, log_stderr);
    arc4random_stir();
    if (chdir("/") == -1) error("chdir(\"/\"): %s", strerror(errno));
    // A write to a peer that has gone then fails with EPIPE instead of killing the process.
    signal(SIGPIPE, SIG_IGN);

    if (inetd_flag) {
        accept_inetd_descriptors(&c->sock_in, &c->sock_out);
        c->newsock = c->sock_in;
    } else {
        listen_and_accept(c);
    }
}

// Drops the listener's handlers, which a forked child inherits and which must not run while it
// serves a connection. SIGPIPE is not in the list and stays ignored.
void restore_default_signals() {
    alarm(0);
    for (int sig : {SIGALRM, SIGHUP, SIGTERM, SIGQUIT, SIGCHLD, SIGINT}) signal(sig, SIG_DFL);
}

void set_keepalive(int sock) {
    if (!options.tcp_keep_alive || !packet_connection_is_on_socket()) return;
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) < 0)
        error("setsockopt SO_KEEPALIVE: %.100s", strerror(errno));
}

// Puts the client through the host-access rules; a connection that is not on a socket has no
// address to judge and skips them. refuse() normally ends the process, so the fatal after it is a
// backstop.
void check_host_access(int sock_in) {
    tcpwrap_severities(options.syslog_facility, &allow_severity, &deny_severity);
    if (!packet_connection_is_on_socket()) return;
    struct request_info req;
    request_init(&req, RQ_DAEMON, __progname, RQ_FILE, sock_in, 0);
    fromhost(&req);
    if (!hosts_access(&req)) {
        debug("Connection refused by tcp wrapper");
        refuse(&req);
        fatal("libwrap refuse returns");
    }
}

void bind_connection(Connection* c) {
    setproctitle("%s", "[accepted]");
    if (rexec_flag) rexec_connection(&c->sock_in, &c->sock_out, &c->newsock, &startup_pipe, c->config_s);
    // Programs started for the user must not inherit the connection. This comes after
    // rexec_connection, because an exec would close descriptors already marked.
    fcntl(c->sock_out, F_SETFD, FD_CLOEXEC);
    fcntl(c->sock_in, F_SETFD, FD_CLOEXEC);
    restore_default_signals();

    packet_set_connection(c->sock_in, c->sock_out);
    packet_set_server();
    set_keepalive(c->sock_in);
    // From the start: the small writes of the login would otherwise wait for
    // the peer's delayed acknowledgement.
    if (packet_connection_is_on_socket()) set_nodelay(c->sock_in);
    c->remote_port = get_remote_port();
    if (c->remote_port < 0) {
        debug("get_remote_port failed");
        cleanup_exit(255);
    }
    (void)get_canonical_hostname(0);
    c->remote_ip = get_remote_ipaddr();
    check_host_access(c->sock_in);
    verbose("Connection from %.500s port %d", c->remote_ip, c->remote_port);
}

// Takes the connection from the banner to the end of the session. Under privilege separation the
// child runs key exchange and authentication and leaves at exit(0); the monitor skips that block
// and carries on below it.
void run_protocol(Connection* c) {
    signal(SIGALRM, on_login_grace_timeout);
    // Armed before the banners, so a client that stays silent is limited too. Debug mode sets no
    // limit.
    if (!debug_flag) alarm(static_cast<unsigned int>(options.login_grace_time));
    exchange_version_banners(c->sock_in, c->sock_out);
    packet_set_nonblocking();

    auto* authctxt = static_cast<AuthContext*>(xcalloc(1, sizeof(AuthContext)));
    authctxt->loginmsg = &loginmsg;
    // Published before privilege separation starts, so that cleanup_exit finds it if something
    // fails from here on.
    the_authctxt = authctxt;
    buffer_init(&loginmsg);
    auth_debug_reset();

    // An inetd-started daemon makes its server key per connection.
    if (!compat20 && sensitive_data.ephemeral_key == nullptr) regenerate_server_key();
    // Under privilege separation the monitor goes on once the unprivileged
    // child has authenticated the user and handed over the transport.
    if (!use_privsep || privsep_preauth(authctxt) == 0) {
        if (compat20) {
            run_velk2_kex();
            do_authentication2(the_authctxt);
        } else {
            do_velk1_kex();
            do_authentication(the_authctxt);
        }
        if (use_privsep) {
            mm_send_keystate(pmonitor);
            exit(0);
        }
    }
    alarm(0);
    signal(SIGALRM, SIG_DFL);
    the_authctxt->authenticated = 1;
    // Closing this end tells the listener that the connection is no longer unauthenticated, which
    // frees its slot.
    if (startup_pipe != -1) {
        close(startup_pipe);
        startup_pipe = -1;
    }
    if (options.gssapi_authentication) {
        temporarily_use_uid(the_authctxt->pw);
        velk_gssapi_storecreds();
        restore_uid();
    }
    if (options.use_pam) {
        do_pam_setcred(1);
        do_pam_session();
    }
    if (use_privsep) start_postauth_privsep(the_authctxt);
    packet_set_timeout(options.client_alive_interval, options.client_alive_count_max);
    do_authenticated(the_authctxt);
}

void close_connection(Connection* c) {
    uint64_t ibytes = 0, obytes = 0;
    packet_get_state(MODE_IN, nullptr, nullptr, nullptr, &ibytes);
    packet_get_state(MODE_OUT, nullptr, nullptr, nullptr, &obytes);
    verbose("Transferred: sent %llu, received %llu bytes", static_cast<unsigned long long>(obytes),
            static_cast<unsigned long long>(ibytes));
    verbose("Closing connection to %.500s port %d", c->remote_ip, c->remote_port);
    packet_close();
}

}  // namespace

}  // namespace velk

int main(int ac, char** av) {
    using namespace velk;
    Connection c;
    start_up(ac, av, &c);
    bind_connection(&c);
    run_protocol(&c);
    if (options.use_pam) finish_pam();
    close_connection(&c);
    // Comes last, as the monitor ends by closing its sessions, waiting for this process and
    // exiting with its status.
    if (use_privsep) mm_terminate();
    exit(0);
}

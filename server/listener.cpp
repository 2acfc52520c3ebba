/*
 * Opens the listening sockets, accepts connections and gives each accepted one to a process that
 * serves it. accept_connections returns in the process that is to serve: the forked child, or the
 * listener itself in debug mode; the parent stays in the loop. Each child holds the write end of a
 * start-up pipe whose read end sits in startup_pipes, and the number of occupied slots drives
 * drop_connection. The loop's signal handlers leave flags that it acts on between waits.
 * open_listening_sockets has to run first, since the loop polls the sockets it records.
 */
#include "server/listener.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "crypto/key.h"
#include "protocol/compat.h"
#include "server/auth/auth_pam.h"
#include "server/base/hostkeys.h"
#include "server/base/platform.h"
#include "server/base/servconf.h"
#include "server/base/velkd.h"
#include "server/privsep/monitor.h"
#include "server/reexec.h"
#include "support/canohost.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/port.h"
#include "support/random.h"
#include "support/xmalloc.h"

namespace velk {

int listen_socks[MAX_LISTEN_SOCKS];
// Becomes -1 once close_listening_sockets has run, which marks the sockets as closed and makes
// loops over listen_socks do nothing.
int num_listen_socks = 0;
// One slot per allowed unauthenticated connection, max_startups in all; -1 marks a free slot,
// other values are the read end of a child's start-up pipe.
int* startup_pipes = nullptr;
volatile sig_atomic_t received_sighup = 0;
// Carries the signal number, not just a flag, because terminate_listener derives the exit status
// from it.
volatile sig_atomic_t received_sigterm = 0;
volatile sig_atomic_t key_do_regen = 0;

namespace {

constexpr int LISTEN_BACKLOG = 128;

// The listener's signals are only delivered while it waits, so that none
// arrives between checking the flags and starting to wait.
sigset_t waiting_mask;
bool signals_held = false;

// Blocks the listener's signals and keeps the previous mask in waiting_mask, which ppoll installs
// for the length of its wait. A signal that was already blocked before this call therefore stays
// blocked during the wait too.
void hold_listener_signals() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : {SIGHUP, SIGTERM, SIGQUIT, SIGCHLD, SIGALRM}) sigaddset(&held, sig);
    sigprocmask(SIG_BLOCK, &held, &waiting_mask);
    signals_held = true;
}

void release_listener_signals() {
    // Without an earlier hold waiting_mask was never filled in, and installing it would replace
    // the process's real mask.
    if (!signals_held) return;
    sigprocmask(SIG_SETMASK, &waiting_mask, nullptr);
    signals_held = false;
}

// Most failures here only skip this address, so one unusable address does not stop the others;
// open_listening_sockets ends the process if none is left. Running out of slots or a failing
// listen is fatal.
void listen_on_address(struct addrinfo* ai) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) return;
    if (num_listen_socks >= MAX_LISTEN_SOCKS) fatal("Too many listen sockets. Enlarge MAX_LISTEN_SOCKS");
    char ntop[NI_MAXHOST], strport[32];
    int ret = getnameinfo(ai->ai_addr, ai->ai_addrlen, ntop, sizeof(ntop), strport, sizeof(strport),
                          NI_NUMERICHOST | NI_NUMERICSERV);
    if (ret != 0) {
        error("getnameinfo failed: %.100s", velk_gai_strerror(ret));
        return;
    }
    int sock = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (sock == -1) {
        verbose("socket: %.100s", strerror(errno));
        return;
    }
    // Non-blocking, so that accept cannot hang the loop when a client goes away between the poll
    // and the accept.
    if (set_nonblock(sock) == -1) {
        close(sock);
        return;
    }
    int on = 1;
    // Allows binding the port again after a restart while old connections on it still linger.
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == -1)
        error("setsockopt SO_REUSEADDR: %s", strerror(errno));
    if (ai->ai_family == AF_INET6) sock_set_v6only(sock);

    debug("Bind to port %s on %s.", strport, ntop);
    if (bind(sock, ai->ai_addr, ai->ai_addrlen) == -1) {
        error("Bind to port %s on %s failed: %.200s.", strport, ntop, strerror(errno));
        close(sock);
        return;
    }
    listen_socks[num_listen_socks++] = sock;
    if (listen(sock, LISTEN_BACKLOG) == -1)
        fatal("listen on [%s]:%s: %.100s", ntop, strport, strerror(errno));
    logit("Server listening on %s port %s.", ntop, strport);
}

[[noreturn]] void terminate_listener() {
    int sig = received_sigterm;
    logit("Received signal %d; terminating.", sig);
    close_listening_sockets();
    if (options.pid_file != nullptr) unlink(options.pid_file);
    exit(sig == SIGTERM ? 0 : 255);
}

int free_startup_slot() {
    for (int i = 0; i < options.max_startups; i++)
        if (startup_pipes[i] == -1) return i;
    return -1;
}

// State of one pass of the accept loop.
struct AcceptLoop {
    // Equals the number of startup_pipes slots that are not -1; slot and count must change
    // together, or drop_connection works with a wrong load.
    int startups;
    int server_key_used;
};

void reap_startup_pipes(AcceptLoop* loop, const struct pollfd* fds, int nfds) {
    for (int i = 0; i < options.max_startups; i++) {
        if (startup_pipes[i] == -1) continue;
        for (int j = 0; j < nfds; j++) {
            if (fds[j].fd != startup_pipes[i] || fds[j].revents == 0) continue;
            // End of file: the child authenticated its user or ended.
            close(startup_pipes[i]);
            startup_pipes[i] = -1;
            loop->startups--;
            break;
        }
    }
}

void close_pair(int fds[2]) {
    for (int i = 0; i < 2; i++) {
        if (fds[i] != -1) close(fds[i]);
        fds[i] = -1;
    }
}

// Debug mode: this very process serves the connection.
void serve_in_listener(int newsock, int startup_p[2], int* sock_in, int* sock_out, int* config_s) {
    // No fork takes place, so the start-up pipe has no one to report to and both ends are closed.
    // config_s[1] then holds the spooled configuration instead of a socket.
    debug("Server will not fork when running in debugging mode.");
    close_listening_sockets();
    *sock_in = *sock_out = newsock;
    close_pair(startup_p);
    startup_pipe = -1;
    if (rexec_flag) {
        // The same process reads it back after re-executing: a socket pair
        // could not take a large configuration before anyone reads it.
        config_s[0] = -1;
        config_s[1] = spool_rexec_state(&cfg);
    }
    release_listener_signals();
}

void become_connection_child(int newsock, int startup_p[2], int* sock_in, int* sock_out, int* config_s) {
    platform_post_fork_child();
    startup_pipe = startup_p[1];
    // Closes the inherited read ends, including this connection's own, which handle_connection has
    // already put in its slot. Only the write end in startup_pipe remains.
    close_all_startup_pipes();
    close_listening_sockets();
    *sock_in = *sock_out = newsock;
    log_init(__progname, options.log_level, options.syslog_facility, log_stderr);
    if (rexec_flag) {
        close(config_s[0]);
        config_s[0] = -1;
    }
    // The signal mask is inherited across fork, so without this the child would go on with
    // SIGTERM, SIGALRM and the others blocked.
    release_listener_signals();
}

void after_fork_in_listener(AcceptLoop* loop, pid_t pid, int newsock, int startup_p[2], int* config_s) {
    platform_post_fork_parent(pid);
    if (pid < 0)
        error("fork: %.100s", strerror(errno));
    else
        debug("Forked child %ld.", static_cast<long>(pid));
    // The parent must drop its copy of the write end, or the read end would never see end of file
    // and the slot would stay taken. After a failed fork this closes the last copy, so the next
    // pass frees the slot.
    close(startup_p[1]);
    if (rexec_flag) {
        // A child that ended before reading costs only its own connection.
        if (pid > 0) (void)send_rexec_state_ret(config_s[0], &cfg);
        close_pair(config_s);
    }
    // The alarm is armed by the first connection after a key was made, not by each one. An idle
    // server thus keeps its key, and a steady stream of connections cannot keep pushing the
    // regeneration back.
    if ((options.protocol & VELK_PROTO_1) && !loop->server_key_used) {
        mysignal(SIGALRM, on_key_regeneration_alarm);
        alarm(static_cast<unsigned int>(options.key_regeneration_interval));
        loop->server_key_used = 1;
    }
    close(newsock);
    // Parent and child leave fork with the same generator state; stirring keeps their random
    // streams apart.
    arc4random_stir();
}

// 1 when this process is now the one to serve newsock.
int handle_connection(AcceptLoop* loop, int newsock, int* sock_in, int* sock_out, int* config_s) {
    // The serving code expects a blocking socket, and on some systems an accepted socket inherits
    // the listening socket's non-blocking mode.
    if (unset_nonblock(newsock) == -1) {
        close(newsock);
        return 0;
    }
    if (drop_connection(loop->startups) == 1) {
        debug("drop connection #%d", loop->startups);
        close(newsock);
        return 0;
    }
    int startup_p[2];
    if (pipe(startup_p) == -1) {
        close(newsock);
        return 0;
    }
    if (rexec_flag && !debug_flag && socketpair(AF_UNIX, SOCK_STREAM, 0, config_s) == -1) {
        error("reexec socketpair: %s", strerror(errno));
        close(newsock);
        close_pair(startup_p);
        return 0;
    }
    int slot = free_startup_slot();
    if (slot == -1) {
        close(newsock);
        close_pair(startup_p);
        close_pair(config_s);
        return 0;
    }
    startup_pipes[slot] = startup_p[0];
    loop->startups++;

    if (debug_flag) {
        serve_in_listener(newsock, startup_p, sock_in, sock_out, config_s);
        return 1;
    }
    platform_pre_fork();
    pid_t pid = fork();
    if (pid == 0) {
        become_connection_child(newsock, startup_p, sock_in, sock_out, config_s);
        return 1;
    }
    after_fork_in_listener(loop, pid, newsock, startup_p, config_s);
    return 0;
}

// 1 when this process is now the one to serve a connection.
int accept_one(AcceptLoop* loop, int listen_sock, int* sock_in, int* sock_out, int* newsock, int* config_s) {
    struct sockaddr_storage from;
    socklen_t fromlen = sizeof(from);
    int s = accept(listen_sock, reinterpret_cast<struct sockaddr*>(&from), &fromlen);
    if (s == -1) {
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            error("accept: %.100s", strerror(errno));
        // With no descriptors left the connection stays queued and poll reports it again at once;
        // the 100 ms pause keeps the loop from spinning.
        if (errno == EMFILE || errno == ENFILE) usleep(100 * 1000);
        return 0;
    }
    if (handle_connection(loop, s, sock_in, sock_out, config_s) == 0) return 0;
    *newsock = s;
    return 1;
}

// Listening sockets first, then the open start-up pipes.
int build_poll_set(struct pollfd* fds) {
    int n = 0;
    for (int i = 0; i < num_listen_socks; i++) fds[n++] = {listen_socks[i], POLLIN, 0};
    for (int i = 0; i < options.max_startups; i++)
        if (startup_pipes[i] != -1) fds[n++] = {startup_pipes[i], POLLIN, 0};
    return n;
}

}  // namespace

void open_listening_sockets() {
    for (struct addrinfo* ai = options.listen_addrs; ai != nullptr; ai = ai->ai_next) listen_on_address(ai);
    if (options.listen_addrs != nullptr) freeaddrinfo(options.listen_addrs);
    options.listen_addrs = nullptr;
    if (num_listen_socks == 0) fatal("Cannot bind any address.");
}

void accept_connections(int* sock_in, int* sock_out, int* newsock, int* config_s) {
    startup_pipes = static_cast<int*>(xcalloc(static_cast<size_t>(options.max_startups), sizeof(int)));
    for (int i = 0; i < options.max_startups; i++) startup_pipes[i] = -1;
    AcceptLoop loop{0, 0};
    auto* fds = static_cast<struct pollfd*>(
        xcalloc(static_cast<size_t>(MAX_LISTEN_SOCKS + options.max_startups), sizeof(struct pollfd)));
    hold_listener_signals();

    for (;;) {
        // A SIGHUP that interrupts the wait is handled here, after the interrupted pass has gone
        // through its other flags and started over.
        if (received_sighup) restart_after_sighup();
        int nfds = build_poll_set(fds);
        int ret = ppoll(fds, static_cast<nfds_t>(nfds), nullptr, &waiting_mask);
        if (ret == -1 && errno != EINTR) error("select: %.100s", strerror(errno));
        if (received_sigterm) terminate_listener();
        if (loop.server_key_used && key_do_regen) {
            regenerate_server_key();
            loop.server_key_used = 0;
            key_do_regen = 0;
        }
        // After a failed wait the revents fields say nothing about the descriptors, so they are
        // not examined.
        if (ret == -1) continue;

        // Finished start-ups are cleared before new connections are accepted, so the freed slots
        // already count in drop_connection.
        reap_startup_pipes(&loop, fds, nfds);
        for (int i = 0; i < num_listen_socks; i++) {
            if (!(fds[i].revents & POLLIN)) continue;
            if (accept_one(&loop, fds[i].fd, sock_in, sock_out, newsock, config_s)) {
                xfree(fds);
                return;
            }
        }
        if (num_listen_socks < 0) break;
    }
    xfree(fds);
}

// Moves the connection off the standard descriptors and points stdin and stdout at /dev/null, so
// stray reads and writes cannot touch the client's stream. After re-execution one socket serves
// both directions, and the configuration must already have been read, because its descriptor is
// closed here.
void accept_inetd_descriptors(int* sock_in, int* sock_out) {
    startup_pipe = -1;
    if (rexeced_flag) {
        close(REEXEC_CONFIG_PASS_FD);
        *sock_in = *sock_out = dup(STDIN_FILENO);
        if (!debug_flag) {
            startup_pipe = dup(REEXEC_STARTUP_PIPE_FD);
            close(REEXEC_STARTUP_PIPE_FD);
        }
    } else {
        *sock_in = dup(STDIN_FILENO);
        *sock_out = dup(STDOUT_FILENO);
    }
    int fd = open("/dev/null", O_RDWR);
    if (fd != -1) {
        dup2(fd, STDIN_FILENO);
        dup2(fd, STDOUT_FILENO);
        // If open itself returned 0 or 1, that descriptor is now the standard one and must stay
        // open.
        if (fd > STDOUT_FILENO) close(fd);
    }
    debug("inetd sockets after dupping: %d, %d", *sock_in, *sock_out);
}

int drop_connection(int startups) {
    int begin = options.max_startups_begin;
    int full = options.max_startups;
    int rate = options.max_startups_rate;
    if (startups < begin) return 0;
    if (startups >= full) return 1;
    if (rate == 100) return 1;
    // The chance rises linearly from rate at begin towards 100 at full. With begin 10, rate 30 and
    // full 100, 10 start-ups give 30, 55 give 70 * 45 / 90 + 30 = 65, and 99 give 99. The divisor
    // is positive, because the tests above leave begin <= startups < full.
    int p = (100 - rate) * (startups - begin) / (full - begin) + rate;
    int r = static_cast<int>(arc4random_uniform(100));
    debug("drop_connection: p %d, r %d", p, r);
    return r < p ? 1 : 0;
}

void close_listening_sockets() {
    for (int i = 0; i < num_listen_socks; i++) close(listen_socks[i]);
    num_listen_socks = -1;
}

void close_all_startup_pipes() {
    if (startup_pipes == nullptr) return;
    for (int i = 0; i < options.max_startups; i++) {
        if (startup_pipes[i] != -1) close(startup_pipes[i]);
    }
}

// The sockets are closed first so that the new image can bind the same ports. A pending alarm,
// ignored signals and the signal mask all survive execv: the alarm is cancelled, since its default
// action would kill the new image, SIGHUP is ignored before unblocking so that a second one cannot
// interrupt the restart, and the mask is restored.
void restart_after_sighup() {
    logit("Received SIGHUP; restarting.");
    close_listening_sockets();
    close_all_startup_pipes();
    alarm(0);
    mysignal(SIGHUP, SIG_IGN);
    release_listener_signals();
    execv(saved_argv[0], saved_argv);
    logit("RESTART FAILED: av[0]='%.100s', error: %.100s.", saved_argv[0], strerror(errno));
    exit(1);
}

void on_sighup(int /*sig*/) {
    int save_errno = errno;
    received_sighup = 1;
    mysignal(SIGHUP, on_sighup);
    errno = save_errno;
}

void on_terminate_signal(int sig) {
    received_sigterm = sig;
}

void reap_children(int /*sig*/) {
    int save_errno = errno;
    int status;
    pid_t pid;
    // Several children may end behind a single SIGCHLD, so it collects until waitpid reports none
    // ready (0) or none left (-1).
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0 || (pid == -1 && errno == EINTR)) {
    }
    mysignal(SIGCHLD, reap_children);
    errno = save_errno;
}

// Only sets the flag; the key is made in the loop, outside signal context. The default action is
// put back, so after_fork_in_listener installs this handler again before each alarm.
void on_key_regeneration_alarm(int /*sig*/) {
    int save_errno = errno;
    mysignal(SIGALRM, SIG_DFL);
    errno = save_errno;
    key_do_regen = 1;
}

void on_login_grace_timeout(int /*sig*/) {
    // This process (the monitor under privilege separation) owns the PAM
    // process; the group kill misses it when detached or with -D, where this
    // process stays in the listener's group. First, so that the child's end
    // no longer meets the PAM exit handler, which would wait for the PAM process.
    velkpam_proc_cancel();
    if (use_privsep && pmonitor != nullptr && pmonitor->child_pid > 0) kill(pmonitor->child_pid, SIGALRM);
    // Only a group leader signals its group, as otherwise the signal would reach unrelated
    // processes such as the listener. SIGTERM is ignored first so that this process survives to
    // log the timeout.
    if (getpgid(0) == getpid()) {
        signal(SIGTERM, SIG_IGN);
        kill(0, SIGTERM);
    }
    sigdie("Timeout before authentication for %s", get_remote_ipaddr());
}

// The secret is replaced along with the key, so nothing from the previous key's lifetime carries
// over. The first call finds no key to free and logs without "new".
void regenerate_server_key() {
    verbose("Generating %s%d bit RSA key.", sensitive_data.ephemeral_key != nullptr ? "new " : "",
            options.server_key_bits);
    if (sensitive_data.ephemeral_key != nullptr) key_free(sensitive_data.ephemeral_key);
    sensitive_data.ephemeral_key = key_generate(KEY_RSA1, static_cast<uint32_t>(options.server_key_bits));
    verbose("RSA key generation complete.");
    arc4random_buf(sensitive_data.v1_secret, sizeof(sensitive_data.v1_secret));
    arc4random_stir();
}

}  // namespace velk

/*
 * Runs an interactive session from the first packet after set-up until the connection or the
 * program ends, with one loop per protocol. A pass of either loop handles the packets already
 * read, sleeps in wait_for_activity and then moves data for the descriptors that became ready. The
 * SIGCHLD handler sets child_terminated and writes to the notification pipe, which the same wait
 * watches. Protocol 2 leaves the data to channels and sessions, while protocol 1 serves a single
 * program whose streams, buffers and counters are kept here and set by start_velk1_loop.
 * server_init_dispatch has to install the message handlers before the first pass.
 */
#include "server/session/serverloop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "protocol/channels.h"
#include "protocol/compat.h"
#include "protocol/connloop.h"
#include "protocol/dispatch.h"
#include "protocol/kex.h"
#include "protocol/nchan.h"
#include "protocol/packet.h"
#include "protocol/roaming.h"
#include "protocol/ssh1.h"
#include "protocol/ssh2.h"
#include "server/auth/auth.h"
#include "server/base/kex_server.h"
#include "server/base/servconf.h"
#include "server/base/velkd.h"
#include "server/session/session.h"
#include "server/session/sshpty.h"
#include "support/canohost.h"
#include "support/config.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/port.h"
#include "support/xmalloc.h"

namespace velk {

int connection_in = 0;
int connection_out = 0;
// Both ends are -1 when there is no pipe; the functions that use them test for that and do
// nothing.
int notify_pipe[2] = {-1, -1};
// Set in the signal handler. Protocol 2 clears it in reap_session_children; in the protocol-1 loop
// it stays set, which changes how the program's output is read from then on.
volatile sig_atomic_t child_terminated = 0;
int connection_closed = 0;
// Never reset: once the client has asked for this, another session open ends the connection.
int no_more_sessions = 0;

namespace {

// The termination signal that arrived (privilege separation off only).
volatile sig_atomic_t received_sigterm = 0;

constexpr uint32_t CHAN_SES_PACKET_DEFAULT = 32768;
constexpr uint32_t CHAN_TUN_WINDOW_DEFAULT = 0x200000;
constexpr uint32_t CHAN_TUN_PACKET_DEFAULT = 32768;
constexpr int VELK_TUNID_ANY = 0x7fffffff;
// Wait while a child exited and little output is pending, so its last
// output goes out soon.
constexpr uint64_t CHILD_EXIT_WAIT_MS = 100;

// Set for one wait when its limit is the client-alive interval.
bool client_alive_scheduled = false;

// ---- Protocol-1 session state ----

// The program's standard streams; -1 once closed (fderr: none on a pty).
int fdin = -1;
int fdout = -1;
int fderr = -1;
int fdin_is_tty = 0;
ByteBuffer stdin_buffer;
ByteBuffer stdout_buffer;
ByteBuffer stderr_buffer;
int stdin_eof = 0;
int fdout_eof = 0;
int fderr_eof = 0;
// Client input held for the program above which the connection is not read.
uint32_t buffer_high = 0;
// Totals for the closing debug line of server_loop.
uint64_t stdin_bytes = 0;
uint64_t fdout_bytes = 0;
uint64_t stdout_bytes = 0;
uint64_t stderr_bytes = 0;
// The wait of this pass also reads the program's output after it exited.
bool child_output_probe = false;

constexpr uint32_t VELK1_INTERACTIVE_HIGH = 4096;
constexpr uint32_t VELK1_BULK_HIGH = 65536;
constexpr uint32_t VELK1_INTERACTIVE_PACKET = 512;
constexpr size_t PROGRAM_READ_MAX = 16384;
// Output of up to this many bytes is held for one short wait while it grows.
constexpr uint32_t SMALL_OUTPUT = 256;
constexpr uint64_t SMALL_OUTPUT_WAIT_MS = 10;

// The connection, the program's output and its input, as protocol 1 waits for them.
void add_velk1_fds(FdWord* readset, FdWord* writeset) {
    // Holds the client back while the program is slow. In an interactive session the connection is
    // no longer read once 4096 bytes wait for the program, and it is read again when the count
    // falls below that.
    if (buffer_len(&stdin_buffer) < buffer_high && channel_not_very_much_buffered_data())
        fdset_set(connection_in, readset);
    // The other direction: the program's output stays unread while the connection is backed up, so
    // the output buffers cannot grow without limit.
    if (packet_not_very_much_data_to_write()) {
        if (!fdout_eof) fdset_set(fdout, readset);
        if (!fderr_eof) fdset_set(fderr, readset);
        if (child_terminated) child_output_probe = true;
    }
    if (fdin != -1 && buffer_len(&stdin_buffer) > 0) fdset_set(fdin, writeset);
}

// 1500 ms becomes 1 second and 500000 microseconds; tv_usec has to stay below one million.
void select_timeout(struct timeval* tv, uint64_t ms) {
    tv->tv_sec = static_cast<time_t>(ms / 1000);
    tv->tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
}

// ---- Dispatch tables ----

void server_init_dispatch_20() {
    debug("server_init_dispatch_20");
    // Replies to requests and channel status messages share one handler, because any answer, even
    // a refusal, proves that the client is alive.
    connloop_init_dispatch_20({
        .global_request = server_input_global_request,
        .request_reply = on_keepalive_reply,
        .channel_open = server_input_channel_open,
        .channel_request = server_input_channel_req,
        .channel_status = on_keepalive_reply,
    });
}

// ---- Protocol-1 session messages ----

void input_stdin_data(int /*type*/, uint32_t /*seq*/, void* /*ctxt*/) {
    // Input after EOF closed the program's side is dropped.
    if (fdin == -1) return;
    connloop_input_stream_data_v1(&stdin_buffer);
}

// Just notes the end. server_loop closes the program's input once stdin_buffer is empty, so data
// that arrived earlier still gets through.
void input_eof(int /*type*/, uint32_t /*seq*/, void* /*ctxt*/) {
    debug("EOF received for stdin.");
    packet_check_eom();
    stdin_eof = 1;
}

void input_window_size(int /*type*/, uint32_t /*seq*/, void* /*ctxt*/) {
    uint32_t row = packet_get_int();     // rows
    uint32_t col = packet_get_int();     // columns
    uint32_t xpixel = packet_get_int();  // width, pixels
    uint32_t ypixel = packet_get_int();  // height, pixels
    debug("Window change received.");
    packet_check_eom();
    // The fields are read in any case so that the packet is consumed; with the input closed there
    // is no descriptor to resize.
    if (fdin != -1) pty_change_window_size(fdin, row, col, xpixel, ypixel);
}

// Protocol 1.3 or 1.5, as compat13 says.
void server_init_dispatch_1() {
    debug("%s", compat13 ? "server_init_dispatch_13" : "server_init_dispatch_15");
    connloop_init_dispatch_1();
    dispatch_set(SSH_CMSG_WINDOW_SIZE, input_window_size);  // 11
    dispatch_set(SSH_CMSG_STDIN_DATA, input_stdin_data);    // 16
    dispatch_set(SSH_CMSG_EOF, input_eof);                  // 19
}

// ---- Global requests ----

// The listener's port allocated for a request of port 0, or 0.
int global_tcpip_forward(int want_reply, int* allocated_port) {
    if (the_authctxt == nullptr || !the_authctxt->valid || the_authctxt->pw == nullptr)
        fatal("server_input_global_request: no/invalid user");
    char* listen_address = packet_get_cstring(nullptr);             // address to bind
    // The mask comes before the checks, so 65616 is treated as port 80 throughout.
    int listen_port = static_cast<int>(packet_get_int() & 0xffff);  // port to bind
    debug("server_input_global_request: tcpip-forward listen %s port %d", listen_address, listen_port);
    int success = 0;
    // Besides the configuration and the key's restrictions, two cases are refused: port 0 without
    // a reply, since the reply is how the client learns the allocated port, and a port below
    // IPPORT_RESERVED for a user other than uid 0.
    if (!(options.allow_tcp_forwarding & FORWARD_REMOTE) || no_port_forwarding_flag ||
        (!want_reply && listen_port == 0) ||
        (listen_port != 0 && listen_port < IPPORT_RESERVED && the_authctxt->pw->pw_uid != 0)) {
        packet_send_debug("Server has disabled port forwarding.");
    } else {
        success = channel_setup_remote_fwd_listener(listen_address, listen_port, allocated_port,
                                                    options.gateway_ports);
    }
    xfree(listen_address);
    return success;
}

int global_cancel_tcpip_forward() {
    char* cancel_address = packet_get_cstring(nullptr);          // address to bind
    auto cancel_port = static_cast<uint16_t>(packet_get_int());  // port to bind
    debug("%s: cancel-tcpip-forward addr %s port %d", "server_input_global_request", cancel_address,
          cancel_port);
    int success = channel_cancel_rport_listener(cancel_address, cancel_port);
    xfree(cancel_address);
    return success;
}

// An unknown name returns 0, the same as a request that failed.
int global_request(const char* rtype, int want_reply, int* allocated_port) {
    if (strcmp(rtype, "tcpip-forward") == 0) return global_tcpip_forward(want_reply, allocated_port);
    if (strcmp(rtype, "cancel-tcpip-forward") == 0) return global_cancel_tcpip_forward();
    if (strcmp(rtype, "no-more-sessions" VELK_AT) != 0) return 0;
    no_more_sessions = 1;
    return 1;
}

// ---- Channel opens ----

ChannelRecord* open_session_channel() {
    packet_check_eom();
    debug("input_session_request");
    if (no_more_sessions)
        packet_disconnect("Possible attack: attempt to open a session after additional sessions disabled");
    // The channel starts without descriptors and with a window of 0, so the client cannot send
    // data until the session's program is attached.
    ChannelRecord* c = channel_new("session", VELK_CHANNEL_LARVAL, -1, -1, -1, 0, CHAN_SES_PACKET_DEFAULT, 0,
                                   "server-session", 1);
    if (session_open(the_authctxt, c->self) != 1) {
        debug("session open failed, free channel %d", c->self);
        channel_free(c);
        return nullptr;
    }
    // Registered after session_open succeeded, so the failure path above can free the channel
    // without closing a session that does not exist.
    channel_register_cleanup(c->self, session_close_by_channel, 0);
    return c;
}

// Fields are read in wire order, and all four must be taken before packet_check_eom. Both strings
// belong to this function and are freed whether the connection was tried or refused. A null result
// makes the open fail.
ChannelRecord* server_request_direct_tcpip() {
    char* target = packet_get_cstring(nullptr);                      // host to connect
    auto target_port = static_cast<uint16_t>(packet_get_int());      // port to connect
    char* originator = packet_get_cstring(nullptr);                  // originator IP address
    auto originator_port = static_cast<uint16_t>(packet_get_int());  // originator port
    packet_check_eom();
    debug("server_request_direct_tcpip: originator %s port %d, target %s port %d", originator,
          originator_port, target, target_port);
    ChannelRecord* c = nullptr;
    if ((options.allow_tcp_forwarding & FORWARD_LOCAL) && !no_port_forwarding_flag) {
        c = channel_connect_to(target, target_port, "direct-tcpip", "direct-tcpip");
    } else {
        logit("refused local port forward: originator %s port %d, target %s port %d", originator,
              originator_port, target, target_port);
    }
    xfree(originator);
    xfree(target);
    return c;
}

// The device descriptor's channel, or null.
ChannelRecord* open_tunnel_device(int mode) {
    int tun = static_cast<int>(packet_get_int());  // remote unit number
    // With unit 3 forced, a request for 3 or for VELK_TUNID_ANY gets unit 3, and a request for 5
    // is refused.
    if (forced_tun_device != -1) {
        if (tun != VELK_TUNID_ANY && forced_tun_device != tun) return nullptr;
        tun = forced_tun_device;
    }
    int sock = tun_open(tun, mode);
    if (sock < 0) return nullptr;
    // One device descriptor serves for reading and writing, and there is no third stream. The
    // channel starts open, as the device is ready at once.
    ChannelRecord* c = channel_new("tun", VELK_CHANNEL_OPEN, sock, sock, -1, CHAN_TUN_WINDOW_DEFAULT,
                                   CHAN_TUN_PACKET_DEFAULT, 0, "tun", 1);
    c->datagram = 1;
    return c;
}

ChannelRecord* open_tunnel_channel() {
    int mode = static_cast<int>(packet_get_int());  // tunnel mode
    // Exactly one mode must be named. The value is used below as a bit mask on permit_tunnel,
    // where a combination of bits would pass if just one of them were permitted.
    if (mode != VELK_TUNMODE_POINTOPOINT && mode != VELK_TUNMODE_ETHERNET) {
        packet_send_debug("Unsupported tunnel device mode.");
        return nullptr;
    }
    if ((options.permit_tunnel & mode) == 0) {
        packet_send_debug("Server has rejected tunnel device forwarding");
        return nullptr;
    }
    ChannelRecord* c = open_tunnel_device(mode);
    if (c == nullptr) packet_send_debug("Failed to open the tunnel device.");
    return c;
}

// The null row ends the table.
constexpr ChannelOpenType open_types[] = {
    {"session", open_session_channel},
    {"direct-tcpip", server_request_direct_tcpip},
    {"tun" VELK_AT, open_tunnel_channel},
    {nullptr, nullptr},
};

// Requests go to a session's own channel while it is being set up or open.
int session_channel_request(ChannelRecord* c, const char* rtype) {
    // A channel that is closing or of another kind returns 0, so the request counts as failed.
    if ((c->type != VELK_CHANNEL_LARVAL && c->type != VELK_CHANNEL_OPEN) || strcmp(c->ctype, "session") != 0)
        return 0;
    return session_input_channel_req(c, rtype);
}

}  // namespace

// Zero or a negative interval gives 0, which the wait takes as no limit. 60 days are 5184000
// seconds or 5184000000 ms, more than 32 bits can hold.
uint64_t client_alive_wait_ms(int interval_secs) {
    // Widened before the product: an interval of days would overflow 32 bits.
    return interval_secs > 0 ? static_cast<uint64_t>(interval_secs) * 1000u : 0;
}

// ---- Signals and the notification pipe ----

void child_exit_handler(int sig) {
    (void)sig;
    // The handler can run between a system call and the caller's test of errno, so the value is
    // put back at the end.
    int save_errno = errno;
    child_terminated = 1;
    mysignal(SIGCHLD, child_exit_handler);
    // Comes after the flag is set, so a loop woken by the byte already sees child_terminated.
    write_notify_byte();
    errno = save_errno;
}

// Just records the signal; the loops test it after each wait and do the exit outside the handler.
void termination_handler(int sig) {
    received_sigterm = sig;
}

// Close-on-exec keeps the pipe out of the programs the session starts. Non-blocking mode keeps the
// signal handler from hanging on a full pipe and lets notify_done stop at an empty one. After any
// failure both ends are -1, and the loops run without the pipe.
void open_notify_pipe() {
    if (pipe(notify_pipe) < 0) {
        error("pipe(notify_pipe) failed %s", strerror(errno));
    } else if (fcntl(notify_pipe[0], F_SETFD, FD_CLOEXEC) == -1 ||
               fcntl(notify_pipe[1], F_SETFD, FD_CLOEXEC) == -1) {
        error("fcntl(notify_pipe, F_SETFD) failed %s", strerror(errno));
        close(notify_pipe[0]);
        close(notify_pipe[1]);
    } else {
        set_nonblock(notify_pipe[0]);
        set_nonblock(notify_pipe[1]);
        return;
    }
    notify_pipe[0] = -1;
    notify_pipe[1] = -1;
}

void write_notify_byte() {
    // A failed write to a full pipe loses nothing, since the bytes already in it will wake the
    // loop.
    if (notify_pipe[1] != -1) (void)!write(notify_pipe[1], "", 1);
}

void add_notify_pipe(FdWord* readset) {
    if (notify_pipe[0] != -1) fdset_set(notify_pipe[0], readset);
}

// Empties the pipe, as many signals may have written to it. The read returns -1 once nothing is
// left, which ends the loop; leftover bytes would make the next wait return at once.
void notify_done(FdWord* readset) {
    char c;
    if (notify_pipe[0] != -1 && fdset_isset(notify_pipe[0], readset))
        while (read(notify_pipe[0], &c, 1) != -1) debug2("notify_done: reading");
}

// ---- Waiting, probing, reading, writing ----

void wait_for_activity(FdWord** readsetp, FdWord** writesetp, int* maxfdp, uint32_t* nallocp,
                       uint64_t max_time_ms) {
    time_t minwait_secs = 0;
    // Comes first because it sets up the descriptor sets, which start as null; bits can be added
    // only afterwards.
    channel_prepare_select(readsetp, writesetp, maxfdp, nallocp, &minwait_secs,
                           connloop_rekeying_in_progress() ? 1 : 0);

    client_alive_scheduled = false;
    // The client-alive interval becomes the limit only when the caller gave none.
    if (compat20 && max_time_ms == 0 && options.client_alive_interval > 0) {
        client_alive_scheduled = true;
        max_time_ms = client_alive_wait_ms(options.client_alive_interval);
    }
    child_output_probe = false;
    if (compat20)
        fdset_set(connection_in, *readsetp);
    else
        add_velk1_fds(*readsetp, *writesetp);
    add_notify_pipe(*readsetp);
    if (packet_have_data_to_write()) fdset_set(connection_out, *writesetp);

    // Replaces an unlimited wait or the client-alive interval, but not a limit set by the caller,
    // which may be shorter. With an interval of 15 seconds, 15000 becomes 100; the comparison
    // below then fails and clears client_alive_scheduled, so the short wait ends without a probe.
    if (child_terminated && packet_not_very_much_data_to_write() &&
        (max_time_ms == 0 || client_alive_scheduled))
        max_time_ms = CHILD_EXIT_WAIT_MS;
    // A paused channel only shortens a wait that already has a limit.
    if (max_time_ms != 0 && minwait_secs > 0)
        max_time_ms = std::min(max_time_ms, static_cast<uint64_t>(minwait_secs) * 1000u);
    // A shortened wait is not a client-alive interval of silence.
    if (client_alive_scheduled && max_time_ms != client_alive_wait_ms(options.client_alive_interval))
        client_alive_scheduled = false;

    struct timeval tv;
    struct timeval* tvp = nullptr;
    if (max_time_ms != 0) {
        select_timeout(&tv, max_time_ms);
        tvp = &tv;
    }
    int ret = connloop_select(*maxfdp, *readsetp, *writesetp, *nallocp, tvp);
    if (ret == -1) {
        // EINTR is the normal result of a signal such as SIGCHLD, and the loop simply goes on.
        if (errno != EINTR) error("select: %.100s", strerror(errno));
    } else {
        // A timeout counts as silence of the client only if the whole interval passed with no
        // descriptor ready.
        if (ret == 0 && client_alive_scheduled) probe_client_alive();
        // A terminal's last output is read even when select did not say so.
        if (child_output_probe && fdin_is_tty) {
            if (!fdout_eof) fdset_set(fdout, *readsetp);
            if (!fderr_eof) fdset_set(fderr, *readsetp);
        }
    }
    notify_done(*readsetp);
}

// Once the allowed number of unanswered probes is reached, connloop_send_keepalive returns false
// and the process exits.
void probe_client_alive() {
    if (connloop_send_keepalive(options.client_alive_count_max, true)) return;
    logit("Timeout, client not responding.");
    cleanup_exit(255);
}

void on_keepalive_reply(int type, uint32_t seq, void* ctxt) {
    (void)ctxt;
    debug("Got %d/%u for keepalive", type, seq);
    // Any answer starts the count of missed probes again at 0.
    packet_set_alive_timeouts(0);
}

// When the peer closes, protocol 1 exits at once. Protocol 2 sets connection_closed, so that
// server_loop2 can leave its loop and destroy the sessions in order.
void read_ready_inputs(FdWord* readset) {
    switch (connloop_read_peer(connection_in, readset)) {
        case PeerInput::closed:
            verbose("Connection closed by %.100s", get_remote_ipaddr());
            connection_closed = 1;
            if (!compat20) cleanup_exit(255);
            return;
        case PeerInput::failed:
            verbose("Read error from remote host %.100s: %.100s", get_remote_ipaddr(), strerror(errno));
            cleanup_exit(255);
        default:
            return;
    }
}

void write_ready_outputs(FdWord* writeset) {
    if (fdset_isset(connection_out, writeset)) packet_write_poll();
}

void run_pending_packets() {
    // Handles the packets that are already complete and returns instead of waiting for more.
    dispatch_run(DISPATCH_NONBLOCK, nullptr, xxx_kex);
}

// SIGCHLD stays blocked from the test of the flag until it is cleared. A child that ends after the
// last waitpid is therefore signalled when the mask is restored, and sets the flag again instead
// of being lost.
void reap_session_children() {
    sigset_t block, oblock;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &oblock);
    if (child_terminated) {
        debug("Received SIGCHLD.");
        pid_t pid;
        int status;
        // Several exits can arrive as one signal, so it collects until waitpid returns 0 (children
        // still running) or fails with something other than EINTR.
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0 || (pid < 0 && errno == EINTR))
            if (pid > 0) session_close_by_pid(pid, status);
        child_terminated = 0;
    }
    sigprocmask(SIG_SETMASK, &oblock, nullptr);
}

// ---- The loop ----

void server_init_dispatch() {
    if (compat20)
        server_init_dispatch_20();
    else
        server_init_dispatch_1();
}

// Returns when the peer has closed the connection; the other ways out go through cleanup_exit. The
// sets are allocated during the first wait, kept between passes and freed here.
void server_loop2(AuthContext* authctxt) {
    (void)authctxt;
    FdWord* readset = nullptr;
    FdWord* writeset = nullptr;
    uint32_t nalloc = 0;

    debug("Entering interactive session for VELK2.");
    mysignal(SIGCHLD, child_exit_handler);
    child_terminated = 0;
    connection_in = packet_get_connection_in();
    connection_out = packet_get_connection_out();
    if (!use_privsep) {
        mysignal(SIGTERM, termination_handler);
        mysignal(SIGINT, termination_handler);
        mysignal(SIGQUIT, termination_handler);
    }
    open_notify_pipe();
    int max_fd = std::max({connection_in, connection_out, notify_pipe[0]});
    server_init_dispatch();

    for (;;) {
        run_pending_packets();
        // Sampled once per pass, after the packets that may start or finish a key exchange. The
        // channel work before and after the wait then follows the same answer, and no channel data
        // is queued during the exchange.
        bool rekeying = connloop_rekeying_in_progress();
        if (!rekeying) channel_output_poll_rounds();
        wait_for_activity(&readset, &writeset, &max_fd, &nalloc, 0);
        if (received_sigterm) {
            logit("Exiting on signal %d", static_cast<int>(received_sigterm));
            cleanup_exit(255);
        }
        reap_session_children();
        if (!rekeying) {
            channel_after_select(readset, writeset);
            connloop_start_rekeying(false);
        }
        read_ready_inputs(readset);
        // Leaves before writing, as the peer is gone.
        if (connection_closed) break;
        write_ready_outputs(writeset);
    }
    // Catches children that ended during the last pass, so their sessions are closed with a status
    // before the rest are destroyed.
    reap_session_children();
    xfree(readset);
    xfree(writeset);
    channel_free_all();
    session_destroy_all(nullptr);
}

// ---- The protocol-1 loop ----

namespace {

// The program's input closes: only the write side when it is also the output.
void close_fdin() {
    // When one descriptor serves both directions, close would also cut off output that is still to
    // be read.
    if (fdin == fdout)
        shutdown(fdin, SHUT_WR);
    else
        close(fdin);
    fdin = -1;
}

// Cuts buf into data packets of type while the connection keeps up.
void send_buffer_packets(ByteBuffer* buf, uint8_t type, uint64_t* counter) {
    // Small packets of 512 bytes keep an interactive session responsive; otherwise the
    // connection's maximum is used.
    uint32_t max_len = packet_is_interactive() ? VELK1_INTERACTIVE_PACKET : packet_get_maxsize();
    *counter += connloop_send_stream_v1(buf, type, max_len);
}

// Reads one of the program's output streams into buf.
void read_program_output(int fd, int* eof, ByteBuffer* buf, uint64_t* counter, FdWord* readset) {
    if (*eof || !fdset_isset(fd, readset)) return;
    char data[PROGRAM_READ_MAX];
    ssize_t len = read(fd, data, sizeof(data));
    // While the program runs, EAGAIN just means there is no output yet. After a child has exited
    // it counts as the end, because the terminal probe marks the stream readable even when nothing
    // is left.
    if (len < 0 && (errno == EINTR || (errno == EAGAIN && !child_terminated))) return;
    // An error ends the stream like an end of file does; a pty master on Linux reports EIO once
    // the other side is closed.
    if (len <= 0) {
        *eof = 1;
        return;
    }
    buffer_append(buf, data, static_cast<uint32_t>(len));
    if (counter != nullptr) *counter += static_cast<uint64_t>(len);
}

// Typing with echo off (a password) sends as much traffic as echoed typing.
bool terminal_hides_input() {
    struct termios tio;
    // Echo off with line mode still on is the pattern of a password prompt. Full-screen programs
    // usually turn both off and cause no extra traffic.
    return tcgetattr(fdin, &tio) == 0 && !(tio.c_lflag & ECHO) && (tio.c_lflag & ICANON);
}

void write_program_input(FdWord* writeset) {
    if (fdin == -1 || !fdset_isset(fdin, writeset)) return;
    const auto* data = static_cast<const char*>(buffer_ptr(&stdin_buffer));
    ssize_t len = write(fdin, data, buffer_len(&stdin_buffer));
    if (len < 0 && (errno == EINTR || errno == EAGAIN)) return;
    // The program no longer takes input. The held data is not written any more, and
    // input_stdin_data drops what arrives later.
    if (len <= 0) {
        close_fdin();
        return;
    }
    // Must come before buffer_consume, as data points into that buffer. The ignored packet of the
    // same length stands in for the echo that an observer would expect.
    if (fdin_is_tty && data[0] != '\r' && terminal_hides_input()) {
        packet_send_ignore(static_cast<int>(len));
        packet_send();
    }
    buffer_consume(&stdin_buffer, static_cast<uint32_t>(len));
    stdin_bytes += static_cast<uint64_t>(len);
}

void flush_output_buffers() {
    if (buffer_len(&stdout_buffer) > 0) {
        packet_start(SSH_SMSG_STDOUT_DATA);
        packet_put_string(buffer_ptr(&stdout_buffer), buffer_len(&stdout_buffer));  // data
        packet_send();
        stdout_bytes += buffer_len(&stdout_buffer);
    }
    if (buffer_len(&stderr_buffer) > 0) {
        packet_start(SSH_SMSG_STDERR_DATA);
        packet_put_string(buffer_ptr(&stderr_buffer), buffer_len(&stderr_buffer));  // data
        packet_send();
        stderr_bytes += buffer_len(&stderr_buffer);
    }
    // Blocks until everything is on its way, so the exit status follows the last output.
    packet_write_wait();
}

void start_velk1_loop(int fdin_arg, int fdout_arg, int fderr_arg) {
    debug("Entering interactive session.");
    // Cleared before the handler is installed, so the exit of a child right afterwards is not
    // wiped out.
    child_terminated = 0;
    mysignal(SIGCHLD, child_exit_handler);
    if (!use_privsep) {
        mysignal(SIGTERM, termination_handler);
        mysignal(SIGINT, termination_handler);
        mysignal(SIGQUIT, termination_handler);
    }
    fdin = fdin_arg;
    fdout = fdout_arg;
    fderr = fderr_arg;
    set_nonblock(fdin);
    set_nonblock(fdout);
    if (fderr != -1) set_nonblock(fderr);
    fdin_is_tty = !(datafellows & VELK_BUG_NO_TTY_INPUT) && isatty(fdin);
    connection_in = packet_get_connection_in();
    connection_out = packet_get_connection_out();
    open_notify_pipe();
    buffer_high = packet_is_interactive() ? VELK1_INTERACTIVE_HIGH : VELK1_BULK_HIGH;
    buffer_init(&stdin_buffer);
    buffer_init(&stdout_buffer);
    buffer_init(&stderr_buffer);
    stdin_eof = fdout_eof = fderr_eof = 0;
    stdin_bytes = fdout_bytes = stdout_bytes = stderr_bytes = 0;
    // A missing error stream counts as ended from the start; otherwise velk1_output_drained could
    // never succeed on a pty.
    if (fderr == -1) fderr_eof = 1;
    server_init_dispatch();
}

// The output ended and went out: true when the loop is done; tells the user
// once which forwarded connections keep it waiting.
bool velk1_output_drained(bool* waiting_termination) {
    // Both streams must have ended, and neither the buffers nor the connection may hold unsent
    // data.
    if (!fdout_eof || !fderr_eof || packet_have_data_to_write() || buffer_len(&stdout_buffer) != 0 ||
        buffer_len(&stderr_buffer) != 0)
        return false;
    if (!channel_still_open()) return true;
    if (!*waiting_termination) {
        const char* s = "Waiting for forwarded connections to terminate...\r\n";
        *waiting_termination = true;
        // The notice travels as error output: the next pass sends it, and the loop cannot finish
        // before it has gone out.
        buffer_append(&stderr_buffer, s, static_cast<uint32_t>(strlen(s)));
        char* cp = channel_open_message();
        buffer_append(&stderr_buffer, cp, static_cast<uint32_t>(strlen(cp)));
        xfree(cp);
    }
    return false;
}

// The program's status once it is reaped; the exit status exchange.
void finish_velk1_session(pid_t pid) {
    int wait_status = 0;
    pid_t wait_pid;
    // The program's own status: other children (forwarding helpers) are not it.
    while ((wait_pid = waitpid(pid, &wait_status, 0)) < 0) {
        // An interrupted wait is repeated; any other failure ends the connection, as there is no
        // status to report.
        if (errno != EINTR) packet_disconnect("wait: %.100s", strerror(errno));
    }
    if (wait_pid != pid)
        error("Strange, wait returned pid %ld, expected %ld", static_cast<long>(wait_pid),
              static_cast<long>(pid));
    if (WIFEXITED(wait_status)) {
        debug("Command exited with status %d.", WEXITSTATUS(wait_status));
        packet_start(SSH_SMSG_EXITSTATUS);
        packet_put_int(static_cast<uint32_t>(WEXITSTATUS(wait_status)));  // exit status
        packet_send();
        // The status has to leave before the wait for the client's confirmation, or both sides
        // would wait for each other.
        packet_write_wait();
        // Whatever the client still sends before its confirmation is dropped.
        while (packet_read() != SSH_CMSG_EXIT_CONFIRMATION) {
        }
        debug("Received exit confirmation.");
        return;
    }
    // The exit status message is sent for normal exits only, so death by a signal is reported
    // through the text of the disconnect.
    if (WIFSIGNALED(wait_status))
        packet_disconnect("Command terminated on signal %d.", WTERMSIG(wait_status));
    packet_disconnect("wait returned status %04x.", wait_status);
}

}  // namespace

// Serves one program until its output has ended and been sent and no forwarded channel is open,
// then reports its status. The arguments become the loop's own descriptors and are closed here.
void server_loop(pid_t pid, int fdin_arg, int fdout_arg, int fderr_arg) {
    start_velk1_loop(fdin_arg, fdout_arg, fderr_arg);
    FdWord* readset = nullptr;
    FdWord* writeset = nullptr;
    uint32_t nalloc = 0;
    uint32_t stdout_buffer_bytes = 0;
    bool waiting_termination = false;
    for (;;) {
        run_pending_packets();
        if (stdin_eof && fdin != -1 && buffer_len(&stdin_buffer) == 0) close_fdin();
        // Error output is never held back, unlike small normal output below.
        send_buffer_packets(&stderr_buffer, SSH_SMSG_STDERR_DATA, &stderr_bytes);
        uint64_t max_time_ms = 0;
        uint32_t pending = buffer_len(&stdout_buffer);
        // Small output waits while it grows. With 40 bytes pending after 0, nothing is sent and
        // the wait is limited to 10 ms. If the next pass still finds 40, they go out; if it finds
        // 90, it waits once more. From 256 bytes on they are sent at once.
        if (pending > 0 && pending < SMALL_OUTPUT && pending != stdout_buffer_bytes)
            max_time_ms = SMALL_OUTPUT_WAIT_MS;
        else
            send_buffer_packets(&stdout_buffer, SSH_SMSG_STDOUT_DATA, &stdout_bytes);
        stdout_buffer_bytes = buffer_len(&stdout_buffer);
        if (packet_not_very_much_data_to_write()) channel_output_poll();
        if (velk1_output_drained(&waiting_termination)) break;

        // Computed anew on every pass because descriptors close during the session; a closed one
        // is -1 and does not affect the maximum.
        int max_fd = std::max({connection_in, connection_out, fdin, fdout, fderr, notify_pipe[0]});
        wait_for_activity(&readset, &writeset, &max_fd, &nalloc, max_time_ms);
        if (received_sigterm) {
            logit("Exiting on signal %d", static_cast<int>(received_sigterm));
            cleanup_exit(255);
        }
        // Channels are served without a check for a running key exchange, which server_loop2 needs
        // for its protocol.
        channel_after_select(readset, writeset);
        read_ready_inputs(readset);
        read_program_output(fdout, &fdout_eof, &stdout_buffer, &fdout_bytes, readset);
        // No counter is passed, as the closing debug line shows only the bytes sent for this
        // stream.
        read_program_output(fderr, &fderr_eof, &stderr_buffer, nullptr, readset);
        write_program_input(writeset);
        write_ready_outputs(writeset);
    }
    xfree(readset);
    xfree(writeset);
    flush_output_buffers();
    debug("End of interactive session; stdin %ld, stdout (read %ld, sent %ld), stderr %ld bytes.",
          static_cast<long>(stdin_bytes), static_cast<long>(fdout_bytes), static_cast<long>(stdout_bytes),
          static_cast<long>(stderr_bytes));
    buffer_free(&stdin_buffer);
    buffer_free(&stdout_buffer);
    buffer_free(&stderr_buffer);
    if (fdout != -1) close(fdout);
    fdout = -1;
    fdout_eof = 1;
    if (fderr != -1) close(fderr);
    fderr = -1;
    fderr_eof = 1;
    if (fdin != -1) close(fdin);
    fdin = -1;
    channel_free_all();
    // Restored before the final wait, so the program's exit no longer runs the handler.
    mysignal(SIGCHLD, SIG_DFL);
    // This loop only noted the exit and did not call waitpid, so the status is collected here,
    // after all output has been sent.
    finish_velk1_session(pid);
}

// ---- Connection-level handlers ----

void server_input_global_request(int /*type*/, uint32_t /*seq*/, void* /*ctxt*/) {
    // The shared code reads the request and sends the reply; global_request supplies the decision
    // and, for port 0, the allocated port.
    connloop_input_global_request("server_input_global_request", global_request);
}

void server_input_channel_open(int /*type*/, uint32_t /*seq*/, void* /*ctxt*/) {
    // open_types maps the requested channel type to the function that reads the remaining fields
    // and returns the channel, or null to refuse.
    connloop_input_channel_open("server_input_channel_open", "server_input_channel_open: ", open_types);
}

void server_input_channel_req(int /*type*/, uint32_t /*seq*/, void* /*ctxt*/) {
    // A request that names an unknown channel ends the connection; one for a known channel goes to
    // session_channel_request.
    connloop_input_channel_req(
        {"server_input_channel_req", "request", UnknownChannel::disconnect, session_channel_request});
}

}  // namespace velk

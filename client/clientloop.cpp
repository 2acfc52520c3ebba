/*
 * Runs the client's side of a session and answers what the server sends during it. client_loop
 * resets the state at file scope, installs dispatch handlers and signal handlers, and repeats
 * passes that dispatch queued packets, wait for descriptors, serve the channels and move bytes to
 * and from the connection. Handlers do not end the loop themselves: they set flags such as
 * quit_pending and session_closed, which the passes test. Requests that want an answer register a
 * callback as they are sent, since replies are matched to them by order. The later functions set
 * up the session's terminal, environment and command, X11 authentication data and tunnels.
 */
#include "client/clientloop.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <climits>
#include <limits.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "client/clientstate.h"
#include "client/mux.h"
#include "client/kex_client.h"
#include "client/readconf.h"
#include "client/sshtty.h"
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
#include "protocol/ttymodes.h"
#include "support/atomicio.h"
#include "support/bufaux.h"
#include "support/config.h"
#include "support/log.h"
#include "support/match.h"
#include "support/misc.h"
#include "support/port.h"
#include "support/random.h"
#include "support/xmalloc.h"
#include "tools/authfd.h"

namespace velk {

// Nonzero ends the loop. Signal handlers set it too, hence the type, and the passes test it again
// after each step that may have set it.
volatile sig_atomic_t quit_pending = 0;
// Channel number of this client's own session, or -1 when there is none, as when no command or
// shell is run.
int session_ident = -1;
// Stays -1 until the server reports a status, so client_loop returns -1 when the connection ends
// without one.
int exit_status = -1;
int escape_char1 = SSH_ESCAPECHAR_NONE;
int escape_pending1 = 0;
int last_was_cr = 1;
int stdin_eof = 0;
volatile sig_atomic_t received_window_change_signal = 0;
int in_non_blocking_mode = 0;
// Wall-clock second at which an idle shared connection ends; 0 means no end is scheduled.
int64_t control_persist_exit_time = 0;
int session_closed = 0;
int need_rekeying = 0;
int session_resumed = 0;
ByteBuffer stdin_buffer;
ByteBuffer stdout_buffer;
ByteBuffer stderr_buffer;
// Second from which X11 opens are refused; 0 means there is no limit.
uint32_t x11_refuse_time = 0;

namespace {

// Protocol 1: the connection is not read while an output buffer holds this much.
uint32_t buffer_high = 65536;
constexpr size_t READ_BLOCK = 8192;
// The largest int, so that std::min in wait_timeout gives way to any real limit.
constexpr int NO_TIMEOUT = INT_MAX;
// Longest part of a command shown in debug lines.
constexpr int COMMAND_SHOWN = 900;

// Copies of the packet layer's descriptors. They go stale when the session is resumed on a new
// connection, and run_passes then fetches them again.
int connection_in = -1;
int connection_out = -1;
volatile sig_atomic_t received_signal = 0;
// The server's end is gone: a goodbye could not be written, and trying
// would end the process before the user's messages are out.
int connection_lost = 0;

// Raw mode is left and entered quietly exactly when a terminal was forced.
int quiet_tty() {
    return options.requesttty == REQUEST_TTY_FORCE;
}

double get_current_time() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}

// Appends a message for the user to stderr_buffer.
__attribute__((format(printf, 1, 2))) void user_message(const char* fmt, ...) {
    // Longer messages are cut to 511 bytes; vsnprintf still ends them with a null, so strlen below
    // is valid.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    buffer_append(&stderr_buffer, buf, static_cast<uint32_t>(strlen(buf)));
}

// ---- Signals ----

// A termination signal that lands between the loop's flag check and select()
// would otherwise leave the wait blocked (with -N nothing else wakes it): the
// handler also writes a byte to this pipe, whose read end the wait watches.
int signal_pipe[2] = {-1, -1};

void on_termination_signal(int sig) {
    // The flags are set before the byte is written, so whoever the pipe wakes already finds them
    // set.
    received_signal = sig;
    quit_pending = 1;
    if (signal_pipe[1] != -1) {
        // The handler may interrupt code that is about to look at errno, so the value is put back
        // after the write.
        int save_errno = errno;
        // The pipe does not block. If it is full the byte is lost without harm, since a full pipe
        // already wakes the wait.
        ssize_t ignored = write(signal_pipe[1], "", 1);
        (void)ignored;
        errno = save_errno;
    }
}

void on_window_change(int sig) {
    int save_errno = errno;
    received_window_change_signal = 1;
    // Installed again for systems that reset a handler to the default when it is delivered.
    mysignal(sig, on_window_change);
    errno = save_errno;
}

// Empties the wake-up pipe of signals already acted on.
void drain_signal_pipe() {
    // The read end does not block, so the loop ends with EAGAIN once the pipe is empty instead of
    // hanging.
    char buf[64];
    if (signal_pipe[0] != -1)
        while (read(signal_pipe[0], buf, sizeof(buf)) > 0) {
        }
}

void install_signal_handlers() {
    static constexpr int termination_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, 0};
    // The pipe is made once and kept for later calls. If that fails both ends stay -1, and the
    // handler, the wait and the drain all do without it; signals are then still noticed through
    // the flags.
    if (signal_pipe[0] == -1 && pipe2(signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        signal_pipe[0] = signal_pipe[1] = -1;
        error("pipe: %s", strerror(errno));
    }
    // A byte left from an earlier signal would wake the first wait for nothing.
    drain_signal_pipe();
    // A signal the caller's environment ignores stays ignored.
    for (const int* s = termination_signals; *s != 0; s++)
        if (mysignal(*s, SIG_IGN) != SIG_IGN) mysignal(*s, on_termination_signal);
    mysignal(SIGWINCH, on_window_change);
}

// ---- Standard streams ----

void set_nonblocking_stdin() {
    if (set_nonblock(fileno(stdin)) == 0) in_non_blocking_mode = 1;
}

// Protocol 1 reads its standard streams itself; terminals stay blocking.
void make_std_nonblocking() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
        if (!isatty(fd)) set_nonblock(fd);
}

// Called at the end under either protocol. The non-blocking flag belongs to the open file, which
// other processes such as the calling shell may share, so it would outlast this client if left
// set.
void make_std_blocking() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
        if (!isatty(fd)) unset_nonblock(fd);
}

// ---- Protocol 1 standard streams ----

void send_v1_eof() {
    packet_start(SSH_CMSG_EOF);
    packet_send();
}

// Tries for one byte without blocking, so that the server learns at once of a standard input that
// is already at its end. If nothing is there yet, the read fails and the loop picks the input up
// later; a byte that does arrive is kept, either as data or as a pending escape.
void check_initial_stdin_eof() {
    if (stdin_null_flag) {
        debug("Sending eof.");
        stdin_eof = 1;
        send_v1_eof();
        return;
    }
    set_nonblocking_stdin();
    char buf[1];
    ssize_t len = read(fileno(stdin), buf, 1);
    if (len == 0) {
        debug("Sending eof.");
        stdin_eof = 1;
        send_v1_eof();
    } else if (len > 0) {
        // The cast makes byte 0xE9 compare as 233; a signed char would give a negative number and
        // miss a matching escape character.
        if (static_cast<unsigned char>(buf[0]) == escape_char1)
            escape_pending1 = 1;
        else
            buffer_append(&stdin_buffer, buf, 1);
    }
    restore_blocking_stdin();
}

void send_stdin_packets() {
    while (buffer_len(&stdin_buffer) > 0 && packet_not_very_much_data_to_write()) {
        // Each packet carries at most the packet size limit; the rest stays in the buffer for the
        // next turn or the next pass.
        uint32_t len = std::min(buffer_len(&stdin_buffer), packet_get_maxsize());
        packet_start(SSH_CMSG_STDIN_DATA);
        packet_put_string(buffer_ptr(&stdin_buffer), len);  // data
        packet_send();
        buffer_consume(&stdin_buffer, len);
        // End of input must follow the last data. read_stdin_v1 announces it itself when the
        // buffer is already empty; otherwise it is announced here, once the buffer has drained, so
        // the two places do not both send it.
        if (stdin_eof && buffer_len(&stdin_buffer) == 0) send_v1_eof();
    }
}

void read_stdin_v1(FdWord* readset) {
    if (!fdset_isset(fileno(stdin), readset)) return;
    char buf[READ_BLOCK];
    ssize_t len = read(fileno(stdin), buf, sizeof(buf));
    // Nothing to read after all; this is not the end of input, and a later pass tries again.
    if (len < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // A read error ends the input just as end of file does, after a message to the user. What was
    // read before it is still sent.
    if (len <= 0) {
        if (len < 0) user_message("read: %.100s\r\n", strerror(errno));
        stdin_eof = 1;
        if (buffer_len(&stdin_buffer) == 0) send_v1_eof();
        return;
    }
    if (escape_char1 == SSH_ESCAPECHAR_NONE)
        buffer_append(&stdin_buffer, buf, static_cast<uint32_t>(len));
    else
        handle_escape_chars(nullptr, &stdin_buffer, &stdout_buffer, &stderr_buffer, buf,
                            static_cast<int>(len));
}

// One write of the buffer; -1 on a failure other than a short or interrupted write.
int write_buffer_once(int fd, ByteBuffer* b) {
    // One write per pass keeps a slow reader from holding up the connection. A short write leaves
    // the remainder in the buffer, which puts the descriptor back in the next write set.
    ssize_t len = write(fd, buffer_ptr(b), buffer_len(b));
    if (len <= 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
    buffer_consume(b, static_cast<uint32_t>(len));
    return 0;
}

void write_stdout_stderr_v1(FdWord* writeset) {
    if (fdset_isset(fileno(stdout), writeset) && write_buffer_once(fileno(stdout), &stdout_buffer) == -1) {
        // The message goes to stderr_buffer, which finish_session still flushes. When standard
        // error itself fails below there is nowhere to report it, so the loop just ends.
        user_message("write stdout: %.50s\r\n", strerror(errno));
        quit_pending = 1;
        return;
    }
    if (fdset_isset(fileno(stderr), writeset) && write_buffer_once(fileno(stderr), &stderr_buffer) == -1)
        quit_pending = 1;
}

void recv_stdout_data_v1(int type, uint32_t seq, void* ctxt) {
    (void)type;
    (void)seq;
    (void)ctxt;
    connloop_input_stream_data_v1(&stdout_buffer);
}

void recv_stderr_data_v1(int type, uint32_t seq, void* ctxt) {
    (void)type;
    (void)seq;
    (void)ctxt;
    connloop_input_stream_data_v1(&stderr_buffer);
}

void recv_exit_status_v1(int type, uint32_t seq, void* ctxt) {
    (void)type;
    (void)seq;
    (void)ctxt;
    exit_status = static_cast<int>(packet_get_int());  // exit status
    packet_check_eom();
    packet_start(SSH_CMSG_EXIT_CONFIRMATION);
    packet_send();
    // Setting quit_pending stops the passes that would send this packet, so it has to be written
    // out here first.
    packet_write_wait();
    quit_pending = 1;
}

// ---- Dispatch tables ----

void init_dispatch_v2() {
    connloop_init_dispatch_20({
        .global_request = client_input_global_request,
        .request_reply = global_request_reply,
        .channel_open = client_input_channel_open,
        .channel_request = client_input_channel_req,
        .channel_status = channel_input_status_confirm,
    });
}

// Protocol 1.3 or 1.5, as compat13 says.
void init_dispatch_v1() {
    connloop_init_dispatch_1();
    dispatch_set(SSH_SMSG_STDOUT_DATA, recv_stdout_data_v1);                                         // 17
    dispatch_set(SSH_SMSG_STDERR_DATA, recv_stderr_data_v1);                                         // 18
    dispatch_set(SSH_SMSG_EXITSTATUS, recv_exit_status_v1);                                          // 20
    // Whether X11 and agent opens are allowed is decided here, when the table is filled.
    // recv_agent_open_v1 therefore makes no check of its own, unlike the protocol 2 openers, which
    // test the option on each request.
    dispatch_set(SSH_SMSG_X11_OPEN, options.forwardx11 ? x11_input_open : deny_input_open);          // 27
    dispatch_set(SSH_SMSG_AGENT_OPEN, options.forwardagent ? recv_agent_open_v1 : deny_input_open);  // 31
}

void init_dispatch() {
    if (compat20)
        init_dispatch_v2();
    else
        init_dispatch_v1();
}

// ---- One pass of the loop ----

void process_queued_packets() {
    // The key exchange state exists for protocol 2, so protocol 1 passes null.
    dispatch_run(DISPATCH_NONBLOCK, &quit_pending, compat20 ? xxx_kex : nullptr);
}

// The probe is a global request, and its reply arrives in line with the replies to other global
// requests. The empty callback registered below takes up the probe's place in that queue; without
// it the reply would be credited to the next request waiting.
void send_keepalive_probe() {
    if (!connloop_send_keepalive(options.serveralivecountmax, false)) {
        logit("Timeout, server %s not responding.", host);
        cleanup_exit(255);
    }
    client_register_global_confirm(nullptr, nullptr);
}

void add_v1_descriptors(FdWord* readset, FdWord* writeset) {
    // Not reading the connection is how protocol 1 slows the server down: with 65535 bytes waiting
    // for standard output it is still read, with 65536 it is not, until a write brings the buffer
    // back under the limit.
    if (buffer_len(&stdout_buffer) < buffer_high && buffer_len(&stderr_buffer) < buffer_high &&
        channel_not_very_much_buffered_data())
        fdset_set(connection_in, readset);
    // Standard input is left alone while much data already waits for the server, so the input
    // buffer cannot grow without bound. After its end it is not watched at all, as it would be
    // ready on every pass.
    if (!stdin_eof && packet_not_very_much_data_to_write()) fdset_set(fileno(stdin), readset);
    if (buffer_len(&stdout_buffer) > 0) fdset_set(fileno(stdout), writeset);
    if (buffer_len(&stderr_buffer) > 0) fdset_set(fileno(stderr), writeset);
}

// Seconds to wait at most, NO_TIMEOUT for no limit.
int wait_timeout(time_t minwait_secs) {
    int64_t timeout = NO_TIMEOUT;
    if (compat20 && options.serveraliveinterval > 0) timeout = options.serveraliveinterval;
    // Has to come first, because it sets or clears the exit time that the next test reads.
    set_control_persist_exit_time();
    if (control_persist_exit_time > 0)
        timeout = std::min(timeout, std::max<int64_t>(0, control_persist_exit_time - time(nullptr)));
    // The shortest limit wins: with a keepalive interval of 15, a scheduled exit 10 seconds away
    // and no channel limit, the wait is 10. An exit time already passed gives 0, which polls
    // without waiting.
    if (minwait_secs != 0) timeout = std::min<int64_t>(timeout, minwait_secs);
    return static_cast<int>(timeout);
}

void wait_for_io(FdWord** readsetp, FdWord** writesetp, int* maxfdp, uint32_t* nallocp, int rekeying) {
    time_t minwait_secs = 0;
    // Takes the sets by address and may replace them, so our own descriptors are added after this
    // call.
    channel_prepare_select(readsetp, writesetp, maxfdp, nallocp, &minwait_secs, rekeying);
    if (compat20) {
        // Nothing is left to wait for, and a wait could block for good. The cleared sets keep the
        // rest of the pass from treating a descriptor as ready, and the next pass leaves the loop.
        if (session_closed && !channel_still_open() && !packet_have_data_to_write()) {
            memset(*readsetp, 0, *nallocp);
            memset(*writesetp, 0, *nallocp);
            return;
        }
        // Protocol 2 can read at any time, since channel windows already limit how much the server
        // may send.
        fdset_set(connection_in, *readsetp);
    } else {
        add_v1_descriptors(*readsetp, *writesetp);
    }
    if (packet_have_data_to_write()) fdset_set(connection_out, *writesetp);
    if (signal_pipe[0] != -1) fdset_set(signal_pipe[0], *readsetp);

    int timeout = wait_timeout(minwait_secs);
    struct timeval tv = {timeout, 0};
    int ret =
        connloop_select(*maxfdp, *readsetp, *writesetp, *nallocp, timeout == NO_TIMEOUT ? nullptr : &tv);
    if (ret > 0 && signal_pipe[0] != -1 && fdset_isset(signal_pipe[0], *readsetp)) drain_signal_pipe();
    if (ret < 0) {
        if (errno == EINTR) return;
        user_message("select: %s\r\n", strerror(errno));
        quit_pending = 1;
    } else if (ret == 0 && compat20) {
        // A protocol-1 connection has no global requests to probe with.
        send_keepalive_probe();
    }
}

void read_from_server(FdWord* readset) {
    PeerInput got = connloop_read_peer(connection_in, readset);
    if (got == PeerInput::none) return;
    if (got == PeerInput::closed)
        user_message("Connection to %.300s closed by remote host.\r\n", host);
    else
        user_message("Read from remote host %.300s: %.100s\r\n", host, strerror(errno));
    connection_lost = 1;
    quit_pending = 1;
}

void start_rekeying_if_due() {
    // A rekey asked for by the user stays pending until connloop_start_rekeying returns true, so a
    // call that starts nothing does not lose it.
    if (connloop_start_rekeying(need_rekeying != 0)) need_rekeying = 0;
}

// The steps of one pass that run while no key exchange is in progress; false
// when the loop must end.
bool poll_session(bool rekeying) {
    // Channel data may not be sent during a key exchange, so the steps below are put off; the loop
    // goes on because the exchange itself needs packets read and written.
    if (rekeying) {
        debug("rekeying in progress");
        return true;
    }
    if (!compat20) send_stdin_packets();
    channel_output_poll_rounds();
    client_check_window_change();
    return !quit_pending;
}

void run_passes(int* max_fd) {
    FdWord* readset = nullptr;
    FdWord* writeset = nullptr;
    uint32_t nalloc = 0;
    // The order within a pass matters: packets already received are handled before waiting, since
    // select knows nothing of data sitting in our own buffers, and the end test follows because
    // those packets may have closed the last channel.
    while (!quit_pending) {
        process_queued_packets();
        if (compat20 && session_closed && !channel_still_open()) break;
        // Taken once, so that the wait and the channel step after it act on the same answer
        // throughout the pass.
        bool rekeying = connloop_rekeying_in_progress();
        if (!poll_session(rekeying)) break;
        // A copy, so that the number of a channel opened for a while does not raise the limit for
        // all later passes.
        int pass_max_fd = *max_fd;
        wait_for_io(&readset, &writeset, &pass_max_fd, &nalloc, rekeying ? 1 : 0);
        if (quit_pending) break;
        if (!rekeying) {
            channel_after_select(readset, writeset);
            start_rekeying_if_due();
        }
        read_from_server(readset);
        if (quit_pending) break;
        if (!compat20) {
            read_stdin_v1(readset);
            write_stdout_stderr_v1(writeset);
        }
        // The session has moved to new descriptors. The stored maximum must cover them too, or
        // select would not look at them.
        if (session_resumed) {
            connection_in = packet_get_connection_in();
            connection_out = packet_get_connection_out();
            *max_fd = std::max({*max_fd, connection_in, connection_out});
            session_resumed = 0;
        }
        if (fdset_isset(connection_out, writeset)) packet_write_poll();
        if (control_persist_exit_time > 0 && time(nullptr) >= control_persist_exit_time) {
            debug("ControlPersist timeout expired");
            break;
        }
    }
    // The sets are reused from pass to pass and released here; they are still null if the loop
    // ended before its first wait.
    if (readset != nullptr) xfree(readset);
    if (writeset != nullptr) xfree(writeset);
}

// ---- Start and end ----

void start_session(int have_pty, int escape_char, int session_id) {
    if (have_pty) enter_raw_mode(quiet_tty());
    if (!compat20) {
        check_initial_stdin_eof();
        return;
    }
    session_ident = session_id;
    // Without a session channel there is nothing to attach an escape filter or a close callback
    // to.
    if (session_ident == -1) return;
    if (escape_char != SSH_ESCAPECHAR_NONE)
        channel_register_filter(session_ident, client_simple_escape_filter, nullptr, client_filter_cleanup,
                                client_new_escape_filter_ctx(escape_char));
    channel_register_cleanup(session_ident, session_channel_closed, 0);
}

void send_disconnect_by_user() {
    // The loop has ended by now, so this function waits for its own packet to be written.
    packet_start(SSH2_MSG_DISCONNECT);
    packet_put_int(SSH2_DISCONNECT_BY_APPLICATION);  // reason code
    packet_put_cstring("disconnected by user");      // description
    packet_put_cstring("");                          // language tag
    packet_send();
    packet_write_wait();
}

void flush_buffer(int fd, ByteBuffer* b, const char* what) {
    uint32_t len = buffer_len(b);
    if (len == 0) return;
    // A failed flush is logged and nothing more; finish_session frees the buffers next either way.
    if (atomicio(vwrite, fd, buffer_ptr(b), len) != len)
        error("Write failed flushing %s buffer.", what);
    else
        buffer_consume(b, len);
}

void log_transfer_totals(double start_time) {
    double total_time = get_current_time() - start_time;
    // packet_get_state fills in all of these, but only the byte counts are used; the rest is
    // overwritten by the second call.
    uint32_t seqnr, packets;
    uint64_t blocks, ibytes, obytes;
    packet_get_state(MODE_IN, &seqnr, &blocks, &packets, &ibytes);
    packet_get_state(MODE_OUT, &seqnr, &blocks, &packets, &obytes);
    verbose("Transferred: sent %llu, received %llu bytes, in %.1f seconds",
            static_cast<unsigned long long>(obytes), static_cast<unsigned long long>(ibytes), total_time);
    // Guards the division, and also skips the rates if the wall clock was set back during the
    // session. Sending 3000000 bytes in 2 seconds logs 1500000.0.
    if (total_time > 0.0)
        verbose("Bytes per second: sent %.1f, received %.1f", static_cast<double>(obytes) / total_time,
                static_cast<double>(ibytes) / total_time);
}

void finish_session(int have_pty) {
    mysignal(SIGWINCH, SIG_DFL);
    // Sent while the connection is still usable; after a lost connection the attempt would end the
    // process before the buffered messages are written.
    if (compat20 && !connection_lost) send_disconnect_by_user();
    channel_free_all();
    // The terminal is restored before the fatal call below, which does not return, so a session
    // ended by a signal does not leave it in raw mode.
    if (have_pty) leave_raw_mode(quiet_tty());
    make_std_blocking();
    // -N ended by SIGTERM is the way such a client is meant to stop.
    if (no_shell_flag && received_signal == SIGTERM) {
        received_signal = 0;
        exit_status = 0;
    }
    if (received_signal) fatal("Killed by signal %d.", static_cast<int>(received_signal));
    // This only fills stderr_buffer, so it has to come before the flush of that buffer.
    if (have_pty && options.loglevel != SYSLOG_LEVEL_QUIET)
        user_message("Connection to %.64s closed.\r\n", host);
    flush_buffer(fileno(stdout), &stdout_buffer, "stdout");
    flush_buffer(fileno(stderr), &stderr_buffer, "stderr");
    buffer_free(&stdin_buffer);
    buffer_free(&stdout_buffer);
    buffer_free(&stderr_buffer);
}

}  // namespace

void restore_blocking_stdin() {
    if (unset_nonblock(fileno(stdin)) == 0) in_non_blocking_mode = 0;
}

void set_control_persist_exit_time() {
    // Ending by itself applies to a client that listens for others on a control socket and has a
    // nonzero timeout; without either, any scheduled exit is dropped.
    if (muxserver_sock == -1 || !options.controlpersist || options.controlpersist_timeout == 0) {
        control_persist_exit_time = 0;
        return;
    }
    if (!channel_still_open()) {
        // This runs on each wait, so an exit already scheduled is kept; setting it afresh would
        // push it away forever. With a timeout of 60 and the last channel gone at second 1000 it
        // stays 1060, until a new channel resets it to 0.
        if (control_persist_exit_time > 0) return;
        control_persist_exit_time = time(nullptr) + options.controlpersist_timeout;
        debug2("%s: schedule exit in %d seconds", "set_control_persist_exit_time",
               options.controlpersist_timeout);
        return;
    }
    if (control_persist_exit_time > 0) debug2("%s: cancel scheduled exit", "set_control_persist_exit_time");
    control_persist_exit_time = 0;
}

void client_check_window_change() {
    if (!received_window_change_signal) return;
    // Cleared before the size is read, so that a change arriving meanwhile sets it again and is
    // sent on the next pass.
    received_window_change_signal = 0;
    debug2("client_check_window_change: changed");
    if (compat20) {
        channel_send_window_changes();
        return;
    }
    struct winsize ws;
    // Standard input is not a terminal, so there is no size to report.
    if (ioctl(fileno(stdin), TIOCGWINSZ, &ws) < 0) return;
    packet_start(SSH_CMSG_WINDOW_SIZE);
    packet_put_int(ws.ws_row);     // rows
    packet_put_int(ws.ws_col);     // columns
    packet_put_int(ws.ws_xpixel);  // width in pixels
    packet_put_int(ws.ws_ypixel);  // height in pixels
    packet_send();
}

void session_channel_closed(int id, void* arg) {
    (void)arg;
    // The callback has done its work and must not run a second time for this channel.
    channel_cancel_cleanup(id);
    // This does not end the loop by itself: forwarded connections still open keep it going until
    // they close too. The terminal is given back to the user already, since the session no longer
    // needs it.
    session_closed = 1;
    leave_raw_mode(quiet_tty());
}

int client_loop(int have_pty, int escape_char, int session_id) {
    debug("Entering interactive session.");
    double start_time = get_current_time();
    escape_pending1 = 0;
    last_was_cr = 1;
    exit_status = -1;
    stdin_eof = 0;
    buffer_high = 65536;
    connection_in = packet_get_connection_in();
    connection_out = packet_get_connection_out();
    int max_fd = std::max(connection_in, connection_out);
    if (!compat20) {
        make_std_nonblocking();
        max_fd = std::max(max_fd, STDERR_FILENO);
    }
    // Reset before the handlers are installed; done after them, it could wipe out a signal that
    // had just arrived.
    quit_pending = 0;
    connection_lost = 0;
    escape_char1 = escape_char;
    buffer_init(&stdin_buffer);
    buffer_init(&stdout_buffer);
    buffer_init(&stderr_buffer);
    init_dispatch();
    install_signal_handlers();
    if (signal_pipe[0] != -1) max_fd = std::max(max_fd, signal_pipe[0]);
    // Comes after the buffers and escape_char1 are set, because under protocol 1 it may already
    // read a byte, compare it with the escape character and store it in stdin_buffer.
    start_session(have_pty, escape_char, session_id);

    run_passes(&max_fd);

    finish_session(have_pty);
    log_transfer_totals(start_time);
    debug("Exit status %d", exit_status);
    return exit_status;
}

// ======================================================================
// Channel opens from the server
// ======================================================================

namespace {

// The request names the address and port the server listened on, not where to connect to. The
// destination is found from them through this client's own list of forwardings, so the server
// cannot pick one.
ChannelRecord* client_request_forwarded_tcpip() {
    char* listen_address = packet_get_cstring(nullptr);              // address that was connected
    auto listen_port = static_cast<uint16_t>(packet_get_int());      // port that was connected
    char* originator_address = packet_get_cstring(nullptr);          // originator IP address
    auto originator_port = static_cast<uint16_t>(packet_get_int());  // originator port
    packet_check_eom();
    debug("client_request_forwarded_tcpip: listen %s port %d, originator %s port %d", listen_address,
          listen_port, originator_address, originator_port);
    ChannelRecord* c =
        channel_connect_by_listen_address(listen_address, listen_port, "forwarded-tcpip", originator_address);
    xfree(originator_address);
    xfree(listen_address);
    return c;
}

void warn_break_in(const char* what) {
    error("Warning: velk server tried %s forwarding.", what);
    error("Warning: this is probably a break-in attempt by a malicious server.");
}

ChannelRecord* client_request_x11() {
    // Opens are refused unless this client asked for X11 forwarding, whatever the server sends.
    // Returning null stands for no channel, here and in the failures below.
    if (!options.forwardx11) {
        warn_break_in("X11");
        return nullptr;
    }
    if (x11_refuse_time != 0 && static_cast<uint32_t>(time(nullptr)) >= x11_refuse_time) {
        verbose("Rejected X11 connection after ForwardX11Timeout expired");
        return nullptr;
    }
    char* originator = packet_get_cstring(nullptr);  // originator address
    int originator_port = 0;
    // Such servers leave the port out of the packet, and reading it anyway would run past the
    // packet's end.
    if (datafellows & VELK_BUG_X11_NO_PORT)
        debug2("buggy server: x11 request w/o originator_port");
    else
        originator_port = static_cast<int>(packet_get_int() & 0xffff);  // originator port
    packet_check_eom();
    debug("client_request_x11: request from %s %d", originator, originator_port);
    xfree(originator);
    int sock = x11_connect_display();
    if (sock < 0) return nullptr;
    ChannelRecord* c = channel_new("x11", VELK_CHANNEL_X11_OPEN, sock, sock, -1, CHAN_TCP_WINDOW_DEFAULT,
                                   CHAN_X11_PACKET_DEFAULT, 0, "x11", 1);
    c->force_drain = 1;
    return c;
}

ChannelRecord* open_agent_channel() {
    if (!options.forwardagent) {
        warn_break_in("agent");
        return nullptr;
    }
    // Each channel gets its own connection to the agent; if none can be made, no channel is
    // created.
    int sock = velk_get_authentication_socket();
    if (sock < 0) return nullptr;
    ChannelRecord* c = channel_new("authentication agent connection", VELK_CHANNEL_OPEN, sock, sock, -1,
                                   CHAN_X11_WINDOW_DEFAULT, CHAN_TCP_PACKET_DEFAULT, 0,
                                   "authentication agent connection", 1);
    c->force_drain = 1;
    return c;
}

// The null row ends the table, so a new channel type goes above it.
constexpr ChannelOpenType open_types[] = {
    {"forwarded-tcpip", client_request_forwarded_tcpip},
    {"x11", client_request_x11},
    {"auth-agent" VELK_AT, open_agent_channel},
    {nullptr, nullptr},
};

}  // namespace

void client_input_channel_open(int /*type*/, uint32_t /*seq*/, void* /*ctxt*/) {
    connloop_input_channel_open("client_input_channel_open", "", open_types);
}

void recv_agent_open_v1(int type, uint32_t seq, void* ctxt) {
    (void)type;
    (void)seq;
    (void)ctxt;
    auto remote_id = static_cast<int>(packet_get_int());  // server's channel
    packet_check_eom();
    int sock = velk_get_authentication_socket();
    // The server waits for an answer to its open, so a missing agent is reported as a failure
    // under the server's own channel number.
    if (sock < 0) {
        packet_start(SSH_MSG_CHANNEL_OPEN_FAILURE);
        packet_put_int(static_cast<uint32_t>(remote_id));  // server's channel
        packet_send();
        return;
    }
    // The window and packet sizes are 0 because protocol 1 has no flow control for single
    // channels.
    ChannelRecord* c =
        channel_new("", VELK_CHANNEL_OPEN, sock, sock, -1, 0, 0, 0, "authentication agent connection", 1);
    // The server sent its number along with the open, so both ends are known now and the channel
    // can start as open, with no further answer to wait for.
    c->remote_id = remote_id;
    c->force_drain = 1;
    debug("Forwarding authentication connection.");
    packet_start(SSH_MSG_CHANNEL_OPEN_CONFIRMATION);
    packet_put_int(static_cast<uint32_t>(remote_id));  // server's channel
    packet_put_int(static_cast<uint32_t>(c->self));    // our channel
    packet_send();
}

// ======================================================================
// Channel and global requests from the server
// ======================================================================

namespace {

// 1 when the exit status found its sink.
int take_exit_status(ChannelRecord* c) {
    int id = c->self;
    auto exitval = static_cast<int>(packet_get_int());  // exit status
    packet_check_eom();
    // A channel with a control descriptor serves another client process, so its status is passed
    // on there and must not become this process's own exit status.
    if (c->ctl_fd != -1) {
        mux_exit_message(c, exitval);
        return 1;
    }
    if (id == session_ident) {
        exit_status = exitval;
        return 1;
    }
    debug("%s: no sink for exit-status on channel %d", "client_input_channel_req", id);
    return 0;
}

// Anything but an exit status, exit-signal among it, is refused: the exit
// status says enough.
int session_channel_request(ChannelRecord* c, const char* rtype) {
    return strcmp(rtype, "exit-status") == 0 ? take_exit_status(c) : 0;
}

}  // namespace

void client_input_channel_req(int /*type*/, uint32_t /*seq*/, void* /*ctxt*/) {
    connloop_input_channel_req(
        {"client_input_channel_req", "rtype", UnknownChannel::log, session_channel_request});
}

void client_input_global_request(int /*type*/, uint32_t /*seq*/, void* /*ctxt*/) {
    connloop_input_global_request("client_input_global_request", nullptr);
}

// ======================================================================
// Replies to the client's requests
// ======================================================================

namespace {

// One run of expected global-request replies.
struct GlobalConfirmEntry {
    GlobalConfirmCb cb;
    void* ctx;
    // Replies still expected in this run. Three keepalive probes in a row make one entry with a
    // count of 3, not three entries.
    int ref_count;
    GlobalConfirmEntry* next;
};

// First in, first out: replies arrive in the order the requests went out.
struct GlobalConfirmQueue {
    // Both pointers are null when the queue is empty; removing the last entry has to reset tail as
    // well, or the next append would write to freed memory.
    GlobalConfirmEntry* head;
    GlobalConfirmEntry* tail;
};
GlobalConfirmQueue global_confirms = {nullptr, nullptr};

struct RequestStatus {
    const char* request_type;  // not owned
    // What a refusal leads to: CONFIRM_CLOSE gives up the channel, CONFIRM_TTY carries on without
    // a terminal.
    int action;
};

void request_status_failed(ChannelRecord* c, const RequestStatus* cr, int action) {
    // For a channel serving another client the message goes into its error stream, where that user
    // can see it; otherwise it goes to this process's log. The first form carries its own line
    // ending because it is written as plain stream data.
    bool tochan =
        options.loglevel >= SYSLOG_LEVEL_ERROR && c->ctl_fd != -1 && c->extended_usage == CHANNEL_EXT_WRITE;
    char errmsg[256];
    if (tochan)
        snprintf(errmsg, sizeof(errmsg), "%s request failed\r\n", cr->request_type);
    else
        snprintf(errmsg, sizeof(errmsg), "%s request failed on channel %d", cr->request_type, c->self);
    // Without a shell or command this client's own session is pointless, so the process ends. On a
    // channel of another client only that channel is closed, further down.
    if (action == CONFIRM_CLOSE && c->self == session_ident) fatal("%s", errmsg);
    if (tochan)
        buffer_append(&c->extended, errmsg, static_cast<uint32_t>(strlen(errmsg)));
    else
        error("%s", errmsg);
    if (action == CONFIRM_TTY) {
        // Raw mode was for a remote terminal that now does not exist, so the local terminal goes
        // back to handling lines and echo itself.
        if (c->self == session_ident)
            leave_raw_mode(0);
        else if (c->ctl_fd != -1)
            mux_tty_alloc_failed(c);
    } else if (action == CONFIRM_CLOSE) {
        // Failing both directions lets the channel go through its normal closing steps.
        chan_read_failed(c);
        chan_write_failed(c);
    }
}

void request_status_reply(int type, ChannelRecord* c, void* ctx) {
    auto* cr = static_cast<RequestStatus*>(ctx);
    int action = cr->action;
    // A terminal that was asked for explicitly is as vital as the shell.
    if (action == CONFIRM_TTY &&
        (options.requesttty == REQUEST_TTY_FORCE || options.requesttty == REQUEST_TTY_YES))
        action = CONFIRM_CLOSE;
    if (type == SSH2_MSG_CHANNEL_SUCCESS)
        debug2("%s request accepted on channel %d", cr->request_type, c->self);
    else if (type == SSH2_MSG_CHANNEL_FAILURE)
        request_status_failed(c, cr, action);
    // The record is used up by its one reply; free_request_status frees it when the callback is
    // dropped without one.
    xfree(cr);
}

void free_request_status(ChannelRecord* c, void* ctx) {
    (void)c;
    xfree(ctx);
}

}  // namespace

void client_register_global_confirm(GlobalConfirmCb cb, void* ctx) {
    GlobalConfirmEntry* last = global_confirms.tail;
    // Only the last entry may be extended, since joining an earlier one would break the order of
    // replies: a probe, another request and a second probe need three entries.
    if (last != nullptr && last->cb == cb && last->ctx == ctx) {
        if (++last->ref_count >= INT_MAX)
            fatal("%s: last_gc->ref_count = %d", "client_register_global_confirm", last->ref_count);
        return;
    }
    auto* gc = static_cast<GlobalConfirmEntry*>(xcalloc(1, sizeof(GlobalConfirmEntry)));
    gc->cb = cb;
    gc->ctx = ctx;
    gc->ref_count = 1;
    gc->next = nullptr;
    if (last != nullptr)
        last->next = gc;
    else
        global_confirms.head = gc;
    global_confirms.tail = gc;
}

void global_request_reply(int type, uint32_t seq, void* ctxt) {
    (void)ctxt;
    GlobalConfirmEntry* gc = global_confirms.head;
    // A reply nobody waits for is dropped, and does not count as a sign of life below.
    if (gc == nullptr) return;
    if (gc->cb != nullptr) gc->cb(type, seq, gc->ctx);
    // The entry stays at the head until its whole run is answered: a count of 3 serves three
    // replies and is removed with the third.
    if (--gc->ref_count <= 0) {
        global_confirms.head = gc->next;
        if (global_confirms.head == nullptr) global_confirms.tail = nullptr;
        explicit_bzero(gc, sizeof(*gc));
        xfree(gc);
    }
    // An expected reply shows that the server is still there, so the count of unanswered probes
    // starts again from 0.
    packet_set_alive_timeouts(0);
}

// Call it once for each request sent with a reply wanted, in the order they are sent. The request
// name is kept as a pointer, so it must live until the reply comes; the callers here pass string
// literals.
void client_expect_confirm(int id, const char* request, int action) {
    auto* cr = static_cast<RequestStatus*>(xcalloc(1, sizeof(RequestStatus)));
    cr->request_type = request;
    cr->action = action;
    channel_register_status_confirm(id, request_status_reply, free_request_status, cr);
}

// ======================================================================
// Session requests
// ======================================================================

namespace {

void request_pty(ChannelRecord* c, int id, const char* term, struct termios* tiop, int fd) {
    struct winsize ws;
    // Without a terminal on fd the size is sent as zeros, which in this protocol means
    // unspecified.
    if (ioctl(fd, TIOCGWINSZ, &ws) < 0) memset(&ws, 0, sizeof(ws));
    channel_request_start(id, "pty-req", 1);
    client_expect_confirm(id, "PTY allocation", CONFIRM_TTY);
    // The fields must go out in this order. Columns come before rows here, the reverse of the
    // protocol 1 window message in client_check_window_change.
    packet_put_cstring(term != nullptr ? term : "");               // terminal type
    packet_put_int(ws.ws_col);                                     // columns
    packet_put_int(ws.ws_row);                                     // rows
    packet_put_int(ws.ws_xpixel);                                  // width in pixels
    packet_put_int(ws.ws_ypixel);                                  // height in pixels
    tty_make_modes(-1, tiop != nullptr ? tiop : get_saved_tio());  // encoded terminal modes
    packet_send();
    c->client_tty = 1;
}

bool sendenv_matches(const char* name) {
    for (int j = 0; j < options.num_sendenv; j++)
        if (match_pattern(name, options.sendenv[j])) return true;
    return false;
}

void send_environment(int id, char** env) {
    debug("Sending environment.");
    for (int i = 0; env[i] != nullptr; i++) {
        // The split below writes a null over the equals sign, so it works on a copy and leaves the
        // caller's environment as it was.
        char* name = xstrdup(env[i]);
        // The first equals sign divides the entry: A=b=c gives the name A and the value b=c.
        // Entries without one are skipped.
        char* val = strchr(name, '=');
        if (val == nullptr) {
            xfree(name);
            continue;
        }
        *val++ = '\0';
        if (!sendenv_matches(name)) {
            debug3("Ignored env %s", name);
        } else {
            debug("Sending env %s = %s", name, val);
            // No reply is asked for, so no callback is registered, and a variable the server
            // refuses is passed over silently.
            channel_request_start(id, "env", 0);
            packet_put_cstring(name);  // variable name
            packet_put_cstring(val);   // variable value
            packet_send();
        }
        // val points into the same block, so this one call frees both.
        xfree(name);
    }
}

void request_command(int id, int want_subsystem, ByteBuffer* cmd) {
    uint32_t len = buffer_len(cmd);
    // An empty command asks for a login shell, even when a subsystem was wanted.
    if (len == 0) {
        channel_request_start(id, "shell", 1);
        client_expect_confirm(id, "shell", CONFIRM_CLOSE);
        packet_send();
        return;
    }
    // The buffer has no null at its end, so the debug lines need an explicit length, and that has
    // to be an int. The request below still carries the full length.
    int shown = static_cast<int>(std::min<uint32_t>(len, COMMAND_SHOWN));
    const char* text = static_cast<const char*>(buffer_ptr(cmd));
    const char* request = want_subsystem ? "subsystem" : "exec";
    if (want_subsystem)
        debug("Sending subsystem: %.*s", shown, text);
    else
        debug("Sending command: %.*s", shown, text);
    channel_request_start(id, request, 1);
    client_expect_confirm(id, request, CONFIRM_CLOSE);
    packet_put_string(text, len);  // command or subsystem name
    packet_send();
}

}  // namespace

void client_session2_setup(int id, int want_tty, int want_subsystem, const char* term, struct termios* tiop,
                           int fd, ByteBuffer* cmd, char** env) {
    debug2("%s: id %d", "client_session2_setup", id);
    ChannelRecord* c = channel_lookup(id);
    if (c == nullptr) fatal("client_session2_setup: channel %d: unknown channel", id);
    packet_set_interactive(want_tty, options.ipqos_interactive, options.ipqos_bulk);
    // The terminal and the environment must be in place before request_command, because that
    // request starts the program which uses them.
    if (want_tty) request_pty(c, id, term, tiop, fd);
    if (options.num_sendenv > 0 && env != nullptr) send_environment(id, env);
    request_command(id, want_subsystem, cmd);
}

// ======================================================================
// X11 authentication data
// ======================================================================

int display_is_valid(const char* display) {
    // The name becomes part of a shell command line for xauth, so anything but letters, digits and
    // the listed marks is refused: localhost:10.0 passes, while a name with a space or a semicolon
    // does not.
    for (const char* p = display; *p != '\0'; p++) {
        auto ch = static_cast<unsigned char>(*p);
        if (!isalnum(ch) && strchr(":/.-_", ch) == nullptr) {
            debug("Invalid character '%c' in DISPLAY", ch);
            return 0;
        }
    }
    return 1;
}

namespace {

// The 511 in the sscanf format of x11_list is this size less the ending null; change both
// together.
constexpr size_t X11_FIELD_SIZE = 512;
char x11_proto[X11_FIELD_SIZE];
char x11_data[X11_FIELD_SIZE];

// Generates untrusted data into the file; 1 when xauth succeeded.
int x11_generate_untrusted(const char* xauth_path, const char* xauthfile, const char* xdisplay,
                           unsigned int timeout) {
    char* cmd;
    xasprintf(&cmd, "%s -f %s generate %s MIT-MAGIC-COOKIE-1 untrusted timeout %u 2>/dev/null", xauth_path,
              xauthfile, xdisplay, timeout);
    debug2("x11_get_proto: %s", cmd);
    // system returns 0 only when the command ran and exited with success.
    int generated = system(cmd) == 0;
    xfree(cmd);
    // Set once, by the first call, whether or not xauth succeeded.
    if (x11_refuse_time == 0) {
        uint32_t now = static_cast<uint32_t>(time(nullptr)) + 1;
        // Stops at the largest value instead of wrapping round to a time long past. With the clock
        // at 1000 and a timeout of 1200, now is 1001 and opens are refused from 2201.
        x11_refuse_time = UINT32_MAX - timeout < now ? UINT32_MAX : now + timeout;
    }
    return generated;
}

// Reads protocol name and cookie from the first line xauth lists; 1 when found.
int x11_list(const char* xauth_path, const char* xauthfile, const char* xdisplay) {
    char* cmd;
    xasprintf(&cmd, "%s %s%s list %s 2>/dev/null", xauth_path, xauthfile != nullptr ? "-f " : "",
              xauthfile != nullptr ? xauthfile : "", xdisplay);
    debug2("x11_get_proto: %s", cmd);
    FILE* f = popen(cmd, "r");
    xfree(cmd);
    if (f == nullptr) return 0;
    char line[X11_FIELD_SIZE];
    // The display name in the first column is read and skipped. Both fields after it must be
    // there; if just one is, the caller falls back to fake data, which overwrites it.
    int got =
        fgets(line, sizeof(line), f) != nullptr && sscanf(line, "%*s %511s %511s", x11_proto, x11_data) == 2;
    pclose(f);
    return got;
}

void x11_fake_data() {
    logit("Warning: No xauth data; using fake authentication data for X11 forwarding.");
    snprintf(x11_proto, sizeof(x11_proto), "%s", "MIT-MAGIC-COOKIE-1");
    uint32_t rnd = 0;
    // Makes 16 random bytes as 32 hex digits. Each random number serves four bytes, lowest first,
    // so 0x11223344 gives 44332211. Every write ends with a null that the next one covers, and the
    // last remains as the end of the string.
    for (int i = 0; i < 16; i++) {
        if (i % 4 == 0) rnd = arc4random();
        snprintf(x11_data + 2 * i, sizeof(x11_data) - 2 * static_cast<size_t>(i), "%02x", rnd & 0xff);
        rnd >>= 8;
    }
}

// 1 when xauth gave real data.
int x11_real_data(const char* display, const char* xauth_path, unsigned int trusted, unsigned int timeout) {
    char xdisplay[X11_FIELD_SIZE];
    // Drops the ten characters of the prefix: localhost:10.0 is looked up as unix:10.0, the form
    // under which xauth keeps local displays.
    if (strncmp(display, "localhost:", 10) == 0)
        snprintf(xdisplay, sizeof(xdisplay), "unix:%s", display + 10);
    else
        snprintf(xdisplay, sizeof(xdisplay), "%s", display);
    // Trusted forwarding uses the cookie the user already has, so there is nothing to generate.
    if (trusted) return x11_list(xauth_path, nullptr, xdisplay);

    char xauthdir[PATH_MAX];
    // The untrusted cookie goes into a file in a fresh directory of its own, so the user's normal
    // authority file is not changed.
    mktemp_proto(xauthdir, sizeof(xauthdir));
    if (velk_mkdtemp(xauthdir) == nullptr) {
        error("Warning: untrusted X11 forwarding setup failed: xauth key data not generated");
        return 0;
    }
    char xauthfile[PATH_MAX + 16];
    snprintf(xauthfile, sizeof(xauthfile), "%s/xauthfile", xauthdir);
    int got = 0;
    if (x11_generate_untrusted(xauth_path, xauthfile, xdisplay, timeout))
        got = x11_list(xauth_path, xauthfile, xdisplay);
    else
        error("Warning: untrusted X11 forwarding setup failed: xauth key data not generated");
    // The file goes first because rmdir removes only an empty directory. By now the cookie, if
    // there was one, has been copied to x11_data.
    unlink(xauthfile);
    rmdir(xauthdir);
    return got;
}

}  // namespace

void client_x11_get_proto(const char* display, const char* xauth_path, unsigned int trusted,
                          unsigned int timeout, char** proto, char** data) {
    // The results are static buffers: the caller must not free them, and the next call overwrites
    // them. Both hold usable strings on return whatever fails on the way, as made-up data fills in
    // for real data.
    x11_proto[0] = '\0';
    x11_data[0] = '\0';
    *proto = x11_proto;
    *data = x11_data;
    struct stat st;
    int got_data = 0;
    if (xauth_path == nullptr || stat(xauth_path, &st) == -1)
        debug("No xauth program.");
    else if (!display_is_valid(display))
        logit("DISPLAY '%s' invalid, falling back to fake xauth data", display);
    else
        got_data = x11_real_data(display, xauth_path, trusted, timeout);
    if (!got_data) x11_fake_data();
}

// ======================================================================
// Tunnel forwarding
// ======================================================================

int client_request_tun_fwd(int tun_mode, int local_tun, int remote_tun) {
    // No tunnel wanted counts as success; -1 is kept for a tunnel that was asked for and cannot be
    // had.
    if (tun_mode == SSH_TUNMODE_NO) return 0;
    if (!compat20) {
        error("Tunnel forwarding is not supported for protocol 1");
        return -1;
    }
    debug("Requesting tun unit %d in mode %d", local_tun, tun_mode);
    int fd = tun_open(local_tun, tun_mode);
    if (fd == -1) {
        error("Tunnel device open failed.");
        return -1;
    }
    // The channel starts as opening, not open, since the server has yet to accept it.
    ChannelRecord* c = channel_new("tun", VELK_CHANNEL_OPENING, fd, fd, -1, CHAN_TCP_WINDOW_DEFAULT,
                                   CHAN_TCP_PACKET_DEFAULT, 0, "tun", 1);
    // Marks the channel as carrying separate packets, whose boundaries matter, unlike the byte
    // streams of the other channels here.
    c->datagram = 1;
    packet_start(SSH2_MSG_CHANNEL_OPEN);
    packet_put_cstring("tun" VELK_AT);                  // channel type
    packet_put_int(static_cast<uint32_t>(c->self));     // sender channel
    packet_put_int(c->local_window_max);                // initial window size
    packet_put_int(c->local_maxpacket);                 // maximum packet size
    packet_put_int(static_cast<uint32_t>(tun_mode));    // tunnel mode
    packet_put_int(static_cast<uint32_t>(remote_tun));  // remote tunnel unit
    packet_send();
    // Success here means that the request was sent; the server's answer comes later, through
    // dispatch.
    return 0;
}

}  // namespace velk

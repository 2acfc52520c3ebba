/*
 * Turns an authenticated connection into a running session, with one path for each protocol
 * version, and hands over to client_loop at the end. The protocol 2 path queues its requests and
 * lets callbacks finish the work: session2_setup_on_open once the channel is confirmed,
 * remote_forward_reply for each forwarding answer. The protocol 1 path instead waits for most
 * answers before it sends the next request. Both share the option and flag globals, which some
 * steps rewrite for later ones, so the order of calls matters. Going to the background may wait
 * until the last remote forwarding reply is in.
 */
#include "client/session_setup.h"

#include <fcntl.h>
#include <paths.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "client/clientloop.h"
#include "client/clientstate.h"
#include "client/mux.h"
#include "client/readconf.h"
#include "client/roaming_client.h"
#include "protocol/channels.h"
#include "protocol/compat.h"
#include "protocol/packet.h"
#include "protocol/ssh1.h"
#include "protocol/ssh2.h"
#include "protocol/ttymodes.h"
#include "support/config.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/port.h"
#include "support/xmalloc.h"
#include "tools/authfd.h"

extern char** environ;

namespace velk {

// Counts replies of either outcome; remote_forward_reply compares it with
// options.num_remoteforward to find the last one.
int remote_forward_confirms_received = 0;

namespace {

// Session channel sizes without a terminal; half of each with one.
constexpr uint32_t CHAN_SES_WINDOW_DEFAULT = 2097152;
constexpr uint32_t CHAN_SES_PACKET_DEFAULT = 32768;
// Limits only the debug line: a command of 5000 bytes is logged as its first 900 but sent whole.
constexpr int COMMAND_SHOWN = 900;

// The result is only for log text. The listener calls get the original listen_host, which may be
// null.
const char* forward_listen_name(const ForwardSpec* fwd, bool local) {
    if (fwd->listen_host != nullptr) return fwd->listen_host;
    return local && options.gatewayports ? "*" : "LOCALHOST";
}

// Tries each forwarding even after one has failed, then judges the total. With three configured
// and two set up, the session goes on unless exitonforwardfailure is set; with none set up it
// still goes on, but logs an error.
void start_local_forwardings() {
    int success = 0;
    for (int i = 0; i < options.num_localforward; i++) {
        const ForwardSpec* fwd = &options.localforward[i];
        debug("Local connections to %.200s:%d forwarded to remote address %.200s:%d",
              forward_listen_name(fwd, true), fwd->listen_port, fwd->connect_host, fwd->connect_port);
        int in_use = 0;
        int ok = channel_setup_local_fwd_listener(fwd->listen_host, fwd->listen_port, fwd->connect_host,
                                                  fwd->connect_port, options.gatewayports, &in_use) != 0;
        // Connections meant for the tunnel would reach the program holding
        // one of its addresses; a host lacking an address family is fine.
        if (ok && in_use && options.exitonforwardfailure) ok = 0;
        // ok is exactly 0 or 1 here, so the sum is the number of forwardings that count as set up.
        success += ok;
    }
    // Without this return, an empty configuration would leave success at 0 and log a false error
    // below.
    if (options.num_localforward == 0) return;
    if (success != options.num_localforward && options.exitonforwardfailure)
        fatal("Could not request local forwarding.");
    if (success == 0) error("Could not request local forwarding.");
}

void start_remote_forwardings() {
    for (int i = 0; i < options.num_remoteforward; i++) {
        ForwardSpec* fwd = &options.remoteforward[i];
        debug("Remote connections from %.200s:%d forwarded to local address %.200s:%d",
              forward_listen_name(fwd, false), fwd->listen_port, fwd->connect_host, fwd->connect_port);
        // The handle is kept in the option entry because remote_forward_reply needs it to update
        // the permitted opens when the answer arrives.
        fwd->handle =
            channel_request_remote_forwarding(fwd->listen_host, static_cast<uint16_t>(fwd->listen_port),
                                              fwd->connect_host, static_cast<uint16_t>(fwd->connect_port));
        if (fwd->handle < 0) {
            if (options.exitonforwardfailure) fatal("Could not request remote forwarding.");
            logit("Warning: Could not request remote forwarding.");
        } else {
            // The entry's address is the callback context, so options.remoteforward must stay in
            // place until the reply has been handled.
            client_register_global_confirm(remote_forward_reply, fwd);
        }
    }
}

// Opens the descriptors of the session channel; all three or the process ends.
void session_descriptors(int* in, int* out, int* err) {
    *in = stdin_null_flag ? open(_PATH_DEVNULL, O_RDONLY) : dup(STDIN_FILENO);
    *out = dup(STDOUT_FILENO);
    *err = dup(STDERR_FILENO);
    if (*in < 0 || *out < 0 || *err < 0) fatal("dup() in/out/err failed");
    // Non-blocking mode belongs to the open file, which dup shares with the original descriptor.
    // Setting it on a terminal would also change it for the shell and other programs using that
    // terminal.
    for (int fd : {*in, *out, *err})
        if (!isatty(fd)) set_nonblock(fd);
}

void request_x11_forwarding(int id, const char* display) {
    char* proto;
    char* data;
    client_x11_get_proto(display, options.xauthlocation, static_cast<unsigned int>(options.forwardx11trusted),
                         static_cast<unsigned int>(options.forwardx11timeout), &proto, &data);
    debug("Requesting X11 forwarding with authentication spoofing.");
    x11_request_forwarding_with_spoofing(id, display, proto, data, 1);
    client_expect_confirm(id, "X11 forwarding", CONFIRM_WARN);
}

// With exitonforwardfailure, a refused remote forwarding must still be able to end the foreground
// process, so the fork is left to remote_forward_reply, which does it after the last answer.
// Otherwise the process forks at once.
void fork_or_defer_background() {
    if (!fork_after_authentication_flag) return;
    if (options.exitonforwardfailure && options.num_remoteforward > 0)
        debug("deferring postauth fork until remote forward confirmation received");
    else
        background_after_auth();
}

void run_local_command() {
    if (options.localcommand != nullptr && options.permitlocalcommand) velk_local_cmd(options.localcommand);
}

// Becomes a master that serves later clients; the foreground part gets its
// session from it once it is detached.
void prepare_control_persist() {
    // The user's own settings are saved before being overwritten; the foreground half of
    // control_persist_detach puts them back.
    ostdin_null_flag = stdin_null_flag;
    orequest_tty = options.requesttty;
    otty_flag = tty_flag;
    stdin_null_flag = 1;
    no_shell_flag = 1;
    tty_flag = 0;
    // If the user already asked for the background, no foreground client is needed and a plain
    // daemon() will do. This test must come before the next line sets the same flag.
    if (!fork_after_authentication_flag) need_controlpersist_detach = 1;
    fork_after_authentication_flag = 1;
}

// Want reply is 0, so no global confirm callback is registered for this request.
void send_no_more_sessions() {
    debug("Requesting no-more-sessions" VELK_AT);
    packet_start(SSH2_MSG_GLOBAL_REQUEST);
    packet_put_cstring("no-more-sessions" VELK_AT);  // request name
    packet_put_char(0);                              // want reply
    packet_send();
}

// ---- Protocol 1 ----

// Reads the answer to a protocol-1 request: 1 success, 0 failure; anything
// else ends the connection with the text.
int read_v1_answer(const char* protocol_error) {
    int type = packet_read();
    if (type == SSH_SMSG_SUCCESS) return 1;
    if (type == SSH_SMSG_FAILURE) return 0;
    packet_disconnect("%s", protocol_error);
}

// Compression is switched on only after the success answer has been read, since both ends must
// change over at the same point in the stream. On refusal the session goes on uncompressed.
void request_compression_v1() {
    if (!options.compression) return;
    debug("Requesting compression at level %d.", options.compressionlevel);
    if (options.compressionlevel < 1 || options.compressionlevel > 9)
        fatal("Compression level must be from 1 (fast) to 9 (slow, best).");
    packet_start(SSH_CMSG_REQUEST_COMPRESSION);
    packet_put_int(static_cast<uint32_t>(options.compressionlevel));  // compression level
    packet_send();
    packet_write_wait();
    if (read_v1_answer("Protocol error waiting for compression response."))
        packet_start_compression(options.compressionlevel);
    else
        logit("Warning: Remote host refused compression.");
}

// 1 when the server allocated a terminal.
int request_pty_v1() {
    if (!tty_flag) return 0;
    debug("Requesting pty.");
    const char* term = getenv("TERM");
    struct winsize ws;
    // When standard input is not a terminal the call fails, and a size of all zeros is sent
    // instead of uninitialised memory.
    if (ioctl(fileno(stdin), TIOCGWINSZ, &ws) < 0) memset(&ws, 0, sizeof(ws));
    packet_start(SSH_CMSG_REQUEST_PTY);
    packet_put_cstring(term != nullptr ? term : "");  // terminal type
    packet_put_int(ws.ws_row);                        // rows
    packet_put_int(ws.ws_col);                        // columns
    packet_put_int(ws.ws_xpixel);                     // width in pixels
    packet_put_int(ws.ws_ypixel);                     // height in pixels
    // Adds the modes to the packet under construction, so it has to stay between packet_start and
    // packet_send.
    tty_make_modes(fileno(stdin), nullptr);           // terminal modes
    packet_send();
    packet_write_wait();
    if (read_v1_answer("Protocol error waiting for pty request response.")) return 1;
    logit("Warning: Remote host failed or refused to allocate a pseudo tty.");
    return 0;
}

// 1 when the server accepted X11 forwarding.
int request_x11_v1() {
    // Both the option and a DISPLAY are needed; otherwise nothing is sent and no answer may be
    // waited for.
    const char* display = getenv("DISPLAY");
    if (!options.forwardx11 || display == nullptr) return 0;
    char* proto;
    char* data;
    client_x11_get_proto(display, options.xauthlocation, static_cast<unsigned int>(options.forwardx11trusted),
                         static_cast<unsigned int>(options.forwardx11timeout), &proto, &data);
    debug("Requesting X11 forwarding with authentication spoofing.");
    x11_request_forwarding_with_spoofing(0, display, proto, data, 0);
    if (read_v1_answer("Protocol error waiting for X11 forwarding")) return 1;
    logit("Warning: Remote host denied X11 forwarding.");
    return 0;
}

void request_agent_v1() {
    if (!options.forwardagent) return;
    debug("Requesting authentication agent forwarding.");
    auth_request_forwarding();
    int type = packet_read();
    // The answer's integrity error names the place the peers have always seen.
    packet_check_eom_at("velk", 1270);
    if (type != SSH_SMSG_SUCCESS) logit("Warning: Remote host denied authentication agent forwarding.");
}

// An empty command buffer means an interactive shell. No answer is read here for either request;
// what the server sends next is left to client_loop.
void request_command_v1() {
    uint32_t len = buffer_len(&command);
    if (len == 0) {
        debug("Requesting shell.");
        packet_start(SSH_CMSG_EXEC_SHELL);
        packet_send();
        packet_write_wait();
        return;
    }
    const char* text = static_cast<const char*>(buffer_ptr(&command));
    // The precision limits how far the text is read, so the buffer needs no terminating null.
    debug("Sending command: %.*s", static_cast<int>(len < COMMAND_SHOWN ? len : COMMAND_SHOWN), text);
    packet_start(SSH_CMSG_EXEC_CMD);
    packet_put_string(text, len);  // command
    packet_send();
    packet_write_wait();
}

}  // namespace

// ======================================================================
// Protocol 2
// ======================================================================

int run_session_v2() {
    // Without controlpersist the stdio forwarding is set up at once. With it, the choice waits
    // until muxserver_listen shows whether this process becomes a master: stdio_forward_done exits
    // the process, which would take a master down with it.
    if (!options.controlpersist) velk_init_stdio_forwarding();
    start_forwardings();
    muxserver_listen();
    if (options.controlpersist && muxserver_sock != -1) prepare_control_persist();
    if (options.controlpersist && muxserver_sock == -1) velk_init_stdio_forwarding();

    int id = -1;
    // After prepare_control_persist no_shell_flag is set, so a master opens no session of its own
    // and id stays -1, unless the peer is flagged as needing one.
    if (!no_shell_flag || (datafellows & VELK_BUG_NEEDS_SESSION)) id = velk_session2_open();
    if (options.controlmaster == SSHCTL_MASTER_NO && (datafellows & VELK_PEER_CURRENT))
        send_no_more_sessions();
    run_local_command();
    fork_or_defer_background();
    if (options.useroaming) request_roaming();
    return client_loop(tty_flag, tty_flag ? options.escapechar : SSH_ESCAPECHAR_NONE, id);
}

// Only sends the open request and returns the channel number; the terminal, command and forwarding
// requests follow from session2_setup_on_open.
int velk_session2_open() {
    int in, out, err;
    session_descriptors(&in, &out, &err);
    uint32_t window = CHAN_SES_WINDOW_DEFAULT;
    uint32_t packetmax = CHAN_SES_PACKET_DEFAULT;
    // With a terminal the window becomes 1048576 and the packet size 16384.
    if (tty_flag) {
        window >>= 1;
        packetmax >>= 1;
    }
    ChannelRecord* c = channel_new("session", VELK_CHANNEL_OPENING, in, out, err, window, packetmax,
                                   CHANNEL_EXT_WRITE, "client-session", 0);
    debug3("velk_session2_open: channel_new: %d", c->self);
    channel_send_open(c->self);
    // With no_shell_flag the channel is opened but no setup is registered, so no shell or command
    // is requested on it.
    if (!no_shell_flag) channel_register_open_confirm(c->self, session2_setup_on_open, nullptr);
    return c->self;
}

void session2_setup_on_open(int id, int success, void* arg) {
    (void)arg;
    if (!success) return;
    // X11 forwarding makes the connection interactive even without a terminal, which affects the
    // packet_set_interactive call below.
    int interactive = tty_flag;
    const char* display = getenv("DISPLAY");
    if (options.forwardx11 && display != nullptr) {
        request_x11_forwarding(id, display);
        interactive = 1;
    }
    // Must run before the test below, because it may clear options.forwardagent.
    drop_agent_forwarding_if_absent();
    if (options.forwardagent) {
        debug("Requesting authentication agent forwarding.");
        channel_request_start(id, "auth-agent-req" VELK_AT, 0);
        packet_send();
    }
    packet_set_interactive(interactive, options.ipqos_interactive, options.ipqos_bulk);
    client_session2_setup(id, tty_flag, subsystem_flag, getenv("TERM"), nullptr, fileno(stdin), &command,
                          environ);
}

void start_forwardings() {
    start_local_forwardings();
    start_remote_forwardings();
    if (options.tunnel == SSH_TUNMODE_NO) return;
    if (client_request_tun_fwd(options.tunnel, options.tunneldevice_local, options.tunneldevice_remote) ==
        -1) {
        if (options.exitonforwardfailure) fatal("Could not request tunnel forwarding.");
        error("Could not request tunnel forwarding.");
    }
}

// Runs once for each request that start_remote_forwardings sent. A failure ends the process under
// exitonforwardfailure; otherwise it is logged and still counted.
void remote_forward_reply(int type, uint32_t seq, void* ctx) {
    (void)seq;
    auto* rfwd = static_cast<ForwardSpec*>(ctx);
    debug("remote forward %s for: listen %d, connect %s:%d",
          type == SSH2_MSG_REQUEST_SUCCESS ? "success" : "failure", rfwd->listen_port, rfwd->connect_host,
          rfwd->connect_port);
    // Port 0 asks the server to choose one, and only then does a success reply carry a port number
    // to read.
    if (rfwd->listen_port == 0) {
        if (type == SSH2_MSG_REQUEST_SUCCESS) {
            rfwd->allocated_port = static_cast<int>(packet_get_int());  // port that was bound
            logit("Allocated port %u for remote forward to %s:%d",
                  static_cast<unsigned int>(rfwd->allocated_port), rfwd->connect_host, rfwd->connect_port);
            channel_update_permitted_opens(rfwd->handle, rfwd->allocated_port);
        } else {
            channel_update_permitted_opens(rfwd->handle, -1);
        }
    }
    if (type == SSH2_MSG_REQUEST_FAILURE) {
        if (options.exitonforwardfailure)
            fatal("Error: remote port forwarding failed for listen port %d", rfwd->listen_port);
        logit("Warning: remote port forwarding failed for listen port %d", rfwd->listen_port);
    }
    // With three forwardings the third reply brings the count to 3 and triggers a deferred fork.
    // If fork_or_defer_background has already forked, the flag is 0 and nothing more happens.
    if (++remote_forward_confirms_received == options.num_remoteforward) {
        debug("All remote forwarding requests processed");
        if (fork_after_authentication_flag) background_after_auth();
    }
}

void velk_init_stdio_forwarding() {
    if (stdio_forward_host == nullptr) return;
    if (!compat20) fatal("stdio forwarding require Protocol 2");
    debug3("%s: %s:%d", "velk_init_stdio_forwarding", stdio_forward_host, stdio_forward_port);
    // Duplicates are given to the channel, so closing its descriptors leaves the process's own
    // standard input and output open.
    int in = dup(STDIN_FILENO);
    int out = dup(STDOUT_FILENO);
    if (in < 0 || out < 0) fatal("channel_connect_stdio_fwd: dup() in/out failed");
    ChannelRecord* c =
        channel_connect_stdio_fwd(stdio_forward_host, static_cast<uint16_t>(stdio_forward_port), in, out, 1);
    if (c == nullptr) fatal("%s: channel_connect_stdio_fwd failed", "velk_init_stdio_forwarding");
    // Ties the life of the process to this channel: stdio_forward_done exits with status 0 when it
    // is cleaned up.
    channel_register_cleanup(c->self, stdio_forward_done, 0);
}

void stdio_forward_done(int id, void* arg) {
    (void)id;
    (void)arg;
    debug("stdio forwarding: done");
    cleanup_exit(0);
}

// Clears the option itself, so later code that tests options.forwardagent skips the request as
// well.
void drop_agent_forwarding_if_absent() {
    if (options.forwardagent && !velk_agent_present()) options.forwardagent = 0;
}

void background_after_auth() {
    // Only the child returns from this call; the foreground process turns into a client inside it.
    // The child then goes on to daemon().
    if (need_controlpersist_detach) control_persist_detach();
    debug("forking to background");
    // Cleared so that a later remote_forward_reply does not fork a second time.
    fork_after_authentication_flag = 0;
    // The arguments keep the working directory and leave the standard descriptors as they are.
    if (daemon(1, 1) < 0) fatal("daemon() failed: %.200s", strerror(errno));
}

// Splits the process in two: the child keeps the connection and the listening socket as master,
// while the parent restores the user's settings and connects to it as an ordinary client.
void control_persist_detach() {
    debug("%s: backgrounding master process", "control_persist_detach");
    pid_t pid = fork();
    if (pid == -1) fatal("%s: fork: %s", "control_persist_detach", strerror(errno));
    if (pid != 0) {
        debug2("%s: background process is %ld", "control_persist_detach", static_cast<long>(pid));
        stdin_null_flag = ostdin_null_flag;
        options.requesttty = orequest_tty;
        tty_flag = otty_flag;
        // Closes only the parent's copy; the child's listening socket stays open for muxclient to
        // reach.
        close(muxserver_sock);
        muxserver_sock = -1;
        options.controlmaster = SSHCTL_MASTER_NO;
        muxclient(options.controlpath);
        fatal("Failed to connect to new control master");
    }
    // The terminal now belongs to the foreground client, so the master gives up standard input and
    // output. Standard error is left alone, and a failure here is logged without ending the
    // master.
    int devnull = open(_PATH_DEVNULL, O_RDWR);
    if (devnull == -1) {
        error("%s: open(\"/dev/null\"): %s", "control_persist_detach", strerror(errno));
    } else {
        if (dup2(devnull, STDIN_FILENO) == -1 || dup2(devnull, STDOUT_FILENO) == -1)
            error("%s: dup2: %s", "control_persist_detach", strerror(errno));
        // If a standard descriptor was closed beforehand, open may have returned 0, 1 or 2, and
        // closing that would undo the redirection.
        if (devnull > STDERR_FILENO) close(devnull);
    }
    setproctitle("%s [mux]", options.controlpath);
}

// Returns the command's exit status, or 1 when it is not permitted, is empty or was killed by a
// signal. The caller blocks until the command ends.
int velk_local_cmd(const char* args) {
    if (!options.permitlocalcommand || args == nullptr || *args == '\0') return 1;
    const char* shell = getenv("SHELL");
    if (shell == nullptr || *shell == '\0') shell = _PATH_BSHELL;
    // With SIGCHLD ignored, or a handler that reaps children, waitpid below could lose the exit
    // status. The old handler is put back after the wait.
    mysig_t osighand = mysignal(SIGCHLD, SIG_DFL);
    pid_t pid = fork();
    if (pid == 0) {
        // An ignored signal stays ignored across exec, so the default is restored for the command.
        mysignal(SIGPIPE, SIG_DFL);
        debug3("Executing %s -c \"%s\"", shell, args);
        execl(shell, shell, "-c", args, static_cast<char*>(nullptr));
        error("Couldn't execute %s -c \"%s\": %s", shell, args, strerror(errno));
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be flushed twice.
        _exit(1);
    }
    if (pid == -1) fatal("fork failed: %.100s", strerror(errno));
    int status;
    while (waitpid(pid, &status, 0) == -1)
        if (errno != EINTR) fatal("Couldn't wait for child: %s", strerror(errno));
    mysignal(SIGCHLD, osighand);
    if (!WIFEXITED(status)) return 1;
    return WEXITSTATUS(status);
}

// ======================================================================
// Protocol 1
// ======================================================================

int run_session_v1() {
    // These requests share one stream and their answers carry no identifier, so each answer must
    // be read before the next request that expects one. request_command_v1 comes last, because
    // session output may follow it.
    request_compression_v1();
    int have_tty = request_pty_v1();
    int interactive = have_tty;
    if (request_x11_v1()) interactive = 1;
    packet_set_interactive(interactive, options.ipqos_interactive, options.ipqos_bulk);
    drop_agent_forwarding_if_absent();
    request_agent_v1();
    velk_init_stdio_forwarding();
    start_forwardings();
    run_local_command();
    fork_or_defer_background();
    request_command_v1();
    // have_tty is what the server granted, while the escape character depends on tty_flag, which
    // is what the user asked for.
    return client_loop(have_tty, tty_flag ? options.escapechar : SSH_ESCAPECHAR_NONE, 0);
}

}  // namespace velk

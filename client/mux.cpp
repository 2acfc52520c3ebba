/*
 * Lets several ssh processes share one server connection through a Unix socket. The master
 * publishes the socket in muxserver_listen. mux_master_read_cb then takes one framed message at a
 * time, dispatches it through a handler table and queues the reply on the control channel. Where
 * the server must decide first, the handler sets mux_pause and a confirm callback replies later. A
 * control channel and its session channel point at each other through remote_id and ctl_fd, and
 * either one's cleanup cuts both links. In the client, muxclient connects, exchanges hellos and
 * sends numbered requests one by one, passing its standard descriptors to the master.
 */
#include "client/mux.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "client/clientloop.h"
#include "client/clientstate.h"
#include "client/readconf.h"
#include "client/sshtty.h"
#include "protocol/channels.h"
#include "protocol/nchan.h"
#include "protocol/packet.h"
#include "protocol/ssh2.h"
#include "support/bufaux.h"
#include "support/buffer.h"
#include "support/config.h"
#include "support/log.h"
#include "support/match.h"
#include "support/misc.h"
#include "support/monitor_fdpass.h"
#include "support/port.h"
#include "support/random.h"
#include "support/readpass.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// ======================================================================
// Shared helpers
// ======================================================================

constexpr uint32_t MUX_WINDOW = 2097152;
constexpr uint32_t MUX_PACKET = 32768;
// Wire value for no escape character: the client sends it for SSH_ESCAPECHAR_NONE, and
// process_mux_new_session then registers no escape filter.
constexpr uint32_t NO_ESCAPE = 0xffffffff;
constexpr uint32_t MUX_MAX_ENV = 4096;

// Tested ahead of ask_permission in the handlers, so in the modes that do not ask, the short
// circuit lets a request through without a question.
bool asking() {
    return options.controlmaster == SSHCTL_MASTER_ASK || options.controlmaster == SSHCTL_MASTER_AUTO_ASK;
}

// Reads a string that may be empty; empty means none.
int get_optional_host(ByteBuffer* m, char** host) {
    *host = buffer_get_cstring_ret(m, nullptr);
    if (*host == nullptr) return -1;
    // mux_client_forward sends a null host as an empty string, and this turns it back into null.
    // The difference matters, because forward_equal takes null and "" for different hosts.
    if (**host == '\0') {
        xfree(*host);
        *host = nullptr;
    }
    return 0;
}

// Nulls the pointer after freeing, so a second call on the same field does nothing.
void free_optional(char** s) {
    if (*s != nullptr) xfree(*s);
    *s = nullptr;
}

// ======================================================================
// Master
// ======================================================================

// Per control connection.
struct MuxMasterState {
    // Until this is set, read_message_head turns away every message type except the hello.
    int hello_rcvd;
    uint64_t serial;  // tells this connection from a later one in its channel slot
};

// Incremented before use, so the first control connection gets serial 1.
uint64_t last_mux_serial = 0;

// A session waiting for the server's answer to the channel open.
struct MuxSessionRequest {
    // The four flags are taken from the wire as plain integers; nonzero means wanted.
    int want_tty;
    int want_subsys;
    int want_x_fwd;
    int want_agent_fwd;
    // Filled by length without a closing NUL, which is why the handler builds a std::string from
    // pointer and length to log it.
    ByteBuffer cmd;
    char* term;
    // Filled from the client's standard input, and only for a tty session; otherwise
    // mux_session_confirm passes null in its place.
    struct termios tio;
    // Array closed by a null pointer, with each entry allocated separately. free_session_request
    // walks it up to that null.
    char** env;
    // Kept for the delayed reply, because the client stops with an error when the id differs from
    // the one it sent.
    uint32_t rid;
};

// A remote forwarding waiting for the server's reply.
struct MuxForwardContext {
    // Channel numbers are reused, so this alone does not identify the client; the serial is
    // compared as well.
    int cid;
    uint64_t serial;  // of the control connection that asked
    uint32_t rid;
    // Index of the entry in options.remoteforward.
    int fid;
};

// Null once listening has stopped, so a repeated stop request skips the teardown and is answered
// with a plain OK.
ChannelRecord* mux_listener_channel = nullptr;

// Writes only the body, type then request id. The length in front of it is added by append_framed
// when the finished reply is queued.
void reply_ok(ByteBuffer* r, uint32_t rid) {
    buffer_put_int(r, MUX_S_OK);
    buffer_put_int(r, rid);
}

// The type is MUX_S_FAILED or MUX_S_DENIED. The client prints msg to its user, so it should make
// sense there without the master's log.
void reply_error(ByteBuffer* r, uint32_t type, uint32_t rid, const char* msg) {
    buffer_put_int(r, type);
    buffer_put_int(r, rid);
    buffer_put_cstring(r, msg);
}

// Puts the body's length in front of it, which is what mux_client_read_packet reads first. An
// alive reply of three integers, 12 bytes, goes out as 00 00 00 0c followed by the body.
void append_framed(ChannelRecord* c, ByteBuffer* body) {
    buffer_put_string(&c->output, buffer_ptr(body), buffer_len(body));
}

// Returns -1 so that a handler can log and fail in one statement; mux_master_read_cb passes the
// value on to its caller.
int malformed(const char* func) {
    error("%s: malformed message", func);
    return -1;
}

// Also handles a half-read request: the struct starts zeroed, so term and env are null until they
// are set, and the command buffer is initialised right after the allocation.
void free_session_request(MuxSessionRequest* cctx) {
    buffer_free(&cctx->cmd);
    if (cctx->term != nullptr) xfree(cctx->term);
    if (cctx->env != nullptr) {
        for (int i = 0; cctx->env[i] != nullptr; i++) xfree(cctx->env[i]);
        xfree(cctx->env);
    }
    xfree(cctx);
}

// A hello has no request id and gets no reply here, as the master sent its own hello when it first
// served the connection. That is why two parameters are unnamed.
int process_mux_master_hello(uint32_t, ChannelRecord* c, ByteBuffer* m, ByteBuffer*) {
    auto* state = static_cast<MuxMasterState*>(c->mux_ctx);
    if (state == nullptr) fatal("%s: channel %d: c->mux_ctx == NULL", __func__, c->self);
    if (state->hello_rcvd) {
        error("%s: HELLO received twice", __func__);
        return -1;
    }
    uint32_t ver = 0;
    if (buffer_get_int_ret(&ver, m) != 0) return malformed(__func__);
    if (ver != SSHMUX_VER) {
        error("Unsupported multiplexing protocol version %d (expected %d)", static_cast<int>(ver),
              SSHMUX_VER);
        return -1;
    }
    debug2("%s: channel %d slave version %u", __func__, c->self, ver);
    // Extensions are pairs of name and value up to the end of the message. Unknown pairs are
    // logged and dropped, while a name without a value makes the whole hello malformed.
    while (buffer_len(m) > 0) {
        char* name = buffer_get_cstring_ret(m, nullptr);                               // extension name
        char* value = name == nullptr ? nullptr : buffer_get_cstring_ret(m, nullptr);  // extension value
        // A null value covers both failures, since the value is not read when the name is missing.
        // Only the name can need freeing here.
        if (value == nullptr) {
            if (name != nullptr) xfree(name);
            return malformed(__func__);
        }
        debug2("Unrecognised slave extension \"%s\"", name);
        xfree(name);
        xfree(value);
    }
    // Set last, so a hello that fails halfway does not open the way for other requests.
    state->hello_rcvd = 1;
    return 0;
}

// The environment entries of a session request, permitted ones only.
int read_session_env(ByteBuffer* m, MuxSessionRequest* cctx, uint32_t* count) {
    *count = 0;
    // Begins as an array with nothing but the terminator, so a session without permitted entries
    // still gets a valid empty list.
    cctx->env = static_cast<char**>(xcalloc(1, sizeof(char*)));
    while (buffer_len(m) > 0) {
        char* entry = buffer_get_cstring_ret(m, nullptr);  // environment entry
        if (entry == nullptr) return -1;
        // The client has already filtered by its own configuration; the same test here applies the
        // master's.
        if (!env_permitted(entry)) {
            xfree(entry);
            continue;
        }
        // Makes room for the new entry and the terminator. With 2 entries stored, 4 slots are
        // allocated, the entry goes to index 2 and the null to index 3. The array is closed again
        // on each pass, so the caller can free it after a later read fails.
        cctx->env = static_cast<char**>(xrealloc(cctx->env, *count + 2, sizeof(char*)));
        cctx->env[(*count)++] = entry;
        cctx->env[*count] = nullptr;
        if (*count > MUX_MAX_ENV) {
            error(">%d environment variables received, ignoring additional", MUX_MAX_ENV);
            break;
        }
    }
    return 0;
}

// The descriptors that follow a request; -1 (those received closed) when one is missing.
int receive_fds(ChannelRecord* c, int* fds, int n, const char* func) {
    // Descriptors travel over the socket itself and not through c->input, so they are collected
    // while their request is being handled, in the order in which send_fds sent them.
    for (int i = 0; i < n; i++) {
        if ((fds[i] = mm_receive_fd(c->sock)) == -1) {
            error("%s: failed to receive fd %d from slave", func, i);
            // A failure at index 2 closes descriptors 0 and 1 of the array, so the caller has
            // nothing to release.
            for (int j = 0; j < i; j++) close(fds[j]);
            return -1;
        }
    }
    return 0;
}

void close_fds(const int* fds, int n) {
    for (int i = 0; i < n; i++) close(fds[i]);
}

// Non-blocking mode belongs to the open file, which the master now shares with the client process
// and often with the user's shell. Setting it on a terminal would change reads for all of them.
void nonblock_unless_tty(const int* fds, int n) {
    for (int i = 0; i < n; i++)
        if (!isatty(fds[i])) set_nonblock(fds[i]);
}

void mux_session_confirm(int id, int success, void* arg);

// Reads the fixed fields in the order in which mux_client_request_session writes them and leaves
// the environment entries in m for read_session_env. On -1, what was read so far stays in cctx for
// the caller to free.
int read_session_request(ByteBuffer* m, MuxSessionRequest* cctx, uint32_t* escape_char) {
    uint32_t v[4];
    // Read only to step over it; the client sends an empty string.
    void* reserved = buffer_get_string_ret(m, nullptr);  // reserved
    if (reserved == nullptr) return -1;
    xfree(reserved);
    for (uint32_t& x : v)
        if (buffer_get_int_ret(&x, m) != 0) return -1;  // tty, X11, agent, subsystem
    cctx->want_tty = static_cast<int>(v[0]);
    cctx->want_x_fwd = static_cast<int>(v[1]);
    cctx->want_agent_fwd = static_cast<int>(v[2]);
    cctx->want_subsys = static_cast<int>(v[3]);
    if (buffer_get_int_ret(escape_char, m) != 0) return -1;                       // escape character
    if ((cctx->term = buffer_get_cstring_ret(m, nullptr)) == nullptr) return -1;  // terminal type
    char* cmd = buffer_get_cstring_ret(m, nullptr);                               // command
    if (cmd == nullptr) return -1;
    buffer_append(&cctx->cmd, cmd, static_cast<uint32_t>(strlen(cmd)));
    xfree(cmd);
    return 0;
}

// On success r stays empty and mux_session_confirm replies once the server has decided. Until
// channel_register_open_confirm is called, this handler owns cctx and must free it on each way
// out; from then on the callback does.
int process_mux_new_session(uint32_t rid, ChannelRecord* c, ByteBuffer* m, ByteBuffer* r) {
    auto* cctx = static_cast<MuxSessionRequest*>(xcalloc(1, sizeof(MuxSessionRequest)));
    buffer_init(&cctx->cmd);
    cctx->rid = rid;
    uint32_t escape_char = NO_ESCAPE, env_len = 0;
    // The order is fixed by the message: the environment has no count and is simply whatever
    // follows the command.
    if (read_session_request(m, cctx, &escape_char) != 0 || read_session_env(m, cctx, &env_len) != 0) {
        free_session_request(cctx);
        return malformed(__func__);
    }
    std::string cmd_text(static_cast<const char*>(buffer_ptr(&cctx->cmd)), buffer_len(&cctx->cmd));
    debug2("%s: channel %d: request tty %d, X %d, agent %d, subsys %d, term \"%s\", cmd \"%s\", env %u",
           __func__, c->self, cctx->want_tty, cctx->want_x_fwd, cctx->want_agent_fwd, cctx->want_subsys,
           cctx->term, cmd_text.c_str(), env_len);
    int fds[3];
    // Taken before any check that may refuse the session, because the client sends them without
    // waiting for an answer. Left on the socket, they would get mixed up with its next message.
    if (receive_fds(c, fds, 3, __func__) != 0) {
        free_session_request(cctx);
        reply_error(r, MUX_S_FAILED, rid, "did not receive file descriptors");
        return -1;
    }
    debug3("%s: got fds stdin %d, stdout %d, stderr %d", __func__, fds[0], fds[1], fds[2]);
    // A remote_id of -1 means that no session is linked to this control connection. A second
    // request gets an error reply, but the return value 0 keeps the connection and the running
    // session alive.
    if (c->remote_id != -1) {
        debug2("%s: session already open", __func__);
        reply_error(r, MUX_S_FAILED, rid, "Multiple sessions not supported");
        close_fds(fds, 3);
        free_session_request(cctx);
        return 0;
    }
    if (asking() && !ask_permission("Allow shared connection to %s? ", host)) {
        debug2("%s: session refused by user", __func__);
        reply_error(r, MUX_S_DENIED, rid, "Permission denied");
        close_fds(fds, 3);
        free_session_request(cctx);
        return 0;
    }
    // A failure here is only logged, and the session request goes on.
    if (cctx->want_tty && tcgetattr(fds[0], &cctx->tio) == -1)
        error("%s: tcgetattr: %s", __func__, strerror(errno));
    nonblock_unless_tty(fds, 3);

    uint32_t window = MUX_WINDOW, packetmax = MUX_PACKET;
    if (cctx->want_tty) {
        // Terminal sessions get half of each limit: a window of 2097152 / 2 = 1048576 bytes and
        // packets of 32768 / 2 = 16384 bytes.
        window >>= 1;
        packetmax >>= 1;
    }
    ChannelRecord* nc = channel_new("session", VELK_CHANNEL_OPENING, fds[0], fds[1], fds[2], window,
                                    packetmax, CHANNEL_EXT_WRITE, "client-session", 0);
    // Links the two channels. The session finds its client through ctl_fd to deliver notices, and
    // the control channel finds its session through remote_id to close it. Whoever cuts one side
    // must cut the other, as a leftover number would lead to a missing or unrelated channel.
    nc->ctl_fd = c->self;
    c->remote_id = nc->self;
    // Escapes are looked for in terminal sessions only, so piped input is not searched for the
    // escape character.
    if (cctx->want_tty && escape_char != NO_ESCAPE)
        channel_register_filter(nc->self, client_simple_escape_filter, nullptr, client_filter_cleanup,
                                client_new_escape_filter_ctx(static_cast<int>(escape_char)));
    debug2("%s: channel_new: %d linked to control channel %d", __func__, nc->self, c->self);
    channel_send_open(nc->self);
    channel_register_open_confirm(nc->self, mux_session_confirm, cctx);
    // Marks the control connection as waiting for a delayed reply. mux_session_confirm clears the
    // mark and treats its absence as fatal.
    c->mux_pause = 1;
    channel_register_cleanup(nc->self, mux_master_session_cleanup_cb, 1);
    return 0;
}

// Each forwarding needs both the client's wish and the master's own option, so a client cannot get
// X11 or agent forwarding where the master's configuration has it off.
void request_session_forwardings(int id, const MuxSessionRequest* cctx) {
    // This is the master's DISPLAY; the request does not carry the client's own as a separate
    // field.
    const char* display = getenv("DISPLAY");
    if (cctx->want_x_fwd && options.forwardx11 && display != nullptr) {
        char *proto = nullptr, *data = nullptr;
        client_x11_get_proto(display, options.xauthlocation,
                             static_cast<unsigned int>(options.forwardx11trusted),
                             static_cast<unsigned int>(options.forwardx11timeout), &proto, &data);
        debug("Requesting X11 forwarding with authentication spoofing.");
        x11_request_forwarding_with_spoofing(id, display, proto, data, 1);
        client_expect_confirm(id, "X11 forwarding", CONFIRM_WARN);
    }
    if (cctx->want_agent_fwd && options.forwardagent) {
        debug("Requesting authentication agent forwarding.");
        channel_request_start(id, "auth-agent-req" VELK_AT, 0);
        packet_send();
    }
}

// Runs when the server has answered the channel open. It queues the reply that
// process_mux_new_session left out, lifts the pause and frees the request.
void mux_session_confirm(int id, int success, void* arg) {
    auto* cctx = static_cast<MuxSessionRequest*>(arg);
    if (cctx == nullptr) fatal("%s: cctx == NULL", __func__);
    ChannelRecord* c = channel_by_id(id);
    if (c == nullptr) fatal("%s: no channel for id %d", __func__, id);
    // Its client went away while the server decided: nobody to start the
    // session for, and the channel, its sides failed already, closes.
    if (c->ctl_fd == -1) {
        debug2("%s: channel %d: client gone", __func__, id);
        c->open_confirm_ctx = nullptr;
        free_session_request(cctx);
        return;
    }
    ChannelRecord* cc = channel_by_id(c->ctl_fd);
    if (cc == nullptr) fatal("%s: channel %d lacks control channel %d", __func__, id, c->ctl_fd);
    ScopedBuffer reply;
    if (!success) {
        debug3("%s: sending failure reply", __func__);
        reply_error(&reply.b, MUX_S_FAILED, cctx->rid, "Session open refused by peer");
    } else {
        // Must come before client_session2_setup, because a server prepares X11 and agent access
        // for the command it starts afterwards.
        request_session_forwardings(id, cctx);
        client_session2_setup(id, cctx->want_tty, cctx->want_subsys, cctx->term,
                              cctx->want_tty ? &cctx->tio : nullptr, c->rfd, &cctx->cmd, cctx->env);
        debug3("%s: sending success reply", __func__);
        buffer_put_int(&reply.b, MUX_S_SESSION);
        buffer_put_int(&reply.b, cctx->rid);
        // The client keeps this channel number as its session id and checks later exit and tty
        // notices against it.
        buffer_put_int(&reply.b, static_cast<uint32_t>(c->self));
    }
    // Goes straight to the control channel's output, since the mux_master_read_cb call that took
    // the request returned long ago.
    append_framed(cc, &reply.b);
    if (!cc->mux_pause) fatal("%s: mux_pause %d", __func__, cc->mux_pause);
    cc->mux_pause = 0;
    // Cleared before the free so that the channel keeps no pointer to released memory.
    c->open_confirm_ctx = nullptr;
    free_session_request(cctx);
}

// The process id serves the client in two ways: it is shown to the user by the check command, and
// it is where window size changes are signalled. Zero is taken by the client as a failed check.
int process_mux_alive_check(uint32_t rid, ChannelRecord* c, ByteBuffer*, ByteBuffer* r) {
    debug2("%s: channel %d: alive check", __func__, c->self);
    buffer_put_int(r, MUX_S_ALIVE);
    buffer_put_int(r, rid);
    buffer_put_int(r, static_cast<uint32_t>(getpid()));
    return 0;
}

int process_mux_terminate(uint32_t rid, ChannelRecord* c, ByteBuffer*, ByteBuffer* r) {
    debug2("%s: channel %d: terminate request", __func__, c->self);
    if (asking() && !ask_permission("Terminate shared connection to %s? ", host)) {
        debug2("%s: termination refused by user", __func__);
        reply_error(r, MUX_S_DENIED, rid, "Permission denied");
        return 0;
    }
    // Only requests the shutdown. The OK is still queued below, and a client that finds the
    // connection closed before reading it counts that as success too.
    quit_pending = 1;
    reply_ok(r, rid);
    return 0;
}

// On success the caller owns both host strings and must free them. On failure nothing is left to
// free, because both are released or were not yet read.
int read_forward(ByteBuffer* m, uint32_t* ftype, ForwardSpec* fwd) {
    uint32_t lport = 0, cport = 0;
    *fwd = {};
    // Nothing is allocated yet when this or the next read fails, so both can return without the
    // cleanup at the end.
    if (buffer_get_int_ret(ftype, m) != 0) return -1;              // forwarding type
    if (get_optional_host(m, &fwd->listen_host) != 0) return -1;   // listen host
    if (buffer_get_int_ret(&lport, m) != 0) goto fail;             // listen port
    if (get_optional_host(m, &fwd->connect_host) != 0) goto fail;  // connect host
    if (buffer_get_int_ret(&cport, m) != 0) goto fail;             // connect port
    // Out-of-range values are kept as they came, for the checks that follow.
    fwd->listen_port = static_cast<int>(lport);
    fwd->connect_port = static_cast<int>(cport);
    return 0;
fail:
    free_optional(&fwd->listen_host);
    free_optional(&fwd->connect_host);
    return -1;
}

// Has to pass before format_forward is called, as that function ends the whole process on a type
// it does not know.
bool valid_forward_type(uint32_t ftype) {
    return ftype == MUX_FWD_LOCAL || ftype == MUX_FWD_REMOTE || ftype == MUX_FWD_DYNAMIC;
}

// 0 when the forwarding can be set up, else -1 with the reason logged.
int check_forward(uint32_t ftype, const ForwardSpec* fwd) {
    // Casting back to unsigned makes the range checks catch large wire values. 4294967295 is held
    // as -1 in the int and would pass a signed test for too large; as unsigned it is well above
    // 65535.
    auto lport = static_cast<uint32_t>(fwd->listen_port);
    auto cport = static_cast<uint32_t>(fwd->connect_port);
    if (lport >= 65536) {
        logit("%s: invalid listen port %u", "process_mux_open_fwd", lport);
        return -1;
    }
    // Port 0 is refused for a local forwarding because a zero connect port is how the client's
    // lists mark a dynamic one. Listen port 0 passes above, since for a remote forwarding it asks
    // the server to choose.
    if (cport >= 65536 || (ftype == MUX_FWD_LOCAL && cport == 0)) {
        logit("%s: invalid connect port %u", "process_mux_open_fwd", cport);
        return -1;
    }
    // A dynamic forwarding has no fixed target, as each connection names its own destination
    // through SOCKS.
    if (ftype != MUX_FWD_DYNAMIC && fwd->connect_host == nullptr) {
        logit("%s: missing connect host", "process_mux_open_fwd");
        return -1;
    }
    return 0;
}

// The configured forwarding equal to fwd: its index, or -1.
int find_forward(uint32_t ftype, const ForwardSpec* fwd) {
    // Local and dynamic forwardings share one list, so only the remote type needs the other.
    const ForwardSpec* list = ftype == MUX_FWD_REMOTE ? options.remoteforward : options.localforward;
    int n = ftype == MUX_FWD_REMOTE ? options.num_remoteforward : options.num_localforward;
    for (int i = 0; i < n; i++)
        if (forward_equal(fwd, &list[i])) return i;
    return -1;
}

void mux_confirm_remote_forward(int type, uint32_t seq, void* ctxt);

// 1 when the forwarding was stored (the configuration keeps copies of its strings).
int open_new_forward(uint32_t rid, ChannelRecord* c, uint32_t ftype, ForwardSpec* fwd, const char* fwd_desc,
                     ByteBuffer* r) {
    // The outcome of a local or dynamic listener is known at once and answered here. A remote
    // forwarding waits for the server, and mux_confirm_remote_forward answers it.
    if (ftype == MUX_FWD_LOCAL || ftype == MUX_FWD_DYNAMIC) {
        // Privileged ports are root's; storing one for another user would end
        // the master (a bind to port 0 or a lowered port floor succeeds).
        bool refused = fwd->listen_port < IPPORT_RESERVED && original_real_uid != 0;
        // With refused tested first, no listener is attempted for such a port. For a user with uid
        // 1000, port 80 and port 0 are both refused, while 8080 goes on to the setup.
        if (refused ||
            !channel_setup_local_fwd_listener(fwd->listen_host, fwd->listen_port, fwd->connect_host,
                                              fwd->connect_port, options.gatewayports)) {
            logit("slave-requested %s failed", fwd_desc);
            reply_error(r, MUX_S_FAILED, rid, "Port forwarding failed");
            return 0;
        }
        // Recorded so that find_forward recognises a repeated request and a later cancel can find
        // the entry.
        add_local_forward(&options, fwd);
        reply_ok(r, rid);
        return 1;
    }
    fwd->handle =
        channel_request_remote_forwarding(fwd->listen_host, static_cast<uint16_t>(fwd->listen_port),
                                          fwd->connect_host, static_cast<uint16_t>(fwd->connect_port));
    // A negative handle means failure right away. Otherwise the entry is stored before the server
    // has agreed, because the callback looks it up by index.
    if (fwd->handle < 0) {
        logit("slave-requested %s failed", fwd_desc);
        reply_error(r, MUX_S_FAILED, rid, "Port forwarding failed");
        return 0;
    }
    add_remote_forward(&options, fwd);
    // Handed to the confirm callback, which frees it on both of its ways out.
    auto* fctx = static_cast<MuxForwardContext*>(xcalloc(1, sizeof(MuxForwardContext)));
    fctx->cid = c->self;
    fctx->serial = static_cast<MuxMasterState*>(c->mux_ctx)->serial;
    fctx->rid = rid;
    // The entry was just added at the end, so with 3 remote forwardings stored its index is 2.
    fctx->fid = options.num_remoteforward - 1;
    client_register_global_confirm(mux_confirm_remote_forward, fctx);
    c->mux_pause = 1;
    return 1;
}

// Checks run from the type and ports through an existing identical forwarding to the question put
// to the user, so nobody is asked about a request that cannot work or is already met. Refusals
// return 0 and keep the connection; only a malformed message gives -1.
int process_mux_open_fwd(uint32_t rid, ChannelRecord* c, ByteBuffer* m, ByteBuffer* r) {
    uint32_t ftype = 0;
    ForwardSpec fwd;
    if (read_forward(m, &ftype, &fwd) != 0) return malformed(__func__);
    if (!valid_forward_type(ftype)) {
        logit("%s: invalid forwarding type %u", __func__, ftype);
        reply_error(r, MUX_S_FAILED, rid, "Invalid forwarding request");
        free_optional(&fwd.listen_host);
        free_optional(&fwd.connect_host);
        return 0;
    }
    char* fwd_desc = format_forward(ftype, &fwd);
    debug2("%s: channel %d: request %s", __func__, c->self, fwd_desc);
    int i = -1;
    if (check_forward(ftype, &fwd) != 0) {
        reply_error(r, MUX_S_FAILED, rid, "Invalid forwarding request");
    } else if ((i = find_forward(ftype, &fwd)) != -1) {
        // With listen port 0, OK would not tell the client enough: it needs the port the server
        // chose, which the confirm callback stored in the entry.
        if (ftype == MUX_FWD_REMOTE && fwd.listen_port == 0) {
            debug2("%s: found allocated port", __func__);
            buffer_put_int(r, MUX_S_REMOTE_PORT);
            buffer_put_int(r, rid);
            buffer_put_int(r, static_cast<uint32_t>(options.remoteforward[i].allocated_port));
        } else {
            debug2("%s: found existing forwarding", __func__);
            reply_ok(r, rid);
        }
    } else if (asking() && !ask_permission("Open %s on %s?", fwd_desc, host)) {
        debug2("%s: forwarding refused by user", __func__);
        reply_error(r, MUX_S_DENIED, rid, "Permission denied");
    } else {
        open_new_forward(rid, c, ftype, &fwd, fwd_desc, r);
    }
    xfree(fwd_desc);
    // Stored or not, the request's own strings are ours to release.
    free_optional(&fwd.listen_host);
    free_optional(&fwd.connect_host);
    return 0;
}

// Delivers the reply that open_new_forward postponed and lifts the pause, provided that the client
// who asked is still there.
void mux_confirm_remote_forward(int type, uint32_t, void* ctxt) {
    auto* fctx = static_cast<MuxForwardContext*>(ctxt);
    ChannelRecord* c = channel_by_id(fctx->cid);
    // A client that left may have its slot taken by another by now.
    const auto* state = c != nullptr ? static_cast<MuxMasterState*>(c->mux_ctx) : nullptr;
    // If the connection with serial 5 asked and left, and its slot now serves serial 6, the late
    // answer is dropped here instead of reaching the wrong client.
    if (c == nullptr || c->type != VELK_CHANNEL_MUX_CLIENT || state == nullptr ||
        state->serial != fctx->serial) {
        error("%s: unknown channel", __func__);
        xfree(fctx);
        return;
    }
    ScopedBuffer out;
    char* failmsg = nullptr;
    // An index outside the list gives the client an error reply and keeps the lines below from
    // reading past the array.
    if (fctx->fid < 0 || fctx->fid >= options.num_remoteforward) {
        xasprintf(&failmsg, "unknown forwarding id %d", fctx->fid);
    } else {
        ForwardSpec* rfwd = &options.remoteforward[fctx->fid];
        debug("%s: %s for: listen %d, connect %s:%d", __func__,
              type == SSH2_MSG_REQUEST_SUCCESS ? "success" : "failure", rfwd->listen_port, rfwd->connect_host,
              rfwd->connect_port);
        if (type == SSH2_MSG_REQUEST_SUCCESS) {
            // The server's success message carries a port just when port 0 was requested; in other
            // cases there is no integer to read from the packet.
            if (rfwd->listen_port == 0) {
                rfwd->allocated_port = static_cast<int>(packet_get_int());  // allocated port
                logit("Allocated port %u for mux remote forward to %s:%d",
                      static_cast<unsigned>(rfwd->allocated_port), rfwd->connect_host, rfwd->connect_port);
                buffer_put_int(&out.b, MUX_S_REMOTE_PORT);
                buffer_put_int(&out.b, fctx->rid);
                buffer_put_int(&out.b, static_cast<uint32_t>(rfwd->allocated_port));
                // The forwarding was recorded with port 0. The handle identifies that record, so
                // that connections arriving on the chosen port can be matched to it.
                channel_update_permitted_opens(rfwd->handle, rfwd->allocated_port);
            } else {
                reply_ok(&out.b, fctx->rid);
            }
        } else {
            if (rfwd->listen_port == 0) channel_update_permitted_opens(rfwd->handle, -1);
            xasprintf(&failmsg, "remote port forwarding failed for listen port %d", rfwd->listen_port);
        }
    }
    if (failmsg != nullptr) {
        error("%s: %s", __func__, failmsg);
        reply_error(&out.b, MUX_S_FAILED, fctx->rid, failmsg);
        xfree(failmsg);
    }
    // On each path that gets here, out holds exactly one reply: OK, the chosen port or an error.
    // The client is blocked reading for it.
    append_framed(c, &out.b);
    if (!c->mux_pause) fatal("%s: mux_pause %d", __func__, c->mux_pause);
    c->mux_pause = 0;
    xfree(fctx);
}

// The reason a cancel fails, or null once the forwarding is gone.
const char* cancel_forward(uint32_t ftype, const ForwardSpec* fwd, const ForwardSpec* found) {
    // An unknown forwarding type ends here as well, because process_mux_close_fwd leaves found
    // null for it.
    if (found == nullptr) return "port not forwarded";
    if (ftype == MUX_FWD_REMOTE) {
        // The client names a server-chosen port as 0, just as it did when asking for it, but the
        // server has to be told the real one. If 40123 was allocated, the cancel goes out for
        // 40123.
        int port = fwd->listen_port == 0 ? found->allocated_port : fwd->listen_port;
        if (channel_request_rforward_cancel(fwd->listen_host, static_cast<uint16_t>(port)) == -1)
            return "port not in permitted opens";
        return nullptr;
    }
    // Here 0 signals failure, unlike the -1 of the remote call above.
    if (channel_cancel_lport_listener(fwd->listen_host, static_cast<uint16_t>(fwd->listen_port),
                                      fwd->connect_port, options.gatewayports) == 0)
        return "port not found";
    return nullptr;
}

// Unlike opening a forwarding, cancelling one puts no question to the user. Every outcome other
// than a malformed message is reported in the reply and returns 0.
int process_mux_close_fwd(uint32_t rid, ChannelRecord* c, ByteBuffer* m, ByteBuffer* r) {
    uint32_t ftype = 0;
    ForwardSpec fwd;
    if (read_forward(m, &ftype, &fwd) != 0) return malformed(__func__);
    ForwardSpec* found = nullptr;
    char* fwd_desc = nullptr;
    // For an invalid type the description is skipped, since format_forward would end the process,
    // and the request fails in cancel_forward with an ordinary error reply.
    if (valid_forward_type(ftype)) {
        fwd_desc = format_forward(ftype, &fwd);
        debug2("%s: channel %d: request cancel %s", __func__, c->self, fwd_desc);
        int i = find_forward(ftype, &fwd);
        if (i != -1) found = ftype == MUX_FWD_REMOTE ? &options.remoteforward[i] : &options.localforward[i];
    }
    const char* reason = cancel_forward(ftype, &fwd, found);
    if (reason != nullptr) {
        reply_error(r, MUX_S_FAILED, rid, reason);
    } else {
        reply_ok(r, rid);
        // The entry is emptied but stays in its array. Removing it would shift the ones behind it,
        // and a waiting MuxForwardContext refers to its entry by index.
        free_optional(&found->listen_host);
        free_optional(&found->connect_host);
        found->listen_port = 0;
        found->connect_port = 0;
    }
    if (fwd_desc != nullptr) xfree(fwd_desc);
    free_optional(&fwd.listen_host);
    free_optional(&fwd.connect_host);
    return 0;
}

// Joins the client's standard input and output to a connection to the given host and port. In
// contrast to a session, the reply is written at once with the new channel's number, so there is
// no pause and no confirm callback.
int process_mux_stdio_fwd(uint32_t rid, ChannelRecord* c, ByteBuffer* m, ByteBuffer* r) {
    void* reserved = buffer_get_string_ret(m, nullptr);  // reserved
    if (reserved == nullptr) return malformed(__func__);
    xfree(reserved);
    char* chost = buffer_get_cstring_ret(m, nullptr);  // host
    uint32_t cport = 0;
    if (chost == nullptr || buffer_get_int_ret(&cport, m) != 0) {  // port
        if (chost != nullptr) xfree(chost);
        return malformed(__func__);
    }
    debug2("%s: channel %d: request stdio fwd to %s:%u", __func__, c->self, chost, cport);
    int fds[2];
    // Two descriptors and no stderr, matching what mux_client_request_stdio_fwd sends. As with a
    // session, they are taken before the checks that may refuse.
    if (receive_fds(c, fds, 2, __func__) != 0) {
        xfree(chost);
        reply_error(r, MUX_S_FAILED, rid, "did not receive file descriptors");
        return -1;
    }
    debug3("%s: got fds stdin %d, stdout %d", __func__, fds[0], fds[1]);
    int result = 0;
    if (c->remote_id != -1) {
        debug2("%s: session already open", __func__);
        reply_error(r, MUX_S_FAILED, rid, "Multiple sessions not supported");
        close_fds(fds, 2);
    } else if (asking() && !ask_permission("Allow forward to %s:%u? ", chost, cport)) {
        debug2("%s: stdio fwd refused by user", __func__);
        reply_error(r, MUX_S_DENIED, rid, "Permission denied");
        close_fds(fds, 2);
    } else {
        nonblock_unless_tty(fds, 2);
        ChannelRecord* nc = channel_connect_stdio_fwd(chost, static_cast<uint16_t>(cport), fds[0], fds[1], 0);
        // Same pair of links as for a session, so the same two cleanup callbacks serve both kinds
        // of channel.
        nc->ctl_fd = c->self;
        c->remote_id = nc->self;
        debug2("%s: channel_new: %d linked to control channel %d", __func__, nc->self, c->self);
        channel_register_cleanup(nc->self, mux_master_session_cleanup_cb, 1);
        buffer_put_int(r, MUX_S_SESSION);
        buffer_put_int(r, rid);
        buffer_put_int(r, static_cast<uint32_t>(nc->self));
    }
    xfree(chost);
    return result;
}

// Takes down the listener only; control connections and sessions that exist already are not
// touched here.
int process_mux_stop_listening(uint32_t rid, ChannelRecord* c, ByteBuffer*, ByteBuffer* r) {
    debug("%s: channel %d: stop listening", __func__, c->self);
    if (asking() && !ask_permission("Disable further multiplexing on shared connection to %s? ", host)) {
        debug2("%s: stop listen refused by user", __func__);
        reply_error(r, MUX_S_DENIED, rid, "Permission denied");
        return 0;
    }
    if (mux_listener_channel != nullptr) {
        channel_free(mux_listener_channel);
        // Must run while controlpath and muxserver_sock still hold their values, because
        // client_stop_mux removes the socket file only then. Clearing them first would leave the
        // file behind.
        client_stop_mux();
        xfree(options.controlpath);
        options.controlpath = nullptr;
        mux_listener_channel = nullptr;
        muxserver_sock = -1;
    }
    reply_ok(r, rid);
    return 0;
}

using MuxHandler = int (*)(uint32_t rid, ChannelRecord* c, ByteBuffer* m, ByteBuffer* r);

struct MuxMasterHandler {
    uint32_t type;
    MuxHandler handler;
};

// Searched from the front until the entry with the null handler, so new entries must go before
// that one.
constexpr MuxMasterHandler mux_master_handlers[] = {
    {MUX_MSG_HELLO, process_mux_master_hello},
    {MUX_C_SESSION, process_mux_new_session},
    {MUX_C_ALIVE, process_mux_alive_check},
    {MUX_C_TERMINATE, process_mux_terminate},
    {MUX_C_FORWARD_OPEN, process_mux_open_fwd},
    {MUX_C_FORWARD_CLOSE, process_mux_close_fwd},
    {MUX_C_STDIO_FORWARD, process_mux_stdio_fwd},
    {MUX_C_STOP_LISTENING, process_mux_stop_listening},
    {0, nullptr},
};

// Runs when a client's control connection goes away. A linked session is cut loose and made to
// close, since nobody is left to receive its exit status.
void mux_master_control_cleanup_cb(int cid, void*) {
    debug3("%s: entering for channel %d", __func__, cid);
    ChannelRecord* cc = channel_by_id(cid);
    if (cc == nullptr) fatal("%s: channel_by_id(%i) == NULL", __func__, cid);
    if (cc->remote_id != -1) {
        ChannelRecord* sc = channel_by_id(cc->remote_id);
        if (sc == nullptr)
            fatal("%s: channel %d missing session channel %d", __func__, cc->self, cc->remote_id);
        // Both ends are reset before the session channel is touched, so its own cleanup and a late
        // mux_session_confirm see -1 and keep away from this channel.
        cc->remote_id = -1;
        sc->ctl_fd = -1;
        // A forward still waiting for the server's confirmation closes like an
        // open one: freed now, the confirmation would find no channel and end
        // the connection.
        if (sc->type != VELK_CHANNEL_OPEN && sc->type != VELK_CHANNEL_OPENING) {
            debug2("%s: channel %d: not open", __func__, sc->self);
            chan_mark_dead(sc);
        } else {
            // Only sides that are still open are failed: with the input closed already and the
            // output open, just chan_write_failed runs.
            if (sc->istate == CHAN_INPUT_OPEN) chan_read_failed(sc);
            if (sc->ostate == CHAN_OUTPUT_OPEN) chan_write_failed(sc);
        }
    }
    if (cc->mux_ctx != nullptr) xfree(cc->mux_ctx);
    // The null also tells a remote forward confirmation arriving late that its client is gone.
    cc->mux_ctx = nullptr;
    channel_cancel_cleanup(cc->self);
}

// The message type and request id; -1 when the message must drop the connection.
int read_message_head(ChannelRecord* c, ByteBuffer* in, uint32_t* type, uint32_t* rid) {
    auto* state = static_cast<MuxMasterState*>(c->mux_ctx);
    if (buffer_get_int_ret(type, in) != 0) return malformed("mux_master_read_cb");
    debug3("%s: channel %d packet type 0x%08x len %u", "mux_master_read_cb", c->self, *type, buffer_len(in));
    *rid = 0;
    // A hello has no request id, so rid stays 0. A repeated one passes here and is rejected by
    // process_mux_master_hello.
    if (*type == MUX_MSG_HELLO) return 0;
    if (!state->hello_rcvd) {
        error("%s: expected MUX_MSG_HELLO(0x%08x), received 0x%08x", "mux_master_read_cb", MUX_MSG_HELLO,
              *type);
        return -1;
    }
    if (buffer_get_int_ret(rid, in) != 0) return malformed("mux_master_read_cb");
    return 0;
}

}  // namespace

// ---- Master interface ----

void muxserver_listen() {
    // The socket is bound under a random temporary name and linked to the configured path only
    // once it is listening. A client that finds the configured path therefore never meets a socket
    // that is bound but not yet accepting.
    if (options.controlpath == nullptr || options.controlmaster == SSHCTL_MASTER_NO) return;
    debug("setting up multiplex master socket");
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    char rbuf[17];
    // 62 is the alphabet's size, 26 + 26 + 10, so the index runs from 0 to 61. The 16 characters
    // and the closing NUL fill rbuf exactly.
    for (int i = 0; i < 16; i++) rbuf[i] = alphabet[arc4random_uniform(62)];
    rbuf[16] = '\0';
    char* orig_control_path = options.controlpath;
    char* tmp_path = nullptr;
    xasprintf(&tmp_path, "%s.%s", orig_control_path, rbuf);
    debug3("%s: temporary control path %s", __func__, tmp_path);

    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // Gives up being a master but lets the process go on without multiplexing. orig_control_path
    // is the very string in options.controlpath, hence the null after the free. The lambda frees
    // tmp_path without unlinking the file, so that has to happen before the call.
    auto disable = [&]() {
        if (muxserver_sock != -1) close(muxserver_sock);
        muxserver_sock = -1;
        xfree(orig_control_path);
        xfree(tmp_path);
        options.controlpath = nullptr;
        options.controlmaster = SSHCTL_MASTER_NO;
    };
    // The comparison includes equality because sun_path must also hold the NUL. Where the field
    // has 108 bytes, as on Linux, the temporary name may have 107 characters; its suffix takes 17,
    // which leaves 90 for the configured path.
    if (strlen(tmp_path) >= sizeof(addr.sun_path)) {
        error("ControlPath \"%s\" too long for Unix domain socket", tmp_path);
        disable();
        return;
    }
    memcpy(addr.sun_path, tmp_path, strlen(tmp_path) + 1);
    if ((muxserver_sock = socket(PF_UNIX, SOCK_STREAM, 0)) < 0)
        fatal("%s socket(): %s", __func__, strerror(errno));
    // bind creates the socket file, so the mask has to be in place before it. 0777 without 0177
    // leaves 0600: read and write for the owner alone.
    mode_t old_umask = umask(0177);
    if (bind(muxserver_sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == -1) {
        // Kept aside because the calls that follow may change errno before it is examined.
        int saved = errno;
        umask(old_umask);
        if (saved == EINVAL || saved == EADDRINUSE) {
            error("ControlSocket %s already exists, disabling multiplexing", tmp_path);
            disable();
            return;
        }
        fatal("%s bind(): %s", __func__, strerror(saved));
    }
    umask(old_umask);
    if (listen(muxserver_sock, 64) == -1) fatal("%s listen(): %s", __func__, strerror(errno));
    // A hard link never replaces an existing socket of another master.
    if (link(tmp_path, orig_control_path) != 0) {
        if (errno != EEXIST)
            fatal("%s: link mux listener %s => %s: %s", __func__, tmp_path, orig_control_path,
                  strerror(errno));
        error("ControlSocket %s already exists, disabling multiplexing", orig_control_path);
        // Comes before disable, which frees the name.
        unlink(tmp_path);
        disable();
        return;
    }
    // Removes just the temporary name; the socket lives on under the configured path.
    unlink(tmp_path);
    xfree(tmp_path);
    set_nonblock(muxserver_sock);
    mux_listener_channel = channel_new("mux listener", VELK_CHANNEL_MUX_LISTENER, muxserver_sock,
                                       muxserver_sock, -1, MUX_WINDOW, MUX_PACKET, 0, options.controlpath, 1);
    mux_listener_channel->mux_rcb = mux_master_read_cb;
    debug3("%s: mux listener channel %d fd %d", __func__, mux_listener_channel->self,
           mux_listener_channel->sock);
}

int mux_master_read_cb(ChannelRecord* c) {
    // A null mux_ctx marks the first call for a connection. It sets up the state, queues the
    // master's hello and returns without consuming any input.
    if (c->mux_ctx == nullptr) {
        auto* state = static_cast<MuxMasterState*>(xcalloc(1, sizeof(MuxMasterState)));
        state->serial = ++last_mux_serial;
        c->mux_ctx = state;
        channel_register_cleanup(c->self, mux_master_control_cleanup_cb, 0);
        ScopedBuffer out;
        buffer_put_int(&out.b, MUX_MSG_HELLO);
        buffer_put_int(&out.b, SSHMUX_VER);
        append_framed(c, &out.b);
        debug3("%s: channel %d: hello sent", __func__, c->self);
        return 0;
    }
    ScopedBuffer in, out;
    uint32_t len = 0;
    const void* msg = buffer_get_string_ptr_ret(&c->input, &len);
    if (msg == nullptr) return malformed(__func__);
    // Handlers get a copy holding this one message. The loops that read until the buffer is empty,
    // for extensions and environment entries, thus stop at its end and cannot run into the next
    // message.
    buffer_append(&in.b, msg, len);
    uint32_t type = 0, rid = 0;
    if (read_message_head(c, &in.b, &type, &rid) != 0) return -1;
    int ret = 0;
    const MuxMasterHandler* h = mux_master_handlers;
    while (h->handler != nullptr && h->type != type) h++;
    if (h->handler != nullptr) {
        ret = h->handler(rid, c, &in.b, &out.b);
    } else {
        // An unknown request is answered with an error while ret stays 0, so a client can try it
        // and still use the connection.
        error("%s: unsupported mux message 0x%08x", __func__, type);
        reply_error(&out.b, MUX_S_FAILED, rid, "unsupported request");
    }
    // An empty buffer is normal: a hello gets no answer, and requests that wait for the server are
    // answered by their confirm callbacks.
    if (buffer_len(&out.b) > 0) append_framed(c, &out.b);
    return ret;
}

// Sends a notice, not a reply: the session's channel number stands where a reply has its request
// id. The session must still be linked to its client, because a missing control channel is fatal
// here.
void mux_exit_message(ChannelRecord* c, int exitval) {
    debug3("%s: channel %d: exit message, evitval %d", __func__, c->self, exitval);
    ChannelRecord* mux_chan = channel_by_id(c->ctl_fd);
    if (mux_chan == nullptr) fatal("%s: channel %d missing mux channel %d", __func__, c->self, c->ctl_fd);
    ScopedBuffer m;
    buffer_put_int(&m.b, MUX_S_EXIT);
    buffer_put_int(&m.b, static_cast<uint32_t>(c->self));
    buffer_put_int(&m.b, static_cast<uint32_t>(exitval));
    append_framed(mux_chan, &m.b);
}

// On this notice the client takes its terminal out of raw mode and keeps waiting for the session
// to end.
void mux_tty_alloc_failed(ChannelRecord* c) {
    debug3("%s: channel %d: TTY alloc failed", __func__, c->self);
    ChannelRecord* mux_chan = channel_by_id(c->ctl_fd);
    if (mux_chan == nullptr) fatal("%s: channel %d missing mux channel %d", __func__, c->self, c->ctl_fd);
    ScopedBuffer m;
    buffer_put_int(&m.b, MUX_S_TTY_FAILED);
    buffer_put_int(&m.b, static_cast<uint32_t>(c->self));
    append_framed(mux_chan, &m.b);
}

// Handles the session ending before its client leaves, the reverse of
// mux_master_control_cleanup_cb. Once ctl_fd is -1, that other callback has nothing more to do
// with this channel.
void mux_master_session_cleanup_cb(int cid, void*) {
    debug3("%s: entering for channel %d", __func__, cid);
    ChannelRecord* c = channel_by_id(cid);
    if (c == nullptr) fatal("%s: channel_by_id(%i) == NULL", __func__, cid);
    if (c->ctl_fd != -1) {
        ChannelRecord* cc = channel_by_id(c->ctl_fd);
        if (cc == nullptr) fatal("%s: channel %d missing control channel %d", __func__, c->self, c->ctl_fd);
        c->ctl_fd = -1;
        cc->remote_id = -1;
        // Starts the closing of the control channel. The client takes the end of the stream as the
        // end of its session.
        chan_rcvd_oclose(cc);
    }
    channel_cancel_cleanup(c->self);
}

void client_stop_mux() {
    if (options.controlpath != nullptr && muxserver_sock != -1) unlink(options.controlpath);
    // A persistent or shell-less master has no session of its own whose end would stop it, so it
    // is marked as closed here. Otherwise the master's own session decides when it ends.
    if (options.controlpersist || no_shell_flag) {
        session_closed = 1;
        setproctitle("[stopped mux]");
    }
}

// Decides by the name alone: for LC_ALL=C, len is 6 and LC_ALL is matched against each SendEnv
// pattern. An entry without an equals sign, or with nothing before it, is refused. Both master and
// client use this test.
int env_permitted(const char* env) {
    const char* eq = strchr(env, '=');
    if (eq == nullptr || eq == env) return 0;
    size_t len = static_cast<size_t>(eq - env);
    char name[1024];
    // Equality is refused too, leaving room for the NUL: the longest name accepted has 1023
    // characters.
    if (len >= sizeof(name)) {
        error("env_permitted: name '%.100s...' too long", env);
        return 0;
    }
    memcpy(name, env, len);
    name[len] = '\0';
    for (int i = 0; i < options.num_sendenv; i++)
        if (match_pattern(name, options.sendenv[i])) return 1;
    return 0;
}

// Returns an allocated string that the caller frees, such as "local forward LOCALHOST:8080 ->
// db:5432". The type must be one of the three known ones.
char* format_forward(uint32_t ftype, const ForwardSpec* fwd) {
    // Shows what a null listen host amounts to: every address with gatewayports on, otherwise the
    // local machine.
    const char* local_default = options.gatewayports ? "*" : "LOCALHOST";
    char* ret = nullptr;
    switch (ftype) {
        case MUX_FWD_LOCAL:
            xasprintf(&ret, "local forward %.200s:%d -> %.200s:%d",
                      fwd->listen_host == nullptr ? local_default : fwd->listen_host, fwd->listen_port,
                      fwd->connect_host, fwd->connect_port);
            break;
        case MUX_FWD_DYNAMIC:
            xasprintf(&ret, "dynamic forward %.200s:%d -> *",
                      fwd->listen_host == nullptr ? local_default : fwd->listen_host, fwd->listen_port);
            break;
        case MUX_FWD_REMOTE:
            xasprintf(&ret, "remote forward %.200s:%d -> %.200s:%d",
                      fwd->listen_host == nullptr ? "LOCALHOST" : fwd->listen_host, fwd->listen_port,
                      fwd->connect_host, fwd->connect_port);
            break;
        default:
            fatal("%s: unknown forward type %u", __func__, ftype);
    }
    return ret;
}

// Compares just the requested values. The handle and allocated_port are left out, so a second
// request for listen port 0 matches the earlier one although the server has since chosen a port.
int forward_equal(const ForwardSpec* a, const ForwardSpec* b) {
    auto same = [](const char* x, const char* y) {
        // Null equals only null; it is not treated as an empty name.
        if (x == nullptr || y == nullptr) return x == y;
        return strcmp(x, y) == 0;
    };
    return same(a->listen_host, b->listen_host) && a->listen_port == b->listen_port &&
           same(a->connect_host, b->connect_host) && a->connect_port == b->connect_port;
}

// ======================================================================
// Client
// ======================================================================

namespace {

// Number of the request under way. It is used both to send and to check the reply, and moves on
// after a successful answer.
uint32_t muxclient_request_id = 0;
// Holds the number of the signal that arrived, or 0. The type is one that a signal handler may
// write while the main code reads it.
volatile sig_atomic_t muxclient_terminate = 0;
uint32_t muxserver_pid = 0;

void on_mux_client_signal(int signo) {
    muxclient_terminate = signo;
}

// Runs as a signal handler, so it does no more than call kill, which is allowed there, and
// restores errno for the code it interrupted. The test keeps out 0, which would signal our own
// process group, and 1, the init process.
void forward_window_change_to_master(int) {
    int saved = errno;
    if (muxserver_pid > 1) kill(static_cast<pid_t>(muxserver_pid), SIGWINCH);
    errno = saved;
}

// Waits until fd is ready for events; a signal that asked us to stop ends it.
void mux_wait(int fd, short events) {
    // Waits without a time limit. The result is not needed, because mux_io_exact tries again and
    // looks at muxclient_terminate whatever ended the wait.
    struct pollfd pfd = {fd, events, 0};
    (void)poll(&pfd, 1, -1);
}

// Moves all len bytes (a write when out is set, else a read); a socket that
// would block is waited for, a signal that asked us to stop ends it.
int mux_io_exact(int fd, uint8_t* p, size_t len, bool out) {
    size_t done = 0;
    while (done < len) {
        // Checked before each attempt, so a hangup or interrupt ends the transfer, while a signal
        // that leaves this at 0, such as a window change, leads to a retry.
        if (muxclient_terminate) {
            errno = EINTR;
            return -1;
        }
        ssize_t n = out ? write(fd, p + done, len - done) : read(fd, p + done, len - done);
        if (n == -1 && errno == EINTR) continue;
        if (n == -1 && errno == EAGAIN) {
            mux_wait(fd, out ? POLLOUT : POLLIN);
            continue;
        }
        if (n == -1) return -1;
        // A read of 0 bytes means that the other side closed. EPIPE is set so that callers can
        // tell this from other errors; several of them count it as a normal end.
        if (n == 0) {
            errno = EPIPE;
            return -1;
        }
        // Partial transfers go on where they stopped: if 10 of 16 bytes went through, the next
        // pass handles the remaining 6 at p + 10.
        done += static_cast<size_t>(n);
    }
    return 0;
}

int mux_read_exact(int fd, void* buf, size_t len) {
    return mux_io_exact(fd, static_cast<uint8_t*>(buf), len, false);
}

int mux_client_send_packet(int fd, ByteBuffer* m) {
    ScopedBuffer q;
    buffer_put_string(&q.b, buffer_ptr(m), buffer_len(m));
    return mux_io_exact(fd, static_cast<uint8_t*>(buffer_ptr(&q.b)), buffer_len(&q.b), true);
}

// Appends the body to m, so callers clear m first; otherwise old bytes would be parsed as the new
// message. On -1, errno comes from mux_io_exact.
int mux_client_read_packet(int fd, ByteBuffer* m) {
    uint8_t head[4];
    if (mux_read_exact(fd, head, sizeof(head)) != 0) {
        if (errno == EPIPE) debug3("%s: read header failed: %s", __func__, strerror(errno));
        return -1;
    }
    // The length comes with its highest byte first: 00 00 01 02 gives 256 + 2 = 258.
    uint32_t need = (static_cast<uint32_t>(head[0]) << 24) | (static_cast<uint32_t>(head[1]) << 16) |
                    (static_cast<uint32_t>(head[2]) << 8) | head[3];
    void* p = buffer_append_space(m, need);
    if (mux_read_exact(fd, p, need) != 0) {
        debug3("%s: read body failed: %s", __func__, strerror(errno));
        return -1;
    }
    return 0;
}

void send_or_die(int fd, ByteBuffer* m, const char* func) {
    if (mux_client_send_packet(fd, m) != 0) fatal("%s: write packet: %s", func, strerror(errno));
}

// The reply's request id must be the one just sent.
void check_reply_id(ByteBuffer* m, const char* func) {
    uint32_t rid = buffer_get_int(m);  // request id
    if (rid != muxclient_request_id)
        fatal("%s: out of sequence reply: my id %u theirs %u", func, muxclient_request_id, rid);
}

// Writes the two fields that read_message_head takes off again. The id is not advanced here,
// because check_reply_id compares the answer with the same value.
void start_request(ByteBuffer* m, uint32_t type) {
    buffer_put_int(m, type);
    buffer_put_int(m, muxclient_request_id);
}

// Sends its hello before reading one. The master queues its own without waiting for ours, so
// neither side blocks the other.
int mux_client_hello_exchange(int fd) {
    ScopedBuffer m;
    buffer_put_int(&m.b, MUX_MSG_HELLO);
    buffer_put_int(&m.b, SSHMUX_VER);
    send_or_die(fd, &m.b, __func__);
    buffer_clear(&m.b);
    if (mux_client_read_packet(fd, &m.b) != 0) return -1;
    uint32_t type = buffer_get_int(&m.b);  // message type
    if (type != MUX_MSG_HELLO) fatal("%s: expected HELLO (%u) received %u", __func__, MUX_MSG_HELLO, type);
    uint32_t ver = buffer_get_int(&m.b);  // protocol version
    if (ver != SSHMUX_VER)
        fatal("Unsupported multiplexing protocol version %d (expected %d)", static_cast<int>(ver),
              SSHMUX_VER);
    debug2("%s: master version %u", __func__, ver);
    while (buffer_len(&m.b) > 0) {
        char* name = buffer_get_cstring(&m.b, nullptr);  // extension name
        xfree(buffer_get_string(&m.b, nullptr));         // extension value
        debug2("Unrecognised master extension \"%s\"", name);
        xfree(name);
    }
    return 0;
}

// Returns the master's process id, or 0 when no answer could be read. Any other kind of answer
// ends the client with the master's text.
uint32_t mux_client_request_alive(int fd) {
    debug3("%s: entering", __func__);
    ScopedBuffer m;
    start_request(&m.b, MUX_C_ALIVE);
    send_or_die(fd, &m.b, __func__);
    buffer_clear(&m.b);
    if (mux_client_read_packet(fd, &m.b) != 0) return 0;
    uint32_t type = buffer_get_int(&m.b);  // message type
    if (type != MUX_S_ALIVE) {
        // Stepped over because the error text follows the request id.
        buffer_get_int(&m.b);  // request id
        char* e = buffer_get_cstring(&m.b, nullptr);
        fatal("%s: master returned error: %s", __func__, e);
    }
    check_reply_id(&m.b, __func__);
    uint32_t pid = buffer_get_int(&m.b);  // master's process id
    debug3("%s: done pid = %u", __func__, pid);
    muxclient_request_id++;
    return pid;
}

// Terminate and stop listening share their reply handling.
void mux_client_simple_request(int fd, uint32_t request, const char* func, bool quiet_epipe,
                               const char* refused, const char* failed) {
    debug3("%s: entering", func);
    ScopedBuffer m;
    start_request(&m.b, request);
    send_or_die(fd, &m.b, func);
    buffer_clear(&m.b);
    if (mux_client_read_packet(fd, &m.b) != 0) {
        // A master asked to terminate may be gone before its OK can be read, so for that request a
        // closed connection is success.
        if (quiet_epipe && errno == EPIPE) return;
        fatal("%s: read from master failed: %s", func, strerror(errno));
    }
    uint32_t type = buffer_get_int(&m.b);  // message type
    check_reply_id(&m.b, func);
    switch (type) {
        case MUX_S_OK:
            break;
        case MUX_S_DENIED: {
            char* e = buffer_get_cstring(&m.b, nullptr);
            // The two format strings differ: refused takes just the master's text, failed takes
            // the function name and then the text. Strings passed in must match this. fatal does
            // not return, so neither case needs a break.
            fatal(refused, e);
        }
        case MUX_S_FAILED: {
            char* e = buffer_get_cstring(&m.b, nullptr);
            fatal(failed, func, e);
        }
        default:
            fatal("%s: unexpected response from master 0x%08x", func, type);
    }
    muxclient_request_id++;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void mux_client_request_terminate(int fd) {
    mux_client_simple_request(fd, MUX_C_TERMINATE, __func__, true, "Master refused termination request: %s",
                              "%s: termination request failed: %s");
}

// Passes false for quiet_epipe: a master that merely stops listening keeps its connections, so
// losing this one is an error.
void mux_client_request_stop_listening(int fd) {
    mux_client_simple_request(fd, MUX_C_STOP_LISTENING, __func__, false,
                              "Master refused stop listening request: %s",
                              "%s: stop listening request failed: %s");
}
#pragma GCC diagnostic pop

// Opens or cancels one forwarding, with the same message layout for both. Refusals and failures
// return -1 instead of ending the process, so mux_client_forwards can go on with the rest.
int mux_client_forward(int fd, int cancel_flag, uint32_t ftype, ForwardSpec* fwd) {
    char* fwd_desc = format_forward(ftype, fwd);
    debug("Requesting %s %s", cancel_flag ? "cancellation of" : "forwarding of", fwd_desc);
    xfree(fwd_desc);
    ScopedBuffer m;
    start_request(&m.b, cancel_flag ? MUX_C_FORWARD_CLOSE : MUX_C_FORWARD_OPEN);
    buffer_put_int(&m.b, ftype);                                                      // forwarding type
    // The message has no way to express null, so an empty string stands for it and
    // get_optional_host converts it back.
    buffer_put_cstring(&m.b, fwd->listen_host == nullptr ? "" : fwd->listen_host);    // listen host
    buffer_put_int(&m.b, static_cast<uint32_t>(fwd->listen_port));                    // listen port
    buffer_put_cstring(&m.b, fwd->connect_host == nullptr ? "" : fwd->connect_host);  // connect host
    buffer_put_int(&m.b, static_cast<uint32_t>(fwd->connect_port));                   // connect port
    send_or_die(fd, &m.b, __func__);
    buffer_clear(&m.b);
    if (mux_client_read_packet(fd, &m.b) != 0) return -1;
    uint32_t type = buffer_get_int(&m.b);  // message type
    check_reply_id(&m.b, __func__);
    switch (type) {
        case MUX_S_OK:
            break;
        case MUX_S_REMOTE_PORT:
            // The chosen port is an answer to opening a forwarding; a cancel that receives one is
            // out of step with the master.
            if (cancel_flag) fatal("%s: got MUX_S_REMOTE_PORT for cancel", __func__);
            fwd->allocated_port = static_cast<int>(buffer_get_int(&m.b));  // allocated port
            logit("Allocated port %u for remote forward to %s:%d", static_cast<unsigned>(fwd->allocated_port),
                  fwd->connect_host != nullptr ? fwd->connect_host : "", fwd->connect_port);
            // For the forward command, standard output is free to hand the port to a calling
            // script. When a session follows, standard output belongs to that session and the port
            // is only logged.
            if (muxclient_command == SSHMUX_COMMAND_FORWARD) {
                fprintf(stdout, "%u\n", static_cast<unsigned>(fwd->allocated_port));
                fflush(stdout);
            }
            break;
        case MUX_S_DENIED: {
            char* e = buffer_get_cstring(&m.b, nullptr);
            error("Master refused forwarding request: %s", e);
            xfree(e);
            return -1;
        }
        case MUX_S_FAILED: {
            char* e = buffer_get_cstring(&m.b, nullptr);
            error("%s: forwarding request failed: %s", __func__, e);
            xfree(e);
            return -1;
        }
        default:
            fatal("%s: unexpected response from master 0x%08x", __func__, type);
    }
    muxclient_request_id++;
    return 0;
}

// A failed forwarding does not stop the loops: the others are still sent, and -1 at the end means
// that at least one failed.
int mux_client_forwards(int fd, int cancel_flag) {
    debug3("%s: %s forwardings: %d local, %d remote", __func__, cancel_flag ? "cancel" : "request",
           options.num_localforward, options.num_remoteforward);
    int ret = 0;
    for (int i = 0; i < options.num_localforward; i++) {
        // Both kinds sit in the local list, and a connect port of 0 marks the dynamic ones.
        uint32_t type = options.localforward[i].connect_port == 0 ? MUX_FWD_DYNAMIC : MUX_FWD_LOCAL;
        if (mux_client_forward(fd, cancel_flag, type, &options.localforward[i]) != 0) ret = -1;
    }
    for (int i = 0; i < options.num_remoteforward; i++)
        if (mux_client_forward(fd, cancel_flag, MUX_FWD_REMOTE, &options.remoteforward[i]) != 0) ret = -1;
    return ret;
}

void stdin_from_dev_null() {
    if (!stdin_null_flag) return;
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull == -1) fatal("open(/dev/null): %s", strerror(errno));
    if (dup2(devnull, STDIN_FILENO) == -1) fatal("dup2: %s", strerror(errno));
    // If a standard descriptor was closed at the start, open may return 0, 1 or 2. Closing that
    // would undo the redirection or take away a standard stream.
    if (devnull > STDERR_FILENO) close(devnull);
}

// Called once the master has accepted the request. From then on a stop signal ends the wait
// through muxclient_terminate, so the session code can still restore the terminal before exiting.
void install_session_signals() {
    signal(SIGHUP, on_mux_client_signal);
    signal(SIGINT, on_mux_client_signal);
    signal(SIGTERM, on_mux_client_signal);
    signal(SIGWINCH, forward_window_change_to_master);
}

// Must come last in the message: no count is sent, and the master reads entries until the message
// ends.
void send_session_env(ByteBuffer* m) {
    if (options.num_sendenv <= 0) return;
    for (char** e = environ; *e != nullptr; e++)
        if (env_permitted(*e)) buffer_put_cstring(m, *e);  // environment entry
}

// Sent over the socket right after the request, in the order in which receive_fds collects them.
void send_fds(int fd, const int* fds, int n, const char* func) {
    for (int i = 0; i < n; i++)
        if (mm_send_fd(fd, fds[i]) == -1) fatal("%s: send fds failed", func);
}

// The session's reply; -1 when it was refused or failed.
int read_session_reply(int fd, uint32_t* sid) {
    ScopedBuffer m;
    if (mux_client_read_packet(fd, &m.b) != 0) {
        error("%s: read from master failed: %s", "mux_client_request_session", strerror(errno));
        return -1;
    }
    uint32_t type = buffer_get_int(&m.b);  // message type
    check_reply_id(&m.b, "mux_client_request_session");
    if (type == MUX_S_SESSION) {
        *sid = buffer_get_int(&m.b);  // session channel id
        return 0;
    }
    if (type == MUX_S_DENIED || type == MUX_S_FAILED) {
        char* e = buffer_get_cstring(&m.b, nullptr);
        if (type == MUX_S_DENIED)
            error("Master refused session request: %s", e);
        else
            error("%s: session request failed: %s", "mux_client_request_session", e);
        xfree(e);
        return -1;
    }
    error("%s: unexpected response from master 0x%08x", "mux_client_request_session", type);
    return -1;
}

// Reads notices until the master closes the connection; the exit value.
int wait_for_session_end(int fd, uint32_t sid, int* rawmode) {
    // 255 is what ssh reports for its own failures, and it stays in place if no exit status
    // arrives.
    int exitval = 255, exitval_sent = 0;
    ScopedBuffer m;
    for (;;) {
        buffer_clear(&m.b);
        // A failed read is how this loop normally ends: the master closes the connection after the
        // session. A stop signal ends it the same way, and the code below tells the cases apart.
        if (mux_client_read_packet(fd, &m.b) != 0) break;
        uint32_t type = buffer_get_int(&m.b);  // message type
        if (type == MUX_S_EXIT) {
            uint32_t esid = buffer_get_int(&m.b);  // session channel id
            if (esid != sid)
                fatal("%s: exit on unknown session: my id %u theirs %u", "mux_client_request_session", sid,
                      esid);
            if (exitval_sent) fatal("%s: exitval sent twice", "mux_client_request_session");
            exitval = static_cast<int>(buffer_get_int(&m.b));  // exit status
            exitval_sent = 1;
        } else if (type == MUX_S_TTY_FAILED) {
            uint32_t esid = buffer_get_int(&m.b);  // session channel id
            if (esid != sid)
                fatal("%s: tty alloc fail on unknown session: my id %u theirs %u",
                      "mux_client_request_session", sid, esid);
            // Restores the terminal at once, and the cleared flag keeps mux_client_request_session
            // from doing it a second time.
            leave_raw_mode(options.requesttty == REQUEST_TTY_FORCE);
            *rawmode = 0;
        } else {
            buffer_get_int(&m.b);  // request id
            char* e = buffer_get_cstring(&m.b, nullptr);
            fatal("%s: master returned error: %s", "mux_client_request_session", e);
        }
    }
    // Takes priority over an exit status that was already received.
    if (muxclient_terminate) {
        debug2("Exiting on signal %d", static_cast<int>(muxclient_terminate));
        return 255;
    }
    if (exitval_sent) {
        debug2("Received exit status from master %d", exitval);
        return exitval;
    }
    debug2("Control master terminated unexpectedly");
    return 255;
}

// What a session and a stdio forward do before their request: the master's
// process id (for SIGWINCH), and standard input as -n wants it.
int prepare_long_request(int fd, const char* func) {
    debug3("%s: entering", func);
    if ((muxserver_pid = mux_client_request_alive(fd)) == 0) {
        error("%s: master alive request failed", func);
        return -1;
    }
    // With the signal ignored, writing to a master that has gone returns EPIPE and can be
    // reported, instead of killing the client silently.
    signal(SIGPIPE, SIG_IGN);
    // Must happen before send_fds, so that the descriptor passed to the master is already
    // /dev/null.
    stdin_from_dev_null();
    return 0;
}

// Does not return after a session has run but exits with its status. A return of -1 means that the
// session was not started for this client.
int mux_client_request_session(int fd) {
    if (prepare_long_request(fd, __func__) != 0) return -1;
    const char* term = getenv("TERM");
    ScopedBuffer m;
    start_request(&m.b, MUX_C_SESSION);
    buffer_put_cstring(&m.b, "");                                       // reserved
    buffer_put_int(&m.b, static_cast<uint32_t>(tty_flag));              // want tty
    buffer_put_int(&m.b, static_cast<uint32_t>(options.forwardx11));    // want X11
    buffer_put_int(&m.b, static_cast<uint32_t>(options.forwardagent));  // want agent
    buffer_put_int(&m.b, static_cast<uint32_t>(subsystem_flag));        // subsystem
    buffer_put_int(&m.b, options.escapechar == SSH_ESCAPECHAR_NONE
                             ? NO_ESCAPE
                             : static_cast<uint32_t>(options.escapechar));
    buffer_put_cstring(&m.b, term == nullptr ? "" : term);                // terminal type
    buffer_put_string(&m.b, buffer_ptr(&command), buffer_len(&command));  // command
    send_session_env(&m.b);
    send_or_die(fd, &m.b, __func__);
    // The master reads and writes these descriptors itself. This process carries no session data
    // and just waits for notices.
    const int fds[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    send_fds(fd, fds, 3, __func__);
    debug3("%s: session request sent", __func__);

    uint32_t sid = 0;
    if (read_session_reply(fd, &sid) != 0) return -1;
    debug("%s: master session id: %u", __func__, sid);
    muxclient_request_id++;
    install_session_signals();
    int rawmode = tty_flag;
    // Entered only after the master has accepted, so a refusal prints on a terminal in its normal
    // state.
    if (tty_flag) enter_raw_mode(options.requesttty == REQUEST_TTY_FORCE);
    int exitval = wait_for_session_end(fd, sid, &rawmode);
    close(fd);
    if (rawmode) leave_raw_mode(options.requesttty == REQUEST_TTY_FORCE);
    if (tty_flag && options.loglevel != SYSLOG_LEVEL_QUIET)
        fprintf(stderr, "Shared connection to %s closed.\r\n", host);
    exit(exitval);
}

int mux_client_request_stdio_fwd(int fd) {
    if (prepare_long_request(fd, __func__) != 0) return -1;
    ScopedBuffer m;
    start_request(&m.b, MUX_C_STDIO_FORWARD);
    buffer_put_cstring(&m.b, "");                                     // reserved
    buffer_put_cstring(&m.b, stdio_forward_host);                     // host
    buffer_put_int(&m.b, static_cast<uint32_t>(stdio_forward_port));  // port
    send_or_die(fd, &m.b, __func__);
    const int fds[2] = {STDIN_FILENO, STDOUT_FILENO};
    send_fds(fd, fds, 2, __func__);
    debug3("%s: stdio forward request sent", __func__);

    buffer_clear(&m.b);
    // This first read gets the answer to the request; the second one further down waits for the
    // end of the forwarding.
    if (mux_client_read_packet(fd, &m.b) != 0) {
        error("%s: read from master failed: %s", __func__, strerror(errno));
        return -1;
    }
    uint32_t type = buffer_get_int(&m.b);  // message type
    check_reply_id(&m.b, __func__);
    if (type == MUX_S_DENIED)
        fatal("Master refused stdio forwarding request: %s", buffer_get_cstring(&m.b, nullptr));
    if (type == MUX_S_FAILED)
        fatal("%s: stdio forwarding request failed: %s", __func__, buffer_get_cstring(&m.b, nullptr));
    if (type != MUX_S_SESSION) {
        error("%s: unexpected response from master 0x%08x", __func__, type);
        return -1;
    }
    uint32_t sid = buffer_get_int(&m.b);  // channel id
    debug("%s: master session id: %u", __func__, sid);
    muxclient_request_id++;
    install_session_signals();
    buffer_clear(&m.b);
    // No further message is expected, so this read lasts as long as the forwarding. The master
    // closing the connection, or a stop signal, is the regular end and returns 0.
    if (mux_client_read_packet(fd, &m.b) != 0) {
        if (errno == EPIPE || (errno == EINTR && muxclient_terminate)) return 0;
        fatal("%s: mux_client_read_packet: %s", __func__, strerror(errno));
    }
    fatal("%s: master returned unexpected message %u", __func__, buffer_get_int(&m.b));
}

// Connects to the control socket; -1 (with the reason in errno) when none answers.
int connect_control_socket(const char* path) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(addr.sun_path)) fatal("ControlPath too long");
    memcpy(addr.sun_path, path, strlen(path) + 1);
    int sock = socket(PF_UNIX, SOCK_STREAM, 0);
    if (sock < 0) fatal("%s socket(): %s", "muxclient", strerror(errno));
    if (connect(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == -1) {
        // close may change errno, and the caller reports the reason for the failed connect.
        int saved = errno;
        close(sock);
        errno = saved;
        return -1;
    }
    return sock;
}

// Only root or this user may be the master: a socket another user bound at
// the path first would otherwise receive our terminal and commands.
bool master_is_trusted(int sock) {
    uid_t euid = 0;
    gid_t egid = 0;
    if (getpeereid(sock, &euid, &egid) < 0) {
        error("%s: getpeereid failed: %s", "muxclient", strerror(errno));
        return false;
    }
    // The kernel supplies the id of the process at the other end. For a user with uid 1000, peers
    // running as 0 or 1000 pass and 1001 is refused.
    if (euid != 0 && euid != getuid()) {
        error("multiplex uid mismatch: peer euid %u != uid %u", static_cast<unsigned>(euid),
              static_cast<unsigned>(getuid()));
        return false;
    }
    return true;
}

// A connect to a path without a listening socket fails with ECONNREFUSED
// whatever the file is; only a socket itself (not a link to one) is what a
// master that died left behind.
bool is_socket_file(const char* path) {
    struct stat st;
    // lstat does not follow links, so a symbolic link to a socket gives false.
    return lstat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Reads errno, so callers must have it set on entry. It returns only for a session or stdio
// forward, where muxclient then returns to its caller; the control commands have no purpose
// without a master and end here.
void connect_failed(const char* path) {
    int saved = errno;
    if (muxclient_command != SSHMUX_COMMAND_OPEN && muxclient_command != SSHMUX_COMMAND_STDIO_FWD)
        fatal("Control socket connect(%.100s): %s", path, strerror(saved));
    // All three must hold before the file is removed: nobody listens, this process may become a
    // master that needs the path, and the file is itself a socket.
    if (saved == ECONNREFUSED && options.controlmaster != SSHCTL_MASTER_NO && is_socket_file(path)) {
        debug("Stale control socket %.100s, unlinking", path);
        unlink(path);
    } else if (saved == ENOENT) {
        debug("Control socket \"%.100s\" does not exist", path);
    } else {
        error("Control socket connect(%.100s): %s", path, strerror(saved));
    }
}

// Each case ends in exit or fatal, so muxclient has nothing to do afterwards. A failed forward is
// fatal, while a failed cancel is reported and still exits with 0.
[[noreturn]] void run_control_command(int sock) {
    switch (muxclient_command) {
        case SSHMUX_COMMAND_ALIVE_CHECK: {
            uint32_t pid = mux_client_request_alive(sock);
            if (pid == 0) fatal("%s: master alive check failed", "muxclient");
            fprintf(stderr, "Master running (pid=%d)\r\n", static_cast<int>(pid));
            exit(0);
        }
        case SSHMUX_COMMAND_TERMINATE:
            mux_client_request_terminate(sock);
            fprintf(stderr, "Exit request sent.\r\n");
            exit(0);
        case SSHMUX_COMMAND_FORWARD:
            if (mux_client_forwards(sock, 0) != 0) fatal("%s: master forward request failed", "muxclient");
            exit(0);
        case SSHMUX_COMMAND_STOP:
            mux_client_request_stop_listening(sock);
            fprintf(stderr, "Stop listening request sent.\r\n");
            exit(0);
        case SSHMUX_COMMAND_CANCEL_FWD:
            if (mux_client_forwards(sock, 1) != 0)
                error("%s: master cancel forward request failed", "muxclient");
            exit(0);
        default:
            fatal("unrecognised muxclient_command %d", muxclient_command);
    }
}

}  // namespace

void muxclient(const char* path) {
    // With no control command given, the choice is between a stdio forward and an ordinary
    // session. This has to be settled first, because connect_failed depends on it.
    if (muxclient_command == 0)
        muxclient_command = stdio_forward_host != nullptr ? SSHMUX_COMMAND_STDIO_FWD : SSHMUX_COMMAND_OPEN;
    // SSHCTL_MASTER_NO still uses an existing master; it just does not become one. The modes that
    // return here want this process to be the master itself, so no other is looked for.
    switch (options.controlmaster) {
        case SSHCTL_MASTER_AUTO:
        case SSHCTL_MASTER_AUTO_ASK:
            debug("auto-mux: Trying existing master");
            break;
        case SSHCTL_MASTER_NO:
            break;
        default:
            return;
    }
    int sock = connect_control_socket(path);
    if (sock == -1) {
        connect_failed(path);
        return;
    }
    if (!master_is_trusted(sock)) {
        close(sock);
        // Gives connect_failed a reason to report, as no system call failed here.
        errno = EACCES;
        connect_failed(path);
        return;
    }
    // From here on mux_io_exact waits in poll when the socket has no data or room. The connect
    // above was still made in blocking mode.
    set_nonblock(sock);
    if (mux_client_hello_exchange(sock) != 0) {
        error("%s: master hello exchange failed", __func__);
        close(sock);
        return;
    }
    switch (muxclient_command) {
        case SSHMUX_COMMAND_OPEN:
            if (mux_client_forwards(sock, 0) != 0) {
                error("%s: master forward request failed", __func__);
                return;
            }
            // Comes back only if the request failed; a session that ran ends the process with its
            // own exit status.
            mux_client_request_session(sock);
            return;
        case SSHMUX_COMMAND_STDIO_FWD:
            // A master that closes without answering, or answers wrongly, is no success.
            exit(mux_client_request_stdio_fwd(sock) == -1 ? 255 : 0);
        default:
            run_control_command(sock);
    }
}

}  // namespace velk

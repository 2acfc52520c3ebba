/*
 * Filters typed bytes on their way to the server, acting on the commands that follow an escape
 * character at the start of a line. handle_escape_chars keeps the state between calls and copies
 * ordinary bytes to bin; escape_command takes the byte after an escape and picks the action. Its
 * answer, 1, 0 or -1, says whether the byte was consumed, is plain data, or ends processing with a
 * result. Text for the user is queued in berr, except where logit or the prompt is used. Actions
 * that need a normal terminal leave raw mode first. Escape state is per channel or global, but
 * last_was_cr is common to all sessions.
 */
#include "client/escape.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/clientloop.h"
#include "client/mux.h"
#include "client/readconf.h"
#include "client/session_setup.h"
#include "client/sshtty.h"
#include "protocol/channels.h"
#include "protocol/compat.h"
#include "protocol/nchan.h"
#include "protocol/packet.h"
#include "protocol/ssh1.h"
#include "protocol/ssh2.h"
#include "support/atomicio.h"
#include "support/bufaux.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/readpass.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// Help rows and the sessions each is hidden in.
constexpr unsigned SUPPRESS_PROTO1 = 1;
constexpr unsigned SUPPRESS_MUXCLIENT = 2;
constexpr unsigned SUPPRESS_MUXMASTER = 4;
constexpr unsigned SUPPRESS_SYSLOG = 8;

// One help row, left out when its flags share a bit with the mask built for the current session.
struct EscapeHelp {
    const char* cmd;
    const char* text;
    unsigned flags;
};

// The two "." rows exclude each other: the mask holds exactly one of the two mux bits, so one
// description of the same key is shown.
constexpr EscapeHelp esc_txt[] = {
    {".", "terminate session", SUPPRESS_MUXMASTER},
    {".", "terminate connection (and any multiplexed sessions)", SUPPRESS_MUXCLIENT},
    {"B", "send a BREAK to the remote system", SUPPRESS_PROTO1},
    {"C", "open a command line", SUPPRESS_MUXCLIENT},
    {"R", "request rekey", SUPPRESS_PROTO1},
    {"V/v", "decrease/increase verbosity (LogLevel)", SUPPRESS_MUXCLIENT},
    {"^Z", "suspend velk", SUPPRESS_MUXCLIENT},
    {"#", "list forwarded connections", 0},
    {"&", "background velk (when waiting for connections to terminate)", SUPPRESS_MUXCLIENT},
    {"?", "this message", 0},
};

// Formats into a fixed line and queues it in berr rather than writing it. Text beyond 1023
// characters is cut, and strlen measures what was kept, not the longer length vsnprintf may
// return.
__attribute__((format(printf, 2, 3))) void escape_message(ByteBuffer* berr, const char* fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    buffer_append(berr, line, static_cast<uint32_t>(strlen(line)));
}

int raw_quiet() {
    return options.requesttty == REQUEST_TTY_FORCE;
}

// Builds the mask of rows to hide, then prints the rest. For a protocol 2 multiplexed session
// logging to stderr the mask is 2, which leaves ".", B, R, # and ?.
void show_escape_help(ByteBuffer* berr, int escape_char, int protocol2, int mux_client, int using_stderr) {
    unsigned suppress = protocol2 ? 0 : SUPPRESS_PROTO1;
    suppress |= mux_client ? SUPPRESS_MUXCLIENT : SUPPRESS_MUXMASTER;
    if (!using_stderr) suppress |= SUPPRESS_SYSLOG;
    escape_message(berr, "%c?\r\nSupported escape sequences:\r\n", escape_char);
    for (const EscapeHelp& row : esc_txt)
        if ((row.flags & suppress) == 0)
            escape_message(berr, " %c%-3s - %s\r\n", escape_char, row.cmd, row.text);
    escape_message(berr,
                   " %c%c   - send the escape character by typing it twice\r\n"
                   "(Note that escapes are only recognized immediately after newline.)\r\n",
                   escape_char, escape_char);
}

// Writes the whole buffer at once, outside the loop's own output handling. The buffer is cleared
// whatever the write returned, so text that failed to go out is not tried again.
void write_buffer(int fd, ByteBuffer* b) {
    if (buffer_len(b) > 0) atomicio(vwrite, fd, buffer_ptr(b), buffer_len(b));
    buffer_clear(b);
}

// Typed bytes not yet sent stay queued: only what was for the user is
// written out before stopping.
void suspend_self(ByteBuffer* bout, ByteBuffer* berr) {
    // Both buffers go out before the process stops, or the notice about suspending would appear
    // only after it resumes.
    write_buffer(STDOUT_FILENO, bout);
    write_buffer(STDERR_FILENO, berr);
    leave_raw_mode(raw_quiet());
    // The process stops here, and the lines below run once it is continued. The window may have
    // been resized meanwhile, so a change is flagged unconditionally; raw mode comes back last.
    kill(getpid(), SIGTSTP);
    received_window_change_signal = 1;
    enter_raw_mode(raw_quiet());
}

// The reply to a remote forwarding asked for on the command line: the port
// the server chose is recorded; nothing here ends the client.
void escape_remote_forward_reply(int type, uint32_t, void* ctx) {
    auto* fwd = static_cast<ForwardSpec*>(ctx);
    // Only a request for port 0 lets the server choose, and only then does a success reply carry a
    // port number to read. On refusal -1 is recorded for the handle instead.
    if (fwd->listen_port == 0) {
        if (type == SSH2_MSG_REQUEST_SUCCESS) {
            fwd->allocated_port = static_cast<int>(packet_get_int());  // port that was bound
            logit("Allocated port %u for remote forward to %s:%d", static_cast<unsigned>(fwd->allocated_port),
                  fwd->connect_host, fwd->connect_port);
            channel_update_permitted_opens(fwd->handle, fwd->allocated_port);
        } else {
            channel_update_permitted_opens(fwd->handle, -1);
        }
    }
    if (type == SSH2_MSG_REQUEST_FAILURE)
        logit("Warning: remote port forwarding failed for listen port %d", fwd->listen_port);
    // The request handed fwd to this callback, which is its last user, so the strings and the
    // struct are released here on success and failure alike.
    if (fwd->listen_host != nullptr) xfree(fwd->listen_host);
    if (fwd->connect_host != nullptr) xfree(fwd->connect_host);
    xfree(fwd);
}

void command_line_help() {
    logit("Commands:");
    logit("      -L[bind_address:]port:host:hostport    Request local forward");
    logit("      -R[bind_address:]port:host:hostport    Request remote forward");
    logit("      -D[bind_address:]port                  Request dynamic forward");
    logit("      -KL[bind_address:]port                 Cancel local forward");
    logit("      -KR[bind_address:]port                 Cancel remote forward");
    logit("      -KD[bind_address:]port                 Cancel dynamic forward");
    if (options.permitlocalcommand)
        logit("      !args                                  Execute local command");
}

// Accepts "port" or "host:port". "localhost:8080" gives host localhost and port 8080; a bare
// "8080" leaves nothing after the delimiter, so the whole text is read as the port and host stays
// null.
void cancel_forwarding(char* s, char kind) {
    char* host = nullptr;
    int cancel_port = 0;
    char* cp = s;
    char* first = hpdelim(&cp);
    if (first != nullptr && cp != nullptr && *cp != '\0') {
        cancel_port = a2port(cp);
        host = cleanhostname(first);
    } else {
        cancel_port = a2port(s);
    }
    // Port 0 is rejected along with unparsable text, so a forwarding whose port the server chose
    // has to be cancelled by a real number.
    if (cancel_port <= 0) {
        logit("Bad forwarding close port");
        return;
    }
    int ok = 0;
    // The two calls report success differently: the remote one by returning 0, the local one by a
    // value above 0. Both are reduced to ok.
    if (kind == 'R')
        ok = channel_request_rforward_cancel(host, static_cast<uint16_t>(cancel_port)) == 0;
    else
        ok = channel_cancel_lport_listener(host, static_cast<uint16_t>(cancel_port), kind == 'D' ? 0 : -1,
                                           options.gatewayports) > 0;
    logit(ok ? "Canceled forwarding." : "Unkown port forwarding.");
}

// Parses the specification into a new ForwardSpec and asks for the forwarding. Ownership depends
// on the outcome: an accepted remote request passes the struct to the reply callback, otherwise it
// is freed here.
void add_forwarding(const char* s, char kind) {
    auto* fwd = static_cast<ForwardSpec*>(xcalloc(1, sizeof(ForwardSpec)));
    if (!parse_forward(fwd, s, kind == 'D', kind == 'R')) {
        logit("Bad forwarding specification.");
        xfree(fwd);
        return;
    }
    int ok = 0;
    if (kind == 'R') {
        fwd->handle =
            channel_request_remote_forwarding(fwd->listen_host, static_cast<uint16_t>(fwd->listen_port),
                                              fwd->connect_host, static_cast<uint16_t>(fwd->connect_port));
        ok = fwd->handle >= 0;
        if (ok) {
            // The request went out with want-reply: its reply takes an entry
            // of the queue, or it would answer the next request.
            client_register_global_confirm(escape_remote_forward_reply, fwd);
            // The callback now owns the struct and will free it; clearing the pointer keeps the
            // cleanup below from freeing it first.
            fwd = nullptr;
        }
    } else {
        ok = channel_setup_local_fwd_listener(fwd->listen_host, fwd->listen_port, fwd->connect_host,
                                              fwd->connect_port, options.gatewayports);
    }
    // For a remote forwarding this reports only that the request was sent. The server's refusal,
    // if it comes, is logged later by escape_remote_forward_reply.
    logit(ok ? "Forwarding port." : "Port forwarding failed.");
    if (fwd != nullptr) {
        if (fwd->listen_host != nullptr) xfree(fwd->listen_host);
        if (fwd->connect_host != nullptr) xfree(fwd->connect_host);
        xfree(fwd);
    }
}

// Parses one typed line. The leading dash is optional and blanks may follow the letter, so "-L
// 8080:web:80" and "L8080:web:80" both reach add_forwarding with "8080:web:80", while "-KL8080"
// reaches cancel_forwarding with "8080".
void run_command_line(char* cmd) {
    char* s = cmd;
    while (*s == ' ' || *s == '\t') s++;
    if (*s == '-') s++;
    if (*s == '\0') return;
    if (*s == 'h' || *s == 'H' || *s == '?') {
        command_line_help();
        return;
    }
    // With local commands not permitted, "!" falls through to the letter check and is answered as
    // an invalid command.
    if (*s == '!' && options.permitlocalcommand) {
        velk_local_cmd(s + 1);
        return;
    }
    int cancel = 0;
    if (*s == 'K') {
        cancel = 1;
        s++;
    }
    char kind = *s;
    if (kind != 'L' && kind != 'R' && kind != 'D') {
        logit("Invalid command.");
        return;
    }
    if (cancel && !compat20) {
        logit("Not supported for VELK protocol version 1.");
        return;
    }
    s++;
    while (*s == ' ' || *s == '\t') s++;
    if (cancel)
        cancel_forwarding(s, kind);
    else
        add_forwarding(s, kind);
}

void escape_command_line() {
    leave_raw_mode(raw_quiet());
    struct sigaction quiet = {}, saved = {};
    quiet.sa_handler = SIG_IGN;
    // Out of raw mode the terminal turns Ctrl-C into SIGINT again. Ignoring it keeps an interrupt
    // at the prompt from acting on the client, and the saved disposition is put back before raw
    // mode returns.
    sigaction(SIGINT, &quiet, &saved);
    char* cmd = read_passphrase("\r\nvelk> ", RP_ECHO);
    // No line read means no command; the signal and terminal state are restored on either path.
    if (cmd != nullptr) {
        run_command_line(cmd);
        xfree(cmd);
    }
    sigaction(SIGINT, &saved, nullptr);
    enter_raw_mode(raw_quiet());
}

void change_log_level(ByteBuffer* berr, int escape_char, int ch) {
    // The level changes only while the log goes to stderr; otherwise the user just gets a notice
    // and options.loglevel keeps its value.
    if (!log_is_on_stderr()) {
        escape_message(berr, "%c%c [Logging to syslog]\r\n", escape_char, ch);
        return;
    }
    // Each key moves the level one step and stops at the ends of the range. At an end the level is
    // applied and reported again unchanged.
    if (ch == 'V' && options.loglevel > SYSLOG_LEVEL_QUIET)
        options.loglevel = static_cast<LogLevel>(options.loglevel - 1);
    if (ch == 'v' && options.loglevel < SYSLOG_LEVEL_DEBUG3)
        options.loglevel = static_cast<LogLevel>(options.loglevel + 1);
    log_change_level(options.loglevel);
    escape_message(berr, "%c%c [LogLevel %s]\r\n", escape_char, ch, log_level_name(options.loglevel));
}

// ~& : the parent exits, the child serves the remaining connections.
int background_self(ByteBuffer* bin, ByteBuffer* berr, int escape_char, int* result) {
    leave_raw_mode(raw_quiet());
    channel_stop_listening();
    escape_message(berr, "%c& [backgrounded]\n", escape_char);
    pid_t pid = fork();
    // Failure is tested first because -1 would also pass the nonzero test below and end the client
    // with no child to take over.
    if (pid == -1) {
        error("fork: %.100s", strerror(errno));
        return 1;
    }
    if (pid != 0) exit(0);
    // In protocol 2 the end-of-transmission byte is queued behind input already in bin, and
    // filtering stops, dropping whatever followed the command in this read.
    if (compat20) {
        buffer_put_char(bin, 4);
        *result = -1;
        return -1;
    }
    // stdin_eof makes this happen once: with local input already ended, neither message is sent
    // again.
    if (!stdin_eof) {
        packet_start(SSH_CMSG_STDIN_DATA);
        packet_put_string("\004", 1);  // end of transmission
        packet_send();
        stdin_eof = 1;
        // EOF goes out at once only when nothing is queued, since it would otherwise tell the
        // server that input had ended while typed bytes were still waiting in bin.
        if (buffer_len(bin) == 0) {
            packet_start(SSH_CMSG_EOF);
            packet_send();
        }
    }
    return 1;
}

// Does nothing in protocol 1 or without a channel. The request is sent without want-reply, so no
// reply handling is registered for it.
void send_break(ChannelRecord* c, ByteBuffer* berr, int escape_char) {
    if (!compat20 || c == nullptr) return;
    escape_message(berr, "%cB\r\n", escape_char);
    channel_request_start(c->self, "break", 0);
    packet_put_int(1000);  // break length in milliseconds
    packet_send();
}

// Only raises a flag; no key exchange starts inside the filter. A server known not to cope with
// re-keying leaves the flag untouched.
void request_rekey() {
    if (!compat20) return;
    if (datafellows & VELK_BUG_NO_REKEY)
        logit("Server does not support re-keying");
    else
        need_rekeying = 1;
}

// Ends the session the escape was typed in: -1 stops reading with *result.
int terminate(ChannelRecord* c, ByteBuffer* berr, int escape_char, int* result) {
    escape_message(berr, "%c.\r\n", escape_char);
    // A channel with a control descriptor belongs to a multiplexed client, so only that channel is
    // shut down in both directions and the result is 0. The master and its other sessions keep
    // running.
    if (c != nullptr && c->ctl_fd != -1) {
        chan_read_failed(c);
        chan_write_failed(c);
        mux_master_session_cleanup_cb(c->self, nullptr);
        *result = 0;
        return -1;
    }
    // Without a control descriptor the escape ends the whole client through the loop's quit flag,
    // and the result is -1.
    quit_pending = 1;
    *result = -1;
    return -1;
}

// The command byte after an escape character: 1 when it was handled and the
// next byte follows, -1 when processing stops with *result, 0 when the byte
// is not a command.
int escape_command(ChannelRecord* c, int ch, int escape_char, ByteBuffer* bin, ByteBuffer* bout,
                   ByteBuffer* berr, int* result) {
    bool mux_session = c != nullptr && c->ctl_fd != -1;
    // These commands act on the process, its terminal or its log, which a multiplexed session
    // shares with others. 'Z' - 64 is 26, the code Ctrl-Z sends.
    bool whole_client = ch == 'Z' - 64 || ch == '&' || ch == 'C' || ch == 'V' || ch == 'v';
    if (mux_session && whole_client) {
        if (ch == 'Z' - 64)
            escape_message(berr, "%c%s escape not available to multiplexed sessions\r\n", escape_char, "^Z");
        else
            escape_message(berr, "%c%c escape not available to multiplexed sessions\r\n", escape_char, ch);
        // The refused command still counts as handled, so neither the escape character nor the
        // command byte reaches the server.
        return 1;
    }
    switch (ch) {
        case '.':
            return terminate(c, berr, escape_char, result);
        case 'Z' - 64:
            escape_message(berr, "%c^Z [suspend velk]\r\n", escape_char);
            suspend_self(bout, berr);
            return 1;
        case '&':
            return background_self(bin, berr, escape_char, result);
        case '?':
            show_escape_help(berr, escape_char, compat20, mux_session, log_is_on_stderr());
            return 1;
        case '#': {
            escape_message(berr, "%c#\r\n", escape_char);
            // The returned text is allocated for the caller; it is copied into berr and then
            // freed.
            char* s = channel_open_message();
            buffer_append(berr, s, static_cast<uint32_t>(strlen(s)));
            xfree(s);
            return 1;
        }
        case 'B':
            send_break(c, berr, escape_char);
            return 1;
        case 'C':
            escape_command_line();
            return 1;
        case 'R':
            request_rekey();
            return 1;
        case 'V':
        case 'v':
            change_log_level(berr, escape_char, ch);
            return 1;
        default:
            return 0;
    }
}

}  // namespace

// Makes the per-channel filter state; client_filter_cleanup releases it with the channel's filter.
EscapeFilterContext* client_new_escape_filter_ctx(int escape_char) {
    auto* ctx = static_cast<EscapeFilterContext*>(xcalloc(1, sizeof(EscapeFilterContext)));
    ctx->escape_pending = 0;
    ctx->escape_char = escape_char;
    return ctx;
}

void client_filter_cleanup(int, void* ctx) {
    xfree(ctx);
}

// Adapts the filter to a channel's own buffers. Messages go to c->extended, so unless that buffer
// is set up for writing the call returns 0 and queues nothing.
int client_simple_escape_filter(ChannelRecord* c, char* buf, int len) {
    if (c->extended_usage != CHANNEL_EXT_WRITE) return 0;
    return handle_escape_chars(c, &c->input, &c->output, &c->extended, buf, len);
}

// Returns how many bytes were added to bin, or the result of a command that stopped processing.
// The count can exceed len: if the previous call ended on a pending escape and this one brings
// just "x", both bytes are queued and 2 is returned.
int handle_escape_chars(ChannelRecord* c, ByteBuffer* bin, ByteBuffer* bout, ByteBuffer* berr,
                        const char* buf, int len) {
    int* pending;
    int escape_char;
    // A channel uses the state in its own filter context; without a channel the main session's
    // globals serve. The pointer lets an escape split across two reads be completed by the next
    // call.
    if (c != nullptr) {
        auto* ctx = static_cast<EscapeFilterContext*>(c->filter_ctx);
        if (ctx == nullptr) return 0;
        pending = &ctx->escape_pending;
        escape_char = ctx->escape_char;
    } else {
        pending = &escape_pending1;
        escape_char = escape_char1;
    }
    if (len <= 0) return 0;
    int bytes = 0;
    for (int i = 0; i < len; i++) {
        // The cast keeps ch within 0 to 255, so it never equals -2, the value for no escape
        // character. As a signed char, byte 0xFE would be -2 and match.
        int ch = static_cast<unsigned char>(buf[i]);
        if (*pending) {
            *pending = 0;
            int result = 0;
            int handled = escape_command(c, ch, escape_char, bin, bout, berr, &result);
            if (handled == -1) return result;
            // last_was_cr is left as it was, still true from before the escape, so another escape
            // may follow directly: "~#~?" after a newline runs both commands.
            if (handled == 1) continue;
            // Not a command: a doubled escape sends one, anything else sends both.
            if (ch != escape_char) {
                // After a newline "~x" sends both characters, while "~~" skips this and sends a
                // single "~" below.
                buffer_put_char(bin, escape_char);
                bytes++;
            }
        } else if (last_was_cr && ch == escape_char) {
            *pending = 1;
            // The escape character is held back uncounted until the next byte shows whether it
            // starts a command.
            continue;
        }
        // Updated only for bytes passed on, so an escape character in mid-line is ordinary data.
        // Either CR or LF counts as a line end.
        last_was_cr = (ch == '\r' || ch == '\n');
        buffer_put_char(bin, ch);
        bytes++;
    }
    return bytes;
}

}  // namespace velk

/*
 * Keeps a growable table of login sessions and takes each from the client's requests to its exit
 * report and release. In protocol 2 a request is matched to a session by channel and to a handler
 * by name; in protocol 1 one loop reads packets for a single session until a shell or command has
 * run. A protocol 2 session with a program ends in two steps: the child's exit sends the status
 * and clears the pid, then the channel's cleanup callback, finding no child, frees the slot. The
 * table, its free list and the agent socket path are process-wide state.
 */
#include "server/session/session.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "protocol/channels.h"
#include "protocol/compat.h"
#include "protocol/nchan.h"
#include "protocol/packet.h"
#include "protocol/ssh1.h"
#include "protocol/ttymodes.h"
#include "server/auth/auth.h"
#include "server/auth/auth_krb5.h"
#include "server/auth/auth_pam.h"
#include "server/auth/gss_serv.h"
#include "server/base/monitor_wrap.h"
#include "server/base/servconf.h"
#include "server/session/loginrec.h"
#include "server/session/serverloop.h"
#include "server/session/session_env.h"
#include "server/session/session_exec.h"
#include "server/session/sshpty.h"
#include "support/config.h"
#include "support/log.h"
#include "support/match.h"
#include "support/misc.h"
#include "support/port.h"
#include "support/uidswap.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// 2 MiB (2 * 1024 * 1024), the window session_set_fds gives a channel once its program's
// descriptors are attached.
constexpr uint32_t CHAN_SES_WINDOW_DEFAULT = 2097152;
constexpr int AGENT_LISTEN_BACKLOG = 128;
// "env" refuses once the session holds more than this many variables.
constexpr uint32_t SESSION_ENV_REFUSE_ABOVE = 128;
// Room for the longest display text: a host name of at most 255 characters, a colon, two numbers
// of up to 10 digits and a dot make 277.
constexpr size_t X11_DISPLAY_TEXT_MAX = 512;
constexpr size_t HOSTNAME_MAX = 256;

// ---- The pool ----
ServerSession* sessions = nullptr;
// Slots in the table, used or free. It only grows, one slot at a time, until session_table_reset
// drops the table.
int sessions_nalloc = 0;
// Head of the list of free slots, chained through next_unused; -1 means none is free and
// session_new has to grow the table.
int sessions_first_unused = -1;

// Set by the first do_cleanup that gets past the is_child test, so later calls do nothing until
// session_table_reset clears it.
int do_cleanup_ran = 0;
// Protocol 2 only: set at the first permitted agent request and left set even if creating the
// socket failed, so a second request is refused.
int agent_forwarding_requested = 0;
// Protocol 1: compression was started after a request.
int velk1_compression_started = 0;
// Result buffer of session_tty_list; the next call overwrites it, so callers use the text at once.
char tty_list_buf[1024];

// ---- exit-signal names ----

struct SignalName {
    // Signal number on this system, compared with the low seven bits of a wait status.
    int sig;
    // Name sent to the client, without the "SIG" prefix; null ends the table.
    const char* name;
};

// By the platform's own constants: the numbers differ between systems.
constexpr SignalName signal_names[] = {
    {SIGHUP, "HUP"},   {SIGINT, "INT"},   {SIGQUIT, "QUIT"}, {SIGILL, "ILL"},   {SIGABRT, "ABRT"},
    {SIGFPE, "FPE"},   {SIGKILL, "KILL"}, {SIGSEGV, "SEGV"}, {SIGPIPE, "PIPE"}, {SIGALRM, "ALRM"},
    {SIGTERM, "TERM"}, {SIGUSR1, "USR1"}, {SIGUSR2, "USR2"}, {-1, nullptr},
};

// ---- Helpers of the requests ----

void free_wiped(char** p) {
    // Null stands for "not set" throughout the session fields, so freeing twice is harmless and
    // the pointer has to be cleared afterwards.
    if (*p == nullptr) return;
    // explicit_bzero is used because a plain memset just before a free may be optimised away,
    // leaving the cookie in the heap.
    explicit_bzero(*p, strlen(*p));
    xfree(*p);
    *p = nullptr;
}

void free_string(char** p) {
    if (*p == nullptr) return;
    xfree(*p);
    *p = nullptr;
}

// Clears both X11 texts together. The request handlers take either one being set as "already
// active", so a refused request must come through here before the client can try again.
void forget_x11_auth(ServerSession* s) {
    free_string(&s->x11_auth_proto);
    free_wiped(&s->x11_auth_data);
}

// The last step of an X11 request of either protocol: both texts later reach
// xauth's command input and the rc script, so they are checked first.
int setup_x11_with_checked_auth(ServerSession* s) {
    // Stays 0 when the check fails, so session_setup_x11fwd, which opens the listeners, runs only
    // with texts that passed.
    int success = 0;
    if (!x11_auth_data_valid(s->x11_auth_proto, s->x11_auth_data))
        error("session_x11_req: session %d: invalid x11 authentication data", s->self);
    else
        success = session_setup_x11fwd(s);
    if (!success) forget_x11_auth(s);
    return success;
}

// Undoes a failed setup. With auth_sock_name null again, remove_agent_socket has nothing to do and
// create_agent_socket no longer reports a second request. Pass -1 when no descriptor is open.
void agent_socket_failed(int sock) {
    free_string(&auth_sock_name);
    if (auth_sock_dir != nullptr) {
        rmdir(auth_sock_dir);
        free_string(&auth_sock_dir);
    }
    if (sock != -1) close(sock);
}

// Makes the private directory and binds the socket as the user; the socket,
// or -1 with the user's identity given back.
int bind_agent_socket(struct passwd* pw) {
    // The directory and the socket must belong to the user, whose programs connect to it. From
    // here on each way out has to call restore_uid, or the server would go on with the user's
    // rights.
    temporarily_use_uid(pw);
    // A writable copy is needed because the template's X characters are replaced in place by the
    // name really created.
    auth_sock_dir = xstrdup("/tmp/velk-XXXXXXXXXX");
    if (velk_mkdtemp(auth_sock_dir) == nullptr) {
        packet_send_debug("Agent forwarding disabled: mkdtemp() failed: %.100s", strerror(errno));
        restore_uid();
        // No directory exists here, so the name is dropped at once; otherwise agent_socket_failed
        // would call rmdir on it.
        free_string(&auth_sock_dir);
        return -1;
    }
    // The pid completes the name. The directory part has 20 characters and "/agent." has 7, so
    // with a 10-digit pid the path has 37 and fits into sun_path.
    xasprintf(&auth_sock_name, "%s/agent.%ld", auth_sock_dir, static_cast<long>(getpid()));
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock < 0) {
        error("socket: %.100s", strerror(errno));
        restore_uid();
        return -1;
    }
    struct sockaddr_un sunaddr;
    memset(&sunaddr, 0, sizeof(sunaddr));
    sunaddr.sun_family = AF_UNIX;
    snprintf(sunaddr.sun_path, sizeof(sunaddr.sun_path), "%s", auth_sock_name);
    if (bind(sock, reinterpret_cast<struct sockaddr*>(&sunaddr), sizeof(sunaddr)) < 0) {
        error("bind: %.100s", strerror(errno));
        restore_uid();
        close(sock);
        return -1;
    }
    // Only the creation of the paths needs the user's identity; listen and the channel setup
    // follow with the server's own.
    restore_uid();
    return sock;
}

// ---- Request handlers ----

int handle_shell_req(ServerSession* s) {
    packet_check_eom();
    return do_exec(s, nullptr) == 0;
}

// do_exec returns 0 when the program was started, which becomes 1 here. The command text belongs
// to this handler and is freed after do_exec returns, whether it succeeded or not.
int handle_exec_req(ServerSession* s) {
    char* command = packet_get_cstring(nullptr);  // command
    packet_check_eom();
    int success = do_exec(s, command) == 0;
    xfree(command);
    return success;
}

int session_x11_req(ServerSession* s) {
    // Checked before the packet is read: storing new texts over the old ones would leak them and
    // change the cookie of a display already in use.
    if (s->x11_auth_proto != nullptr || s->x11_auth_data != nullptr) {
        error("session_x11_req: session %d: x11 forwarding already active", s->self);
        return 0;
    }
    s->x11_single_connection = static_cast<int>(packet_get_char());  // single connection
    s->x11_auth_proto = packet_get_cstring(nullptr);                 // x11 authentication protocol
    s->x11_auth_data = packet_get_cstring(nullptr);                  // x11 authentication cookie
    s->screen = packet_get_int();                                    // x11 screen number
    packet_check_eom();
    return setup_x11_with_checked_auth(s);
}

int session_auth_agent_req(ServerSession* s) {
    packet_check_eom();
    if (no_agent_forwarding_flag || !options.allow_agent_forwarding) {
        debug("session_auth_agent_req: no_agent_forwarding_flag");
        return 0;
    }
    if (agent_forwarding_requested) return 0;
    // Set before the attempt, so the outcome of create_agent_socket does not matter for later
    // requests.
    agent_forwarding_requested = 1;
    return create_agent_socket(s->account);
}

// Picks what the subsystem runs; the command line to start.
const char* choose_subsystem(ServerSession* s, uint32_t i) {
    const char* prog = options.subsystem_commands[i];
    const char* cmd = options.subsystem_args[i];
    if (strcmp(prog, "internal-plimo") == 0) {
        s->subsystem_kind = SUBSYS_KIND_INTERNAL;
        debug("subsystem: %s", prog);
        return cmd;
    }
    struct stat st;
    // The stat only serves the log. A missing program is still handed to do_exec as an external
    // command.
    if (stat(prog, &st) < 0) debug("subsystem: cannot stat %s: %s", prog, strerror(errno));
    s->subsystem_kind = SUBSYS_KIND_EXTERNAL;
    debug("subsystem: exec() %s", cmd);
    return cmd;
}

int handle_subsystem_req(ServerSession* s) {
    char* subsys = packet_get_cstring(nullptr);  // subsystem name
    packet_check_eom();
    logit("subsystem request for %.100s by user %s", subsys, s->account->pw_name);
    int success = 0;
    for (uint32_t i = 0; i < options.num_subsystems; i++) {
        // Names must match exactly, and the first match decides: the break below keeps a later
        // entry of the same name from being tried.
        if (strcmp(subsys, options.subsystem_names[i]) != 0) continue;
        success = do_exec(s, choose_subsystem(s, i)) == 0;
        break;
    }
    if (!success) logit("subsystem request for %.100s failed, subsystem not found", subsys);
    xfree(subsys);
    return success;
}

int handle_env_req(ServerSession* s) {
    char* name = packet_get_cstring(nullptr);  // variable name
    char* val = packet_get_cstring(nullptr);   // variable value
    packet_check_eom();
    // The count is tested before adding: with 128 variables stored one more is still accepted, and
    // with 129 the request is refused.
    if (s->env_count > SESSION_ENV_REFUSE_ABOVE) {
        debug2("Ignoring env request %s: too many env vars", name);
    } else {
        for (uint32_t i = 0; i < options.num_accept_env; i++) {
            // One matching pattern of accept_env is enough. Without any pattern configured, the
            // loop ends at once and the variable is refused.
            if (!match_pattern(name, options.accept_env[i])) continue;
            debug2("Setting env %d: %s=%s", s->env_count, name, val);
            s->env = static_cast<SessionEnv*>(xrealloc(s->env, s->env_count + 1, sizeof(SessionEnv)));
            // Ownership of both strings passes to the session here, which is why this path returns
            // without freeing them; session_close does that later. The refusing paths fall through
            // to the two xfree calls.
            s->env[s->env_count].name = name;
            s->env[s->env_count].val = val;
            s->env_count++;
            return 1;
        }
        debug2("Ignoring env request %s: disallowed name", name);
    }
    xfree(name);
    xfree(val);
    return 0;
}

int handle_window_change_req(ServerSession* s) {
    // The new size is kept in the session as well as applied to the terminal. Columns come before
    // rows on the wire, while pty_change_window_size takes rows first.
    s->cols = packet_get_int();     // terminal width, columns
    s->rows = packet_get_int();     // terminal height, rows
    s->xpixels = packet_get_int();  // terminal width, pixels
    s->ypixels = packet_get_int();  // terminal height, pixels
    packet_check_eom();
    pty_change_window_size(s->ptyfd, s->rows, s->cols, s->xpixels, s->ypixels);
    return 1;
}

int handle_break_req(ServerSession* s) {
    // The length is read only to step past it so that the end-of-message check holds. tcsendbreak
    // gets 0, which asks for the system's default duration.
    packet_get_int();  // break length, milliseconds
    packet_check_eom();
    // ptymaster is -1 before a terminal is attached to a program and again after
    // session_pty_cleanup2, so a break without a live terminal is refused.
    if (s->ptymaster == -1 || tcsendbreak(s->ptymaster, 0) < 0) return 0;
    return 1;
}

// One row of the request table. session_input_channel_req compares the name, tests larval_only
// against the channel's type and then calls the handler, whose result is 1 for success and 0 for
// refusal.
struct SessionRequest {
    const char* name;
    bool larval_only;
    int (*handler)(ServerSession* s);
};

// Requests that prepare or start the program come first; they are taken
// only while the channel is still larval.
constexpr SessionRequest session_requests[] = {
    {"shell", true, handle_shell_req},
    {"exec", true, handle_exec_req},
    {"pty-req", true, session_pty_req},
    {"x11-req", true, session_x11_req},
    {"auth-agent-req" VELK_AT, true, session_auth_agent_req},
    {"subsystem", true, handle_subsystem_req},
    {"env", true, handle_env_req},
    {"window-change", false, handle_window_change_req},
    {"break", false, handle_break_req},
    {nullptr, false, nullptr},
};

// The short name of a tty for the process title.
const char* tty_short_name(const char* tty) {
    // "/dev/pts/3" becomes "pts/3", keeping the subdirectory. A path outside /dev/ is cut to its
    // last component, and a name without a slash is returned whole.
    if (strncmp(tty, "/dev/", 5) == 0) return tty + 5;
    const char* slash = strrchr(tty, '/');
    return slash != nullptr ? slash + 1 : tty;
}

void append_bounded(char* buf, size_t size, const char* text) {
    // The buffer must already hold a terminated string. As its length is below size, size - len is
    // at least 1, and snprintf cuts the text to what fits.
    size_t len = strlen(buf);
    snprintf(buf + len, size - len, "%s", text);
}

// Common end of the failed lookups: the table goes to the debug log and the caller gets null,
// which it has to test for.
ServerSession* lookup_failed() {
    log_session_table();
    return nullptr;
}

}  // namespace

// ---- The pool ----

ServerSession* session_new() {
    // Growing may move the whole table, so a ServerSession pointer taken before this call must not
    // be used after it; keep the index or look the session up again.
    if (sessions_first_unused == -1) {
        if (sessions_nalloc >= options.max_sessions) return nullptr;
        debug2("%s: allocate (allocated %d max %d)", "session_new", sessions_nalloc, options.max_sessions);
        sessions = static_cast<ServerSession*>(
            xrealloc(sessions, static_cast<size_t>(sessions_nalloc) + 1, sizeof(ServerSession)));
        sessions_nalloc++;
        // Puts the new slot on the free list so that it is taken like a recycled one. From an
        // empty table: the count becomes 1, the list head becomes 0, and after the slot is taken
        // below the head is -1 again.
        session_unused(sessions_nalloc - 1);
    }
    if (sessions_first_unused < 0 || sessions_first_unused >= sessions_nalloc)
        fatal("%s: insane first_unused %d max %d nalloc %d", "session_new", sessions_first_unused,
              options.max_sessions, sessions_nalloc);
    ServerSession* s = &sessions[sessions_first_unused];
    if (s->used) fatal("%s: session %d already used", "session_new", sessions_first_unused);
    // Unlinks the slot. The most recently released slot is the first to be reused.
    sessions_first_unused = s->next_unused;
    s->used = 1;
    s->next_unused = -1;
    debug("session_new: session %d", s->self);
    return s;
}

// Resets a slot and puts it at the head of the free list. It frees nothing: the memset drops the
// pointers, so session_close must have released the strings and descriptors first.
void session_unused(int id) {
    debug3("%s: session id %d unused", "session_unused", id);
    if (id < 0 || id >= options.max_sessions || id >= sessions_nalloc)
        fatal("%s: insane session id %d (max %d nalloc %d)", "session_unused", id, options.max_sessions,
              sessions_nalloc);
    ServerSession* s = &sessions[id];
    memset(s, 0, sizeof(*s));
    s->self = id;
    s->used = 0;
    // Descriptors and channel numbers start at 0, so the zeros left by memset would look valid; -1
    // marks them as absent.
    s->channel = -1;
    s->ptyfd = -1;
    s->ttyfd = -1;
    s->ptymaster = -1;
    s->x11_channels = nullptr;
    s->next_unused = sessions_first_unused;
    sessions_first_unused = id;
}

int session_open(AuthContext* authctxt, int chanid) {
    ServerSession* s = session_new();
    debug("session_open: channel %d", chanid);
    // A full table is an ordinary refusal that returns 0, whereas a missing or invalid user ends
    // the process below.
    if (s == nullptr) {
        error("no more sessions");
        return 0;
    }
    s->auth_context = authctxt;
    s->account = authctxt != nullptr ? authctxt->pw : nullptr;
    // A null authctxt also gives a null account, so the test stops before authctxt->valid is read.
    if (s->account == nullptr || !authctxt->valid) fatal("no user for session %d", s->self);
    debug("session_open: session %d: link with channel %d", s->self, chanid);
    s->channel = chanid;
    return 1;
}

void session_table_reset() {
    // Sessions still in use are closed while the table exists, because session_close updates the
    // process title from it and links the slot into the free list. Only then is the memory
    // released and the list head reset.
    for (int i = 0; i < sessions_nalloc; i++)
        if (sessions[i].used) session_close(&sessions[i]);
    if (sessions != nullptr) xfree(sessions);
    sessions = nullptr;
    sessions_nalloc = 0;
    sessions_first_unused = -1;
    do_cleanup_ran = 0;
    agent_forwarding_requested = 0;
}

// ---- Lookups ----

ServerSession* session_by_channel(int id) {
    for (int i = 0; i < sessions_nalloc; i++) {
        ServerSession* s = &sessions[i];
        // The used test comes first because a free slot keeps its place in the array.
        if (s->used && s->channel == id) {
            debug("session_by_channel: session %d channel %d", i, id);
            return s;
        }
    }
    debug("session_by_channel: unknown channel %d", id);
    return lookup_failed();
}

ServerSession* session_by_x11_channel(int id) {
    for (int i = 0; i < sessions_nalloc; i++) {
        ServerSession* s = &sessions[i];
        if (!s->used || s->x11_channels == nullptr) continue;
        // The channel list ends at -1. session_close_by_channel overwrites entries with -1 as it
        // detaches them, so a list it has worked through reads as empty.
        for (int j = 0; s->x11_channels[j] != -1; j++) {
            if (s->x11_channels[j] == id) {
                debug("session_by_x11_channel: session %d channel %d", s->self, id);
                return s;
            }
        }
    }
    debug("session_by_x11_channel: unknown channel %d", id);
    return lookup_failed();
}

ServerSession* session_by_pid(pid_t pid) {
    debug("session_by_pid: pid %ld", static_cast<long>(pid));
    for (int i = 0; i < sessions_nalloc; i++) {
        ServerSession* s = &sessions[i];
        // A pid of 0 marks a session without a running program, so callers must pass a real
        // child's pid.
        if (s->used && s->pid == pid) return s;
    }
    error("session_by_pid: unknown pid %ld", static_cast<long>(pid));
    return lookup_failed();
}

ServerSession* session_by_tty(const char* tty) {
    for (int i = 0; i < sessions_nalloc; i++) {
        ServerSession* s = &sessions[i];
        // The ttyfd test matters because s->tty keeps its text after the terminal is released,
        // when another login may already have that name.
        if (s->used && s->ttyfd != -1 && strcmp(s->tty, tty) == 0) {
            debug("session_by_tty: session %d tty %s", i, tty);
            return s;
        }
    }
    debug("session_by_tty: unknown tty %.100s", tty);
    return lookup_failed();
}

void log_session_table() {
    for (int i = 0; i < sessions_nalloc; i++) {
        const ServerSession* s = &sessions[i];
        debug("dump: used %d next_unused %d session %d %p channel %d pid %ld", s->used, s->next_unused,
              s->self, static_cast<const void*>(s), s->channel, static_cast<long>(s->pid));
    }
}

// ---- The program and its channel ----

void session_set_fds(ServerSession* s, int fdin, int fdout, int fderr, int ignore_fderr, int is_tty) {
    if (!compat20) fatal("session_set_fds: called for proto != 2.0");
    if (s->channel == -1) fatal("no channel for session %d", s->self);
    // Output comes before input here: the channel reads what the program writes to fdout, and what
    // the client sends is written to fdin.
    channel_set_fds(s->channel, fdout, fdin, fderr, ignore_fderr ? CHANNEL_EXT_IGNORE : CHANNEL_EXT_READ, 1,
                    is_tty, CHAN_SES_WINDOW_DEFAULT);
}

// Signals outside the table, such as those only one platform has, get the fallback text rather
// than null, so the result can be put into a packet directly.
const char* exit_signal_name(int sig) {
    for (const SignalName* n = signal_names; n->name != nullptr; n++)
        if (n->sig == sig) return n->name;
    return "SIG" VELK_AT;
}

void session_exit_message(ServerSession* s, int status) {
    ChannelRecord* c = channel_lookup(s->channel);
    if (c == nullptr) fatal("session_exit_message: session %d: no channel %d", s->self, s->channel);
    debug("session_exit_message: session %d channel %d pid %ld", s->self, s->channel,
          static_cast<long>(s->pid));
    // Splits a raw wait status by its bytes. 0x0300 has a zero low byte and reports exit status 3;
    // 0x008b has a zero high byte and reports signal 11 (0x0b) with the core flag 0x80 set. With
    // both bytes nonzero, as in 0x137f for a stopped child, the connection is ended.
    if ((status & 0xff) == 0) {
        channel_request_start(s->channel, "exit-status", 0);
        packet_put_int(static_cast<uint32_t>((status >> 8) & 0xff));  // exit status
        packet_send();
    } else if (((status >> 8) & 0xff) == 0) {
        channel_request_start(s->channel, "exit-signal", 0);
        packet_put_cstring(exit_signal_name(status & 0x7f));  // signal name
        packet_put_char((status & 0x80) != 0);                // core dumped
        packet_put_cstring("");                               // error message
        packet_put_cstring("");                               // language tag
        packet_send();
    } else {
        packet_disconnect("wait returned status %04x.", status);
    }
    // The channel goes once its output drained; the program writes no more.
    debug("session_exit_message: release channel %d", s->channel);
    channel_register_cleanup(c->self, session_close_by_channel, 1);
    if (c->ostate != CHAN_OUTPUT_CLOSED) chan_write_failed(c);
}

// ---- Release and close ----

void session_close_unused_pty(ServerSession* s) {
    // Until a program starts on it, both ends belong to the session alone; a
    // client that asks for ptys on sessions it then closes would otherwise
    // keep every one of them open.
    if (s->ttyfd == -1 || s->ptymaster != -1 || s->pid != 0) return;
    // ttyfd keeps its old value here, and session_pty_cleanup2 sets it to -1 once the rest is
    // released.
    close(s->ttyfd);
    if (s->ptyfd != -1) close(s->ptyfd);
    s->ptyfd = -1;
}

void session_pty_cleanup2(ServerSession* s) {
    if (s == nullptr) {
        error("session_pty_cleanup: no session");
        return;
    }
    // ttyfd doubles as the "has a terminal" mark, so a second call does nothing.
    if (s->ttyfd == -1) return;
    debug("session_pty_cleanup: session %d release %s", s->self, s->tty);
    // The logout is recorded only if a program ran, and under its pid. Callers must therefore
    // clear s->pid after this cleanup, not before.
    if (s->pid != 0) record_logout(s->pid, s->tty, s->account != nullptr ? s->account->pw_name : "");
    // Released while the pair is still open: once closed, its number may
    // already be another login's terminal, which the release would take.
    if (getuid() == 0) pty_release(s->tty);
    session_close_unused_pty(s);
    if (s->ptymaster != -1 && close(s->ptymaster) < 0)
        error("close(s->ptymaster/%d): %s", s->ptymaster, strerror(errno));
    // The number may be reused by the next descriptor opened: "break" must not reach it.
    s->ptymaster = -1;
    s->ttyfd = -1;
}

void session_pty_cleanup(ServerSession* s) {
    // Under privilege separation the monitor holds the pty and releases it.
    if (use_privsep)
        mm_session_pty_cleanup2(s);
    else
        session_pty_cleanup2(s);
}

// Releases what the session owns and returns its slot. Of the X11 channels only the list is freed,
// so session_close_by_channel detaches the channels before calling this.
void session_close(ServerSession* s) {
    debug("session_close: session %d pid %ld", s->self, static_cast<long>(s->pid));
    if (s->ttyfd != -1) session_pty_cleanup(s);
    free_string(&s->term);
    free_string(&s->display);
    if (s->x11_channels != nullptr) xfree(s->x11_channels);
    s->x11_channels = nullptr;
    free_string(&s->x11_auth_display);
    forget_x11_auth(s);
    for (uint32_t i = 0; i < s->env_count; i++) {
        xfree(s->env[i].name);
        xfree(s->env[i].val);
    }
    if (s->env != nullptr) xfree(s->env);
    s->env = nullptr;
    s->env_count = 0;
    // Needs the account, so it runs before the slot is wiped. The terminal was given up at the
    // top, so it should no longer show in the title.
    session_proctitle(s);
    session_unused(s->self);
}

void session_close_by_pid(pid_t pid, int status) {
    ServerSession* s = session_by_pid(pid);
    if (s == nullptr) {
        debug("session_close_by_pid: no session for pid %ld", static_cast<long>(pid));
        return;
    }
    // The exit message comes first and the pid is cleared last, since both the message's log line
    // and the logout record use it. The slot stays in use until the channel's cleanup callback
    // calls session_close_by_channel.
    if (s->channel != -1) session_exit_message(s, status);
    if (s->ttyfd != -1) session_pty_cleanup(s);
    s->pid = 0;
}

void session_close_by_channel(int id, void* arg) {
    (void)arg;
    ServerSession* s = session_by_channel(id);
    if (s == nullptr) {
        debug("session_close_by_channel: no session for id %d", id);
        return;
    }
    debug("session_close_by_channel: channel %d child %ld", id, static_cast<long>(s->pid));
    // A client may close the channel while the program still runs. Only the terminal is released
    // then; session_close_by_pid later sends the status and registers this callback again.
    if (s->pid != 0) {
        debug("session_close_by_channel: channel %d: has child", id);
        // The slot and the channel stay until the exit message is sent.
        if (s->ttyfd != -1) session_pty_cleanup(s);
        return;
    }
    // The channel's own callback is removed first, so tearing down the session cannot lead back
    // here.
    channel_cancel_cleanup(s->channel);
    if (s->x11_channels != nullptr) {
        for (int i = 0; s->x11_channels[i] != -1; i++) {
            session_close_x11(s->x11_channels[i]);
            s->x11_channels[i] = -1;
        }
    }
    s->channel = -1;
    session_close(s);
}

void session_close_x11(int id) {
    ChannelRecord* c = channel_by_id(id);
    if (c == nullptr) {
        debug("session_close_x11: x11 channel %d missing", id);
        return;
    }
    debug("session_close_x11: detach x11 channel %d", id);
    // Without this, closing the channel would run session_close_single_x11, which walks the same
    // list its caller is working through.
    channel_cancel_cleanup(id);
    if (c->ostate != CHAN_OUTPUT_CLOSED) chan_mark_dead(c);
}

void session_close_single_x11(int id, void* arg) {
    (void)arg;
    debug3("session_close_single_x11: channel %d", id);
    channel_cancel_cleanup(id);
    // The first listener to close takes the whole display down. Its siblings are detached, and the
    // display and both authentication texts are cleared so that nothing refers to the old display.
    ServerSession* s = session_by_x11_channel(id);
    if (s == nullptr) fatal("session_close_single_x11: no x11 channel %d", id);
    for (int i = 0; s->x11_channels[i] != -1; i++) {
        debug("session_close_single_x11: session %d: closing channel %d", s->self, s->x11_channels[i]);
        // The detach callback of the one given was cancelled above.
        if (s->x11_channels[i] != id) session_close_x11(s->x11_channels[i]);
    }
    xfree(s->x11_channels);
    s->x11_channels = nullptr;
    free_string(&s->display);
    free_string(&s->x11_auth_display);
    forget_x11_auth(s);
}

// Applies closefunc to each session in use, or session_close when it is null. A function such as
// session_pty_cleanup2 releases only the terminal, so the slots remain in use afterwards.
void session_destroy_all(void (*closefunc)(ServerSession*)) {
    for (int i = 0; i < sessions_nalloc; i++) {
        ServerSession* s = &sessions[i];
        if (!s->used) continue;
        if (closefunc != nullptr)
            closefunc(s);
        else
            session_close(s);
    }
}

const char* session_tty_list() {
    // Starts from an empty string because append_bounded adds to what is there. Two sessions on
    // /dev/pts/3 and /dev/pts/7 give "pts/3,pts/7", and none with a terminal gives "notty".
    tty_list_buf[0] = '\0';
    for (int i = 0; i < sessions_nalloc; i++) {
        const ServerSession* s = &sessions[i];
        if (!s->used || s->ttyfd == -1) continue;
        if (tty_list_buf[0] != '\0') append_bounded(tty_list_buf, sizeof(tty_list_buf), ",");
        append_bounded(tty_list_buf, sizeof(tty_list_buf), tty_short_name(s->tty));
    }
    if (tty_list_buf[0] == '\0') append_bounded(tty_list_buf, sizeof(tty_list_buf), "notty");
    return tty_list_buf;
}

void session_proctitle(ServerSession* s) {
    if (s->account == nullptr)
        error("no user for session %d", s->self);
    else
        setproctitle("%s@%s", s->account->pw_name, session_tty_list());
}

// ---- Requests ----

int session_input_channel_req(ChannelRecord* c, const char* rtype) {
    ServerSession* s = session_by_channel(c->self);
    if (s == nullptr) {
        logit("session_input_channel_req: no session %d req %.100s", c->self, rtype);
        return 0;
    }
    debug("session_input_channel_req: session %d req %s", s->self, rtype);
    for (const SessionRequest* r = session_requests; r->name != nullptr; r++) {
        if (strcmp(rtype, r->name) != 0) continue;
        // Once the channel is no longer larval, a request that prepares or starts a program is
        // refused, so one channel cannot start a second program.
        if (r->larval_only && c->type != VELK_CHANNEL_LARVAL) return 0;
        return r->handler(s);
    }
    return 0;
}

int session_pty_req(ServerSession* s) {
    if (no_pty_flag) {
        debug("Allocating a pty not permitted for this authentication.");
        return 0;
    }
    // A second terminal would overwrite the descriptors of the first, so this ends the connection
    // instead of refusing the request.
    if (s->ttyfd != -1) packet_disconnect("Protocol error: you already have a pty.");
    s->term = packet_get_cstring(nullptr);  // TERM environment variable
    // The protocols send the two sizes in opposite order: columns first in version 2, rows first
    // in version 1.
    if (compat20) {
        s->cols = packet_get_int();  // terminal width, characters
        s->rows = packet_get_int();  // terminal height, rows
    } else {
        s->rows = packet_get_int();
        s->cols = packet_get_int();
    }
    s->xpixels = packet_get_int();  // terminal width, pixels
    s->ypixels = packet_get_int();  // terminal height, pixels
    // An empty terminal type is treated as none given.
    if (s->term[0] == '\0') free_string(&s->term);

    debug("Allocating pty.");
    int ok = PRIVSEP(pty_allocate(&s->ptyfd, &s->ttyfd, s->tty, sizeof(s->tty)));
    if (!ok) {
        // Back to the state before the request: with ttyfd at -1 the client may ask again without
        // being disconnected.
        free_string(&s->term);
        s->ptyfd = -1;
        s->ttyfd = -1;
        error("session_pty_req: session %d alloc failed", s->self);
        return 0;
    }
    debug("session_pty_req: session %d alloc %s", s->self, s->tty);
    // In protocol 1 the modes fill the rest of the packet, so their length is what remains unread;
    // protocol 2 passes 0 instead.
    int n_bytes = compat20 ? 0 : packet_remaining();
    tty_parse_modes(s->ttyfd, &n_bytes);  // encoded terminal modes
    if (!use_privsep) pty_setowner(s->account, s->tty);
    pty_change_window_size(s->ptyfd, s->rows, s->cols, s->xpixels, s->ypixels);
    packet_check_eom();
    session_proctitle(s);
    return 1;
}

int session_setup_x11fwd(ServerSession* s) {
    struct stat st;
    if (no_x11_forwarding_flag) {
        packet_send_debug("X11 forwarding disabled in user configuration file.");
        return 0;
    }
    if (!options.x11_forwarding) {
        debug("X11 forwarding disabled in server configuration file.");
        return 0;
    }
    if (options.xauth_location == nullptr || stat(options.xauth_location, &st) == -1) {
        packet_send_debug("No xauth program; cannot forward with spoofing.");
        return 0;
    }
    if (options.use_login) {
        packet_send_debug("X11 forwarding disabled; not compatible with UseLogin=yes.");
        return 0;
    }
    // One display per session. This comes before the listeners are opened, since new ones would
    // replace the stored channel list.
    if (s->display != nullptr) {
        debug("X11 display already set.");
        return 0;
    }
    if (x11_create_display_inet(options.x11_display_offset, options.x11_use_localhost,
                                s->x11_single_connection, &s->display_number, &s->x11_channels) == -1) {
        debug("x11_create_display_inet failed.");
        return 0;
    }
    // The list ends at -1. Each listener gets the same callback, so whichever closes first brings
    // down the display.
    for (int i = 0; s->x11_channels[i] != -1; i++)
        channel_register_cleanup(s->x11_channels[i], session_close_single_x11, 0);

    char hostname[HOSTNAME_MAX];
    if (gethostname(hostname, sizeof(hostname)) < 0) fatal("gethostname: %.100s", strerror(errno));
    // gethostname need not terminate a name it had to cut, so the last byte is set by hand.
    hostname[sizeof(hostname) - 1] = '\0';
    char display[X11_DISPLAY_TEXT_MAX], auth_display[X11_DISPLAY_TEXT_MAX];
    if (options.x11_use_localhost) {
        // With display number 10 and screen 0 the program sees "localhost:10.0", while the
        // authentication entry is kept under "unix:10.0". In the other branch both use the host
        // name.
        snprintf(display, sizeof(display), "localhost:%u.%u", s->display_number, s->screen);
        snprintf(auth_display, sizeof(auth_display), "unix:%u.%u", s->display_number, s->screen);
    } else {
        snprintf(display, sizeof(display), "%.400s:%u.%u", hostname, s->display_number, s->screen);
        snprintf(auth_display, sizeof(auth_display), "%.400s:%u.%u", hostname, s->display_number, s->screen);
    }
    s->display = xstrdup(display);
    s->x11_auth_display = xstrdup(auth_display);
    return 1;
}

int create_agent_socket(struct passwd* pw) {
    // One agent socket per process. The path global is the mark, and it also covers protocol 1,
    // which does not use agent_forwarding_requested.
    if (auth_sock_name != nullptr) {
        error("authentication forwarding requested twice.");
        return 0;
    }
    int sock = bind_agent_socket(pw);
    if (sock < 0) {
        agent_socket_failed(-1);
        return 0;
    }
    if (listen(sock, AGENT_LISTEN_BACKLOG) < 0) {
        error("listen: %.100s", strerror(errno));
        agent_socket_failed(sock);
        return 0;
    }
    // The one descriptor serves as the read and the write side, with -1 for the extended one. From
    // here the channel holds it, and remove_agent_socket deals only with the paths.
    ChannelRecord* nc = channel_new("auth socket", VELK_CHANNEL_AUTH_SOCKET, sock, sock, -1,
                                    CHAN_X11_WINDOW_DEFAULT, CHAN_X11_PACKET_DEFAULT, 0, "auth socket", 1);
    nc->path = xstrdup(auth_sock_name);
    return 1;
}

void remove_agent_socket(struct passwd* pw) {
    if (auth_sock_name == nullptr) return;
    temporarily_use_uid(pw);
    // The socket goes before its directory because rmdir fails on one that is not empty. Both are
    // removed as the user, just as they were created.
    unlink(auth_sock_name);
    rmdir(auth_sock_dir);
    restore_uid();
    free_string(&auth_sock_name);
    free_string(&auth_sock_dir);
}

// ---- Protocol-1 session requests ----

namespace {

// Compression (37): the level to start after the reply, or 0 when refused.
int velk1_compression_req(int* compression_level) {
    int level = static_cast<int>(packet_get_int());  // level
    packet_check_eom();
    if (level < 1 || level > 9) {
        packet_send_debug("Received invalid compression level %d.", level);
        return 0;
    }
    // The level is read and range-checked before the configuration is consulted, so the packet is
    // consumed even when compression is off.
    if (options.compression == COMP_NONE) {
        debug2("compression disabled");
        return 0;
    }
    // Started once, it stays on: a second request is refused, not fatal.
    if (*compression_level != 0 || velk1_compression_started) return 0;
    *compression_level = level;
    return 1;
}

int velk1_x11_req(ServerSession* s) {
    if (s->x11_auth_proto != nullptr || s->x11_auth_data != nullptr) {
        error("session_x11_req: session %d: x11 forwarding already active", s->self);
        return 0;
    }
    s->x11_auth_proto = packet_get_cstring(nullptr);  // x11 authentication protocol
    s->x11_auth_data = packet_get_cstring(nullptr);   // x11 authentication cookie
    int screen_flag = (packet_get_protocol_flags() & SSH_PROTOFLAG_SCREEN_NUMBER) != 0;
    debug2("SSH_PROTOFLAG_SCREEN_NUMBER: %d", screen_flag);
    // Four bytes left are exactly one 32-bit screen number. The amount of data decides, not the
    // protocol flag, so clients that send the number without the flag also work; otherwise the
    // screen is 0.
    if (packet_remaining() == 4) {
        if (!screen_flag) debug2("Buggy client: X11 screen flag missing");
        s->screen = packet_get_int();  // screen number
    } else {
        s->screen = 0;
    }
    packet_check_eom();
    return setup_x11_with_checked_auth(s);
}

int velk1_agent_req(ServerSession* s) {
    if (no_agent_forwarding_flag || !options.allow_agent_forwarding || compat13) {
        debug("Authentication agent forwarding not permitted for this authentication.");
        return 0;
    }
    debug("Received authentication agent forwarding request.");
    // A repeated request is refused inside create_agent_socket, which finds the path already set.
    return create_agent_socket(s->account);
}

int velk1_port_forward_req(ServerSession* s) {
    if (no_port_forwarding_flag) {
        debug("Port forwarding not permitted for this authentication.");
        return 0;
    }
    // allow_tcp_forwarding is a set of bits, and a port opened on the server for the client needs
    // the remote one.
    if (!(options.allow_tcp_forwarding & FORWARD_REMOTE)) {
        debug("Port forwarding not permitted.");
        return 0;
    }
    debug("Received TCP/IP port forwarding request.");
    if (channel_input_port_forward_request(s->account->pw_uid == 0, options.gateway_ports) < 0) {
        debug("Port forwarding failed.");
        return 0;
    }
    return 1;
}

// Shell (12) or command (13): runs the session to its end.
void velk1_exec_req(ServerSession* s, int type) {
    char* command = nullptr;
    if (type == SSH_CMSG_EXEC_CMD) {
        command = packet_get_cstring(nullptr);  // command
        debug("Exec command '%.500s'", command);
    }
    // Checked before the session runs: afterwards the packet is long gone.
    packet_check_eom();
    // In protocol 1 do_exec comes back when the program has finished, so the session can be closed
    // right after it.
    if (do_exec(s, command) != 0)
        packet_disconnect(command != nullptr ? "command execution failed" : "shell execution failed");
    if (command != nullptr) xfree(command);
    session_close(s);
}

}  // namespace

void run_velk1_session_requests(AuthContext* authctxt) {
    ServerSession* s = session_new();
    if (s == nullptr) {
        error("no more sessions");
        return;
    }
    s->auth_context = authctxt;
    s->account = authctxt->pw;
    for (;;) {
        int success = 0;
        // Set anew for each packet, so it is nonzero only after a reply to an accepted compression
        // request.
        int compression_level = 0;
        int type = packet_read();
        switch (type) {
            case SSH_CMSG_REQUEST_COMPRESSION:
                success = velk1_compression_req(&compression_level);
                break;
            case SSH_CMSG_REQUEST_PTY:
                success = session_pty_req(s);
                break;
            case SSH_CMSG_X11_REQUEST_FORWARDING:
                success = velk1_x11_req(s);
                break;
            case SSH_CMSG_AGENT_REQUEST_FORWARDING:
                success = velk1_agent_req(s);
                break;
            case SSH_CMSG_PORT_FORWARD_REQUEST:
                success = velk1_port_forward_req(s);
                break;
            case SSH_CMSG_MAX_PACKET_SIZE:
                success = packet_set_maxsize(packet_get_int()) > 0;  // size
                break;
            case SSH_CMSG_EXEC_SHELL:
            case SSH_CMSG_EXEC_CMD:
                velk1_exec_req(s, type);
                // Leaves the loop without the success or failure reply below; the program's own
                // output and exit status follow the request instead.
                return;
            default:
                // An unknown type is answered with a failure and the loop goes on, so a client may
                // probe for features the server lacks.
                logit("Unknown packet type received after authentication: %d", type);
                break;
        }
        packet_start(success ? SSH_SMSG_SUCCESS : SSH_SMSG_FAILURE);
        packet_send();
        // The reply must be fully written before compression starts, because the client switches
        // only after reading it.
        packet_write_wait();
        if (compression_level != 0) {
            packet_start_compression(compression_level);
            velk1_compression_started = 1;
        }
    }
}

// ---- After authentication and at the end ----

void do_authenticated(AuthContext* authctxt) {
    setproctitle("%s", authctxt->pw->pw_name);
    // Opening connections for the client takes both the permission of this login and the server's
    // local forwarding bit; lacking either, the else branch applies. This is settled before the
    // loop handles the first request.
    if (!no_port_forwarding_flag && (options.allow_tcp_forwarding & FORWARD_LOCAL))
        channel_permit_all_opens();
    else
        channel_disable_adm_local_opens();
    auth_debug_send();
    if (compat20)
        server_loop2(authctxt);
    else
        run_velk1_session_requests(authctxt);
    do_cleanup(authctxt);
}

void do_cleanup(AuthContext* authctxt) {
    debug("do_cleanup");
    // A session child shares the parent's state; the parent cleans up.
    if (is_child) return;
    if (do_cleanup_ran) return;
    // Set before the work begins, so a further call made during the cleanup returns at once. It is
    // also set when authctxt is null, which makes that call the only one.
    do_cleanup_ran = 1;
    if (authctxt == nullptr) return;
    // PAM is cleaned up even when authentication did not succeed. The steps after the next test
    // concern only a completed login.
    if (options.use_pam) {
        velkpam_cleanup();
        velkpam_thread_cleanup();
    }
    if (!authctxt->authenticated) return;
    if (options.kerberos_ticket_cleanup && authctxt->krb5_context != nullptr) krb5_cleanup_proc(authctxt);
    if (compat20 && options.gssapi_cleanup_credentials) velk_gssapi_cleanup_creds();
    remove_agent_socket(authctxt->pw);
    // Terminals are released by the process that holds them: the server itself without privilege
    // separation, otherwise the monitor. It therefore uses session_pty_cleanup2 directly, as
    // session_pty_cleanup would take the monitor route.
    if (!use_privsep || mm_is_monitor()) session_destroy_all(session_pty_cleanup2);
}

}  // namespace velk

// The client's interactive loop over the connection and the channels, its
// exit paths and signals; the handlers of what the server starts (channel
// opens, channel and global requests) and the bookkeeping of the replies to
// the client's own requests; the requests that start a session on a session
// channel; X11 authentication data; the escape filter of session channels.
#pragma once

#include <csignal>
#include <cstdint>

#include "client/escape.h"
#include "support/buffer.h"

struct termios;

namespace velk {

struct ChannelRecord;

// ---- State of the loop ----
extern volatile sig_atomic_t quit_pending;  // ends the loop; the dispatcher's done flag
extern int session_ident;                   // main session channel, -1 when none
extern int exit_status;                     // the remote command's, -1 until one arrives
extern int escape_char1;                    // main session's escape character, -2 for none
extern int escape_pending1;
extern int last_was_cr;  // shared by every session: the last byte passed on ended a line
extern int stdin_eof;    // protocol 1: local input has ended
extern volatile sig_atomic_t received_window_change_signal;
extern int in_non_blocking_mode;  // standard input was made non-blocking and must be restored
extern int64_t control_persist_exit_time;
extern int session_closed;  // set once: the main session is gone
extern int need_rekeying;   // a key re-exchange was asked for by the user
extern int session_resumed;
// Protocol 1: typed input and the server's output. stderr_buffer also keeps
// the loop's own messages to the user until the loop ends.
extern ByteBuffer stdin_buffer;
extern ByteBuffer stdout_buffer;
extern ByteBuffer stderr_buffer;
// Seconds since the epoch after which the server's X11 opens are refused; 0 none.
extern uint32_t x11_refuse_time;

// Runs the session; returns the exit status. escape_char is -2 for none;
// session_id is the main session channel (-1 for none; protocol 1 ignores it).
int client_loop(int have_pty, int escape_char, int session_id);
// Makes standard input blocking again when the loop made it non-blocking.
void restore_blocking_stdin();
void set_control_persist_exit_time();
void client_check_window_change();
// Cleanup callback of the main session channel.
void session_channel_closed(int id, void* arg);

// ---- Handlers of the server's initiatives ----
void client_input_channel_open(int type, uint32_t seq, void* ctxt);
void client_input_channel_req(int type, uint32_t seq, void* ctxt);
void client_input_global_request(int type, uint32_t seq, void* ctxt);
void recv_agent_open_v1(int type, uint32_t seq, void* ctxt);

// ---- Replies to the client's own requests ----
// Called with the reply's message type, its sequence number and the context.
using GlobalConfirmCb = void (*)(int type, uint32_t seq, void* ctx);
// One call for each global request sent with want-reply, in sending order.
void client_register_global_confirm(GlobalConfirmCb cb, void* ctx);
void global_request_reply(int type, uint32_t seq, void* ctxt);

// What a refused channel request does.
constexpr int CONFIRM_WARN = 0;
constexpr int CONFIRM_CLOSE = 1;
constexpr int CONFIRM_TTY = 2;
// Registers the reply handling of the channel request just started; request
// is a constant text naming it in messages.
void client_expect_confirm(int id, const char* request, int action);

// ---- Session requests, X11 data, tunnels ----
// tiop: terminal modes to send, or none for those saved when raw mode was
// entered; fd gives the window size; env may be none.
void client_session2_setup(int id, int want_tty, int want_subsystem, const char* term, struct termios* tiop,
                           int fd, ByteBuffer* cmd, char** env);
int display_is_valid(const char* display);
// The results point into static storage overwritten by the next call.
void client_x11_get_proto(const char* display, const char* xauth_path, unsigned int trusted,
                          unsigned int timeout, char** proto, char** data);
int client_request_tun_fwd(int tun_mode, int local_tun, int remote_tun);

}  // namespace velk

// Sessions of one daemon connection: the session record, the pool of slots
// that holds them, the lookups over the pool, and the hooks through which a
// session's program is tied to its channel, reported and closed.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct passwd;

namespace velk {

struct AuthContext;

// What a session runs.
constexpr int SUBSYS_KIND_NONE = 0;        // shell or command
constexpr int SUBSYS_KIND_EXTERNAL = 1;    // a subsystem run as a program
constexpr int SUBSYS_KIND_INTERNAL = 2;    // the in-process file-transfer server
constexpr int SUBSYS_KIND_PLIMO_ONLY = 3;  // file transfer forced, shell or command asked: refused

// One variable accepted from an "env" request.
struct SessionEnv {
    char* name;
    char* val;
};

// One session (or, in the monitor, one pty opened for the user's process).
// Strings are owned by the record.
struct ServerSession {
    int used;                   // the slot holds a live session
    int self;                   // slot index: the session number in every message
    int next_unused;            // free list; -1 at the end and in used slots
    struct passwd* account;     // the authenticated user; not owned
    AuthContext* auth_context;  // not owned
    pid_t pid;                  // the user's program; 0 while none runs
    char* term;                 // null when none or empty
    int ptyfd;                  // pty master as the channel's descriptor
    int ttyfd;                  // pty slave; not -1 marks a session with a pty
    int ptymaster;              // second master descriptor, for "break"
    uint32_t rows;
    uint32_t cols;
    uint32_t xpixels;
    uint32_t ypixels;
    char tty[64];  // slave device path
    uint32_t display_number;
    char* display;  // DISPLAY for the program; null without X11 forwarding
    uint32_t screen;
    char* x11_auth_display;
    char* x11_auth_proto;
    char* x11_auth_data;
    int x11_single_connection;
    int channel;        // session channel id; -1 when none
    int* x11_channels;  // X11 listener channel ids ended by -1; null when none
    int subsystem_kind;
    uint32_t env_count;
    SessionEnv* env;  // in arrival order
};

// Process-wide state of the session module.
inline int is_child = 0;                        // this process was forked to run a user's program
inline char* auth_sock_name = nullptr;          // forwarded agent socket
inline char* auth_sock_dir = nullptr;           // its private directory
inline const char* original_command = nullptr;  // the client's command while a forced one replaces it

ServerSession* session_new();
void session_unused(int id);
int session_open(AuthContext* authctxt, int chanid);
ServerSession* session_by_channel(int id);
ServerSession* session_by_x11_channel(int id);
ServerSession* session_by_pid(pid_t pid);
ServerSession* session_by_tty(const char* tty);
void log_session_table();
void session_set_fds(ServerSession* s, int fdin, int fdout, int fderr, int ignore_fderr, int is_tty);
void session_exit_message(ServerSession* s, int status);
// Closes both ends of a pty on which no program was started (the slave
// number stays as the pty mark for the clean-up that follows).
void session_close_unused_pty(ServerSession* s);
void session_pty_cleanup2(ServerSession* s);
void session_pty_cleanup(ServerSession* s);
void session_close(ServerSession* s);
void session_close_by_pid(pid_t pid, int status);
void session_close_by_channel(int id, void* arg);
void session_close_x11(int id);
void session_close_single_x11(int id, void* arg);
void session_destroy_all(void (*closefunc)(ServerSession*));
const char* session_tty_list();
void session_proctitle(ServerSession* s);
void do_authenticated(AuthContext* authctxt);
// Protocol 1: the requests before the shell or command, then the session.
void run_velk1_session_requests(AuthContext* authctxt);
void do_cleanup(AuthContext* authctxt);
void remove_agent_socket(struct passwd* pw);
const char* exit_signal_name(int sig);
// Closes every session and frees the pool, leaving the module as a new
// process finds it (tests start each case from here).
void session_table_reset();

// Channel requests on a session channel: 1 success, 0 failure.
struct ChannelRecord;
int session_input_channel_req(ChannelRecord* c, const char* rtype);
int session_pty_req(ServerSession* s);
int session_setup_x11fwd(ServerSession* s);
int create_agent_socket(struct passwd* pw);

}  // namespace velk

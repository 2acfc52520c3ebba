// The select loop that serves a connection after authentication: packets
// through the dispatch table, channel data, the notification pipe that
// wakes the loop when a session's program exits, client-alive probes,
// re-keying, and the connection-level requests of the server (global
// requests, channel opens, channel requests).
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>

#include "protocol/fdset.h"

namespace velk {

struct AuthContext;

// Process-wide state of the server loops.
extern int connection_in;
extern int connection_out;
extern int notify_pipe[2];  // read and write end; -1 each without a pipe
extern volatile sig_atomic_t child_terminated;
extern int connection_closed;
extern int no_more_sessions;

// Runs until the client closes the connection, then frees every channel and
// closes every session.
void server_loop2(AuthContext* authctxt);

// Protocol 1: carries the one program's streams until it exited and its
// output went out, then reports its exit status.
void server_loop(pid_t pid, int fdin, int fdout, int fderr);

// Installs the message handlers of the protocol in use.
void server_init_dispatch();

// Dispatch handlers of the connection protocol.
void server_input_global_request(int type, uint32_t seq, void* ctxt);
void server_input_channel_open(int type, uint32_t seq, void* ctxt);
void server_input_channel_req(int type, uint32_t seq, void* ctxt);
void on_keepalive_reply(int type, uint32_t seq, void* ctxt);

// Steps of a pass, shared by the loops of both protocol versions.
void open_notify_pipe();
void write_notify_byte();
void add_notify_pipe(FdWord* readset);
void notify_done(FdWord* readset);
void child_exit_handler(int sig);
void termination_handler(int sig);
// Waits for the connection, the channels and the notification pipe; a limit
// of 0 waits without one unless a client-alive probe is due.
void wait_for_activity(FdWord** readsetp, FdWord** writesetp, int* maxfdp, uint32_t* nallocp,
                       uint64_t max_time_ms);
void probe_client_alive();
void read_ready_inputs(FdWord* readset);
void write_ready_outputs(FdWord* writeset);
void run_pending_packets();
// Hands every exited child to the session table, with SIGCHLD blocked.
void reap_session_children();

// The wait limit in milliseconds of a client-alive interval in seconds.
uint64_t client_alive_wait_ms(int interval_secs);

}  // namespace velk

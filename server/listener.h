// The daemon's listener: bound sockets, the accept loop with its limit on
// unauthenticated connections, one process per connection, restart on
// SIGHUP and stop on SIGTERM/SIGQUIT; and the connection descriptors of
// inetd mode and of a re-executed process.
#pragma once

#include <csignal>

namespace velk {

constexpr int MAX_LISTEN_SOCKS = 16;

extern int listen_socks[MAX_LISTEN_SOCKS];
extern int num_listen_socks;  // -1 after close_listening_sockets
extern int* startup_pipes;    // maxstartups slots, -1 when free
extern volatile sig_atomic_t received_sighup;
extern volatile sig_atomic_t received_sigterm;
extern volatile sig_atomic_t key_do_regen;

void open_listening_sockets();
// Returns only in the process that serves one connection (a child, or the
// listener itself in debug mode). config_s holds the listener's end [0] and
// the connection's end [1] of the re-execution state, or -1.
void accept_connections(int* sock_in, int* sock_out, int* newsock, int* config_s);
void accept_inetd_descriptors(int* sock_in, int* sock_out);
// 1 when a new connection is to be refused with this many unauthenticated ones.
int drop_connection(int startups);
void close_listening_sockets();
void close_all_startup_pipes();
[[noreturn]] void restart_after_sighup();

void on_sighup(int sig);
void on_terminate_signal(int sig);
void reap_children(int sig);
void on_key_regeneration_alarm(int sig);
void on_login_grace_timeout(int sig);

// A fresh protocol-1 server key.
void regenerate_server_key();

}  // namespace velk

// Connection multiplexing over a control socket: the master, which serves
// other velk processes on its connection (sessions on their descriptors,
// stdio forwards, port forwardings, alive checks, termination, stop), and
// the client, which hands its whole job to a running master.
#pragma once

#include <cstdint>

namespace velk {

struct ChannelRecord;
struct ForwardSpec;

// Message types of the control protocol.
constexpr uint32_t MUX_MSG_HELLO = 0x00000001;
constexpr uint32_t MUX_C_SESSION = 0x10000002;
constexpr uint32_t MUX_C_ALIVE = 0x10000004;
constexpr uint32_t MUX_C_TERMINATE = 0x10000005;
constexpr uint32_t MUX_C_FORWARD_OPEN = 0x10000006;
constexpr uint32_t MUX_C_FORWARD_CLOSE = 0x10000007;
constexpr uint32_t MUX_C_STDIO_FORWARD = 0x10000008;
constexpr uint32_t MUX_C_STOP_LISTENING = 0x10000009;
constexpr uint32_t MUX_S_OK = 0x80000001;
constexpr uint32_t MUX_S_DENIED = 0x80000002;
constexpr uint32_t MUX_S_FAILED = 0x80000003;
constexpr uint32_t MUX_S_EXIT = 0x80000004;
constexpr uint32_t MUX_S_ALIVE = 0x80000005;
constexpr uint32_t MUX_S_SESSION = 0x80000006;
constexpr uint32_t MUX_S_REMOTE_PORT = 0x80000007;
constexpr uint32_t MUX_S_TTY_FAILED = 0x80000008;

constexpr uint32_t MUX_FWD_LOCAL = 1;
constexpr uint32_t MUX_FWD_REMOTE = 2;
constexpr uint32_t MUX_FWD_DYNAMIC = 3;

constexpr uint32_t SSHMUX_VER = 4;

// ---- Master ----
// Creates the control socket and its listener channel (nothing when
// ControlPath is none or ControlMaster no).
void muxserver_listen();
// Message callback of the listener and of every control connection.
int mux_master_read_cb(ChannelRecord* c);
// Notices to a multiplexed session's client.
void mux_exit_message(ChannelRecord* c, int exitval);
void mux_tty_alloc_failed(ChannelRecord* c);
// Cleanup callback of multiplexed session and stdio-forward channels.
void mux_master_session_cleanup_cb(int cid, void* unused);
// Removes the control socket file; with ControlPersist or -N the master then
// ends with its last channel.
void client_stop_mux();
// 1 when the environment entry's name matches a SendEnv pattern.
int env_permitted(const char* env);
// A new description of the forwarding.
char* format_forward(uint32_t ftype, const ForwardSpec* fwd);
int forward_equal(const ForwardSpec* a, const ForwardSpec* b);

// ---- Client ----
// Returns only when the caller must connect by itself.
void muxclient(const char* path);

}  // namespace velk

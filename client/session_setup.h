// What the client asks of the server once the user is authenticated: the
// forwardings, the standard input/output forward, the session channel and
// its requests (protocol 2) or the synchronous requests of protocol 1; the
// background modes; the local command; then the client loop.
#pragma once

#include <cstdint>

namespace velk {

struct ForwardSpec;

// Each returns the exit status of the session.
int run_session_v2();
int run_session_v1();

// The id of the new session channel.
int velk_session2_open();
// Open-confirmation callback of the session channel: sends its requests.
void session2_setup_on_open(int id, int success, void* arg);
void start_forwardings();
// Reply callback of one remote forward request; ctx is its ForwardSpec.
void remote_forward_reply(int type, uint32_t seq, void* ctx);
// Number of replies received so far for the remote forwards of the configuration.
extern int remote_forward_confirms_received;
void velk_init_stdio_forwarding();
void stdio_forward_done(int id, void* arg);
void drop_agent_forwarding_if_absent();
void background_after_auth();
void control_persist_detach();
// The command's exit status, or 1 when it was not run or did not exit normally.
int velk_local_cmd(const char* args);

}  // namespace velk

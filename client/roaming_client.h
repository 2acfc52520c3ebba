// The client's side of roaming: the request after the session starts, and
// the reconnect, challenge answer and resend when the connection is lost.
#pragma once

#include <cstdint>

namespace velk {

// Packet types of a resume.
constexpr int KEX_ROAMING_RESUME = 30;
constexpr int KEX_ROAMING_AUTH_REQUIRED = 31;
constexpr int KEX_ROAMING_AUTH = 32;
constexpr int KEX_ROAMING_AUTH_OK = 33;

extern int roaming_enabled;

void request_roaming();
void roaming_reply(int type, uint32_t seq, void* ctx);
// The byte counters' hook (the program's wait_for_roaming_reconnect calls
// it): 0 once the connection was resumed; may end the process.
int client_wait_for_roaming_reconnect();
// 0 when resumed, 1 when the resume failed (the new connection is closed).
int resume_connection();
void answer_roaming_challenge();
int resume_kex();

}  // namespace velk

// Session set-up after authentication, for both protocol versions.
// stub: replaced when the session set-up and client loop land.
#pragma once

namespace velk {

// The exit status of the session.
int run_session_v2();
int run_session_v1();

}  // namespace velk

#include "client/session_stub.h"

#include "support/log.h"

namespace velk {

// stub: replaced when the session set-up lands.
int run_session_v2() {
    fatal("%s: sessions are not available in this build yet", "run_session_v2");
}

// stub: replaced when the session set-up lands.
int run_session_v1() {
    fatal("%s: sessions are not available in this build yet", "run_session_v1");
}

}  // namespace velk

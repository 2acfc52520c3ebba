// What the targets that serve an authenticated client share: the daemon's
// configuration with everything that would listen, connect or make files
// switched off, the account (the fuzzer's own), and the reset between runs.
// Inline, so that only targets that link the daemon's code use it; such a
// target includes the server headers it calls itself, since the build links
// the daemon's code by the includes it finds in the target's own source.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include "fuzz/common/fuzz_frames.h"
#include "protocol/channels.h"
#include "protocol/compat.h"
#include "protocol/packet.h"
#include "server/auth/auth.h"
#include "server/base/servconf.h"
#include "server/base/velkd.h"
#include "server/session/serverloop.h"
#include "server/session/session.h"
#include "support/misc.h"
#include "support/xmalloc.h"

namespace velk {

inline void fuzz_serve_authenticated_user(AuthContext* authctxt) {
    initialize_server_options(&options);
    fill_default_server_options(&options);
    options.allow_tcp_forwarding = FORWARD_DENY;
    options.x11_forwarding = 0;
    options.allow_agent_forwarding = 0;
    options.permit_tunnel = 0;
    use_privsep = 0;
    authctxt->valid = 1;
    authctxt->authenticated = 1;
    authctxt->pw = pwcopy(getpwuid(getuid()));
    the_authctxt = authctxt;
}

// Sessions, channels and the packet state of the last run go; the key
// options and the peer's flags are back to their start.
inline void fuzz_forget_sessions() {
    session_table_reset();
    channel_free_all();
    if (active_state != nullptr) {
        packet_close();
        // A fresh state: the maximum packet size may be set once only.
        xfree(active_state);
        active_state = nullptr;
    }
    fuzz_check_descriptors();
    no_more_sessions = 0;
    no_pty_flag = no_x11_forwarding_flag = no_agent_forwarding_flag = no_port_forwarding_flag = 0;
    forced_tun_device = -1;
    compat13 = 0;
    datafellows = 0;
}

}  // namespace velk

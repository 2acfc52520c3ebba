// The connection protocol as the daemon serves an authenticated client:
// channel opens, channel requests on session channels (pty-req with its
// terminal modes on a real pty, env, x11-req, auth-agent-req, window-change,
// break, eow), channel data, window adjusts, EOF and close, and global
// requests (tcpip-forward, cancel-tcpip-forward, no-more-sessions), each
// message followed by a pass of the channel layer. Input: messages, each a
// two-byte big-endian length and the payload, framed as unencrypted
// packets. Requests that start a program (shell, exec, subsystem) are left
// out, and so is everything that would listen, connect or make files: TCP
// forwarding, X11 forwarding, agent forwarding and tunnels are off.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/common/fuzz_exit.h"
#include "fuzz/common/fuzz_frames.h"
#include "fuzz/common/fuzz_loop.h"
#include "protocol/channels.h"
#include "protocol/compat.h"
#include "protocol/dispatch.h"
#include "protocol/fdset.h"
#include "protocol/packet.h"
#include "protocol/ssh2.h"
#include "server/auth.h"
#include "server/servconf.h"
#include "server/serverloop.h"
#include "server/session.h"
#include "server/velkd.h"
#include "support/buffer.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/xmalloc.h"

using namespace velk;

namespace {

constexpr int kConnIn = 902;
constexpr int kConnOut = 903;

AuthContext authctxt;
ByteBuffer packet;

// A channel request that would start a program.
bool starts_program(const FuzzMessage& m) {
    if (m.len < 9 || m.payload[0] != SSH2_MSG_CHANNEL_REQUEST) return false;
    uint32_t n = (static_cast<uint32_t>(m.payload[5]) << 24) | (static_cast<uint32_t>(m.payload[6]) << 16) |
                 (static_cast<uint32_t>(m.payload[7]) << 8) | m.payload[8];
    if (n > m.len - 9) return false;
    std::string name(reinterpret_cast<const char*>(m.payload + 9), n);
    return name == "shell" || name == "exec" || name == "subsystem";
}

void channel_pass() {
    fuzz_channel_pass();
    packet_write_poll();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_init("fuzz_server_channels", getenv("VELK_FUZZ_DEBUG") ? SYSLOG_LEVEL_DEBUG3 : SYSLOG_LEVEL_QUIET,
             SYSLOG_FACILITY_AUTH, 1);
    signal(SIGPIPE, SIG_IGN);
    initialize_server_options(&options);
    fill_default_server_options(&options);
    options.allow_tcp_forwarding = FORWARD_DENY;
    options.x11_forwarding = 0;
    options.allow_agent_forwarding = 0;
    options.permit_tunnel = 0;
    options.accept_env[options.num_accept_env++] = xstrdup("LANG");
    options.accept_env[options.num_accept_env++] = xstrdup("LC_*");
    use_privsep = 0;
    authctxt.valid = 1;
    authctxt.authenticated = 1;
    authctxt.pw = pwcopy(getpwuid(getuid()));
    the_authctxt = &authctxt;
    buffer_init(&packet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    session_table_reset();
    channel_free_all();
    if (active_state != nullptr) packet_close();
    fuzz_check_descriptors();
    no_more_sessions = 0;
    no_pty_flag = no_x11_forwarding_flag = no_agent_forwarding_flag = no_port_forwarding_flag = 0;
    forced_tun_device = -1;
    compat20 = 1;
    compat13 = 0;
    datafellows = 0;
    if (size > 65536) return 0;
    int null_in = open("/dev/null", O_RDONLY);
    int null_out = open("/dev/null", O_WRONLY);
    if (null_in == -1 || null_out == -1 || dup2(null_in, kConnIn) != kConnIn ||
        dup2(null_out, kConnOut) != kConnOut)
        abort();
    close(null_in);
    close(null_out);
    packet_set_connection(kConnIn, kConnOut);
    packet_set_server();
    packet_set_authenticated();
    connection_in = kConnIn;
    connection_out = kConnOut;
    server_init_dispatch();

    VELK_FUZZ_GUARD();
    FuzzMessage msg;
    while (fuzz_next_message(&data, &size, &msg)) {
        if (starts_program(msg)) continue;
        buffer_clear(&packet);
        fuzz_frame_plain(&packet, msg);
        packet_process_incoming(static_cast<const char*>(buffer_ptr(&packet)), buffer_len(&packet));
        dispatch_run(DISPATCH_NONBLOCK, nullptr, nullptr);
        channel_pass();
    }
    return 0;
}

// The connection protocol as the daemon serves an authenticated client:
// channel opens, channel requests on session channels (pty-req with its
// terminal modes on a real pty, env, x11-req, auth-agent-req, window-change,
// break, eow), channel data, window adjusts, EOF and close, and global
// requests (tcpip-forward, cancel-tcpip-forward, no-more-sessions), each
// message followed by a pass of the channel layer. Input: messages, each a
// two-byte big-endian length and the payload, framed as unencrypted
// packets. Requests that start a program (shell, exec, subsystem) are left
// out. TCP and X11 forwarding listen and connect in a network namespace of
// the target's own, and are off where it cannot have one; agent forwarding
// (it makes files) and tunnels are off.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/common/fuzz_exit.h"
#include "fuzz/common/fuzz_frames.h"
#include "fuzz/common/fuzz_loop.h"
#include "fuzz/common/fuzz_net.h"
#include "fuzz/common/fuzz_server.h"
#include "protocol/channels.h"
#include "protocol/dispatch.h"
#include "protocol/packet.h"
#include "protocol/ssh2.h"
#include "server/session/serverloop.h"
#include "support/buffer.h"
#include "support/log.h"
#include "support/xmalloc.h"

using namespace velk;

namespace {

constexpr int kConnIn = 902;
constexpr int kConnOut = 903;

AuthContext authctxt;
ByteBuffer packet;
ByteBuffer no_stream;  // the messages arrive through the packet layer's input

// A channel request that would start a program.
bool starts_program(const FuzzMessage& m) {
    if (m.len < 9 || m.payload[0] != SSH2_MSG_CHANNEL_REQUEST) return false;
    uint32_t n = (static_cast<uint32_t>(m.payload[5]) << 24) | (static_cast<uint32_t>(m.payload[6]) << 16) |
                 (static_cast<uint32_t>(m.payload[7]) << 8) | m.payload[8];
    if (n > m.len - 9) return false;
    std::string name(reinterpret_cast<const char*>(m.payload + 9), n);
    return name == "shell" || name == "exec" || name == "subsystem";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_init("fuzz_server_channels", getenv("VELK_FUZZ_DEBUG") ? SYSLOG_LEVEL_DEBUG3 : SYSLOG_LEVEL_QUIET,
             SYSLOG_FACILITY_AUTH, 1);
    signal(SIGPIPE, SIG_IGN);
    fuzz_serve_authenticated_user(&authctxt);
    // In a network of its own the daemon may listen and connect as asked.
    if (fuzz_private_network()) {
        options.allow_tcp_forwarding = FORWARD_ALLOW;
        channel_permit_all_opens();  // as after a login without permitopen
        options.x11_forwarding = 1;
        xfree(options.xauth_location);
        options.xauth_location = xstrdup("/bin/true");
    }
    options.accept_env[options.num_accept_env++] = xstrdup("LANG");
    options.accept_env[options.num_accept_env++] = xstrdup("LC_*");
    buffer_init(&packet);
    buffer_init(&no_stream);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_forget_sessions();
    compat20 = 1;
    if (size > 65536) return 0;
    fuzz_stream_connection(&no_stream, kConnIn, kConnOut);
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
        fuzz_channel_pass();
        packet_write_poll();
    }
    return 0;
}

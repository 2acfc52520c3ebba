// Protocol-1 requests of an authenticated client before its shell or
// command, as the daemon reads them: compression, pty (with the protocol-1
// terminal modes, on a real pty), X11 and agent forwarding, port forwarding
// and the maximum packet size. Input: messages, each a two-byte big-endian
// length and the type and data, framed as unencrypted protocol-1 packets.
// The shell and command requests are left out (they start a program), and
// compression, X11, agent and TCP forwarding are off, so nothing listens
// and every later packet stays readable.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "fuzz/common/fuzz_exit.h"
#include "fuzz/common/fuzz_frames.h"
#include "fuzz/common/fuzz_server.h"
#include "protocol/kex.h"
#include "protocol/packet.h"
#include "protocol/ssh1.h"
#include "server/auth/auth.h"
#include "server/session/session.h"
#include "support/buffer.h"
#include "support/log.h"

using namespace velk;

namespace {

constexpr int kConnIn = 904;
constexpr int kConnOut = 905;

AuthContext authctxt;
ByteBuffer stream;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_init("fuzz_velk1_session", getenv("VELK_FUZZ_DEBUG") ? SYSLOG_LEVEL_DEBUG3 : SYSLOG_LEVEL_QUIET,
             SYSLOG_FACILITY_AUTH, 1);
    signal(SIGPIPE, SIG_IGN);
    fuzz_serve_authenticated_user(&authctxt);
    options.compression = COMP_NONE;
    buffer_init(&stream);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_forget_sessions();
    compat20 = 0;
    if (size > 65536) return 0;
    buffer_clear(&stream);
    FuzzMessage msg;
    while (fuzz_next_message(&data, &size, &msg)) {
        if (msg.len > 0 && (msg.payload[0] == SSH_CMSG_EXEC_SHELL || msg.payload[0] == SSH_CMSG_EXEC_CMD))
            continue;
        fuzz_frame_velk1(&stream, msg);
    }
    fuzz_stream_connection(&stream, kConnIn, kConnOut);
    packet_set_connection(kConnIn, kConnOut);
    packet_set_server();

    // The requests end with the input: the read at its end is fatal.
    VELK_FUZZ_GUARD();
    run_velk1_session_requests(&authctxt);
    return 0;
}

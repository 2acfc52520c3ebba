// What a hostile server sends the client once the session runs: channels it
// opens (forwarded-tcpip, x11, auth-agent), requests to the client's
// channels (exit-status, exit-signal, eow, keepalive), global requests and
// replies, data, window adjustments, EOF and close, and the first bytes of a
// forwarded X11 connection checked against the fake cookie. The input is a
// sequence of payloads, each a u16 length and the message; the harness frames
// them as unencrypted packets. Channels exist first: 0 the main session, 1 a
// multiplexed session (2 its control connection) and 3 an X11 connection
// whose setup is not yet checked; sixteen bytes 0xfa 0xce ... in a message
// stand for the fake cookie. A malformed message ends the client (its
// refusal); a crash, a read out of bounds or a hang is a fault.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/clientloop.h"
#include "client/clientstate.h"
#include "client/readconf.h"
#include "fuzz/common/fuzz_exit.h"
#include "fuzz/common/fuzz_frames.h"
#include "fuzz/common/fuzz_loop.h"
#include "fuzz/common/fuzz_net.h"
#include "protocol/channels.h"
#include "protocol/compat.h"
#include "protocol/dispatch.h"
#include "protocol/packet.h"
#include "protocol/ssh2.h"
#include "support/bufaux.h"
#include "support/log.h"
#include "support/misc.h"

using namespace velk;

namespace {

int packet_peer = -1;
int devnull = -1;
ByteBuffer frame;

void use_client_dispatch() {
    dispatch_init(nullptr);
    dispatch_set(SSH2_MSG_GLOBAL_REQUEST, client_input_global_request);
    dispatch_set(SSH2_MSG_REQUEST_SUCCESS, global_request_reply);
    dispatch_set(SSH2_MSG_REQUEST_FAILURE, global_request_reply);
    dispatch_set(SSH2_MSG_CHANNEL_OPEN, client_input_channel_open);
    dispatch_set(SSH2_MSG_CHANNEL_OPEN_CONFIRMATION, channel_input_open_confirmation);
    dispatch_set(SSH2_MSG_CHANNEL_OPEN_FAILURE, channel_input_open_failure);
    dispatch_set(SSH2_MSG_CHANNEL_WINDOW_ADJUST, channel_input_window_adjust);
    dispatch_set(SSH2_MSG_CHANNEL_DATA, channel_input_data);
    dispatch_set(SSH2_MSG_CHANNEL_EXTENDED_DATA, channel_input_extended_data);
    dispatch_set(SSH2_MSG_CHANNEL_EOF, channel_input_ieof);
    dispatch_set(SSH2_MSG_CHANNEL_CLOSE, channel_input_oclose);
    dispatch_set(SSH2_MSG_CHANNEL_REQUEST, client_input_channel_req);
    dispatch_set(SSH2_MSG_CHANNEL_SUCCESS, channel_input_status_confirm);
    dispatch_set(SSH2_MSG_CHANNEL_FAILURE, channel_input_status_confirm);
}

void drain_packets() {
    while (packet_have_data_to_write()) packet_write_poll();
    char buf[65536];
    while (read(packet_peer, buf, sizeof(buf)) > 0) continue;
}

// Sixteen bytes of X11 data that stand for the fake cookie, which is random:
// the harness puts the real one in their place.
constexpr uint8_t COOKIE_MARK[16] = {0xfa, 0xce, 0xfa, 0xce, 0xfa, 0xce, 0xfa, 0xce,
                                     0xfa, 0xce, 0xfa, 0xce, 0xfa, 0xce, 0xfa, 0xce};
uint8_t fake_cookie[16];

// The cookie is the last string of the request, in hex, before the screen.
void learn_fake_cookie() {
    char buf[4096];
    ssize_t n = read(packet_peer, buf, sizeof(buf));
    const char* hex =
        n > 0 ? static_cast<const char*>(memmem(buf, static_cast<size_t>(n), "\0\0\0\x20", 4)) : nullptr;
    if (hex == nullptr) abort();
    for (int i = 0; i < 16; i++) {
        unsigned v = 0;
        if (sscanf(hex + 4 + 2 * i, "%2x", &v) != 1) abort();
        fake_cookie[i] = static_cast<uint8_t>(v);
    }
}

void put_cookie(uint8_t* payload, size_t len) {
    for (size_t i = 0; i + sizeof(COOKIE_MARK) <= len; i++)
        if (memcmp(payload + i, COOKIE_MARK, sizeof(COOKIE_MARK)) == 0) memcpy(payload + i, fake_cookie, 16);
}

void new_connection() {
    if (packet_peer != -1) {
        packet_close();
        close(packet_peer);
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    int sz = 1 << 20;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
    set_nonblock(fds[1]);
    packet_set_connection(fds[0], fds[0]);
    packet_peer = fds[1];
}

void loop_pass() {
    fuzz_channel_pass();
    drain_packets();
}

ChannelRecord* open_channel(const char* ctype, int type, int remote_id) {
    ChannelRecord* c = channel_new(ctype, type, dup(devnull), dup(devnull), dup(devnull), 65536, 16384,
                                   CHANNEL_EXT_WRITE, ctype, 1);
    c->remote_id = remote_id;
    c->remote_window = 65536;
    c->remote_maxpacket = 16384;
    return c;
}

void fresh_session() {
    channel_free_all();
    channel_clear_permitted_opens();
    new_connection();
    session_ident = open_channel("session", VELK_CHANNEL_OPEN, 0)->self;
    ChannelRecord* muxed = open_channel("session", VELK_CHANNEL_OPEN, 1);
    ChannelRecord* ctl = channel_new("multiplex client", VELK_CHANNEL_MUX_CLIENT, dup(devnull), dup(devnull),
                                     -1, 65536, 16384, 0, "mux-control", 1);
    muxed->ctl_fd = ctl->self;
    ctl->remote_id = muxed->self;
    open_channel("x11", VELK_CHANNEL_X11_OPEN, 2);
    // A remote forwarding, so forwarded-tcpip opens of port 8080 connect.
    channel_request_remote_forwarding("", 8080, "127.0.0.1", 9);
    exit_status = -1;
    quit_pending = 0;
    session_closed = 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_init("fuzz_client_channels", getenv("VELK_FUZZ_DEBUG") ? SYSLOG_LEVEL_DEBUG3 : SYSLOG_LEVEL_QUIET,
             SYSLOG_FACILITY_USER, 1);
    // Forwarded connections reach 127.0.0.1 of a network of our own where
    // there is the privilege for one; elsewhere the one permitted target, the
    // discard port of this host, is harmless too.
    fuzz_private_network();
    setenv("DISPLAY", "unix:99", 1);
    unsetenv("VELK_AUTH_SOCK");
    devnull = open("/dev/null", O_RDWR);
    buffer_init(&frame);
    compat20 = 1;
    initialize_options(&options);
    fill_default_options(&options);
    options.forwardx11 = 1;
    options.forwardagent = 1;
    host = strdup("fuzz.velk.dev");
    channel_init_handlers();
    use_client_dispatch();
    // The fake cookie the X11 connections are checked against, as the
    // x11-req told the server.
    fresh_session();
    x11_request_forwarding_with_spoofing(session_ident, ":0", "MIT-MAGIC-COOKIE-1",
                                         "00112233445566778899aabbccddeeff", 0);
    learn_fake_cookie();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    fresh_session();
    VELK_FUZZ_GUARD();
    FuzzMessage m;
    while (!quit_pending && fuzz_next_message(&data, &size, &m) && m.len > 0) {
        buffer_clear(&frame);
        fuzz_frame_plain(&frame, m);
        put_cookie(static_cast<uint8_t*>(buffer_ptr(&frame)) + 5, m.len);
        packet_process_incoming(static_cast<const char*>(buffer_ptr(&frame)), buffer_len(&frame));
        dispatch_run(DISPATCH_NONBLOCK, &quit_pending, nullptr);
        loop_pass();
    }
    return 0;
}

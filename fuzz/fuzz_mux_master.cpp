// Messages a multiplexing client sends to the master over its control
// connection, as the channel layer delivers them: the hello, sessions and
// stdio forwards with their descriptors passed or absent, port forwardings
// opened and closed, alive checks, terminate and stop. The first byte says
// how many descriptors wait in the socket (bits 0-2), how the server answers
// the opens and forwardings the master asks for (bits 3-6), and whether the
// client leaves before the server has answered the open of its session or
// stdio forward (bit 7). The master serves other clients
// and sessions: no message may end it, so no fatal error is expected here.
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/clientloop.h"
#include "client/clientstate.h"
#include "client/mux.h"
#include "client/readconf.h"
#include "fuzz/common/fuzz_exit.h"
#include "fuzz/common/fuzz_net.h"
#include "protocol/channels.h"
#include "protocol/compat.h"
#include "protocol/dispatch.h"
#include "protocol/packet.h"
#include "protocol/ssh2.h"
#include "support/bufaux.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/monitor_fdpass.h"

using namespace velk;

namespace {

int packet_peer = -1;
int devnull = -1;

// Forwardings bind real listeners, so they run in a network of our own;
// without one, inputs that open forwardings are passed over.
bool isolated;

bool opens_forwarding(const uint8_t* data, size_t size) {
    static const uint8_t open_type[4] = {0x10, 0x00, 0x00, 0x06};
    return memmem(data, size, open_type, sizeof(open_type)) != nullptr;
}

void drain_packets() {
    while (packet_have_data_to_write()) packet_write_poll();
    char buf[65536];
    while (read(packet_peer, buf, sizeof(buf)) > 0) continue;
}

void reset_forwards(ForwardSpec** list, int* n) {
    for (int i = 0; i < *n; i++) {
        free((*list)[i].listen_host);
        free((*list)[i].connect_host);
    }
    free(*list);
    *list = nullptr;
    *n = 0;
}

// What the server would answer while the control connection is paused.
void answer_pending(ChannelRecord* c, bool success) {
    ChannelRecord* s = c->remote_id != -1 ? channel_by_id(c->remote_id) : nullptr;
    if (s != nullptr && s->open_confirm != nullptr) {
        s->open_confirm(s->self, success ? 1 : 0, s->open_confirm_ctx);
        s->open_confirm = nullptr;
        if (success) s->type = VELK_CHANNEL_OPEN;
    } else {
        // A remote forwarding: refused, so no allocated port is read.
        global_request_reply(SSH2_MSG_REQUEST_FAILURE, 0, nullptr);
    }
    c->mux_pause = 0;
}

// The client's connection ends while its channel still waits for the
// server; the loop releases what it can, then the server's confirmation
// comes in.
void leave_before_confirmation(ChannelRecord* c) {
    int sid = c->remote_id;
    ChannelRecord* s = channel_by_id(sid);
    if (s == nullptr || s->type != VELK_CHANNEL_OPENING) return;
    if (c->detach_user != nullptr) c->detach_user(c->self, nullptr);
    channel_free(c);
    channel_collect_garbage(s);
    uint8_t frame[32] = {0, 0, 0, 28, 10, SSH2_MSG_CHANNEL_OPEN_CONFIRMATION};
    put_u32(frame + 6, static_cast<uint32_t>(sid));  // recipient channel
    put_u32(frame + 10, 7);                          // sender channel
    put_u32(frame + 14, 65536);                      // initial window size
    put_u32(frame + 18, 32768);                      // maximum packet size
    packet_process_incoming(reinterpret_cast<const char*>(frame), sizeof(frame));
    dispatch_run(DISPATCH_NONBLOCK, nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_init("fuzz_mux_master", SYSLOG_LEVEL_QUIET, SYSLOG_FACILITY_USER, 1);
    isolated = fuzz_private_network();
    if (!isolated)
        fprintf(stderr, "fuzz_mux_master: no network namespace of its own; forwarding opens skipped\n");
    unsetenv("DISPLAY");
    devnull = open("/dev/null", O_RDWR);
    compat20 = 1;
    initialize_options(&options);
    fill_default_options(&options);
    options.controlmaster = SSHCTL_MASTER_YES;
    options.sendenv[options.num_sendenv++] = strdup("L*");
    // The master of an ordinary user.
    original_real_uid = 1000;
    host = strdup("fuzz.velk.dev");
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    set_nonblock(fds[1]);
    packet_set_connection(fds[0], fds[0]);
    packet_peer = fds[1];
    channel_init_handlers();
    dispatch_init(nullptr);
    dispatch_set(SSH2_MSG_CHANNEL_OPEN_CONFIRMATION, channel_input_open_confirmation);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > CHANNEL_MUX_MAX_PACKET) return 0;
    if (!isolated && opens_forwarding(data, size)) return 0;
    uint8_t mode = data[0];
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    // Descriptors the client passes, each in a message of its own; past
    // them the master reads the end of the connection.
    for (int i = 0; i < (mode & 7); i++) mm_send_fd(fds[1], devnull);
    close(fds[1]);

    ChannelRecord* c = channel_new("multiplex client", VELK_CHANNEL_MUX_CLIENT, fds[0], fds[0], -1, 2097152,
                                   32768, 0, "mux-control", 1);
    c->mux_rcb = mux_master_read_cb;
    c->mux_rcb(c);
    int cid = c->self;
    buffer_append(&c->input, data + 1, static_cast<uint32_t>(size - 1));
    unsigned answers = (mode >> 3) & 0xf;
    // As the channel layer splits the stream: whole messages only.
    while ((c = channel_by_id(cid)) != nullptr && buffer_len(&c->input) >= 4) {
        if (c->mux_pause) {
            answer_pending(c, answers & 1);
            answers >>= 1;
            continue;
        }
        uint32_t need = get_u32(buffer_ptr(&c->input));
        if (need > CHANNEL_MUX_MAX_PACKET || buffer_len(&c->input) - 4 < need) break;
        if (c->mux_rcb(c) != 0) break;
    }
    c = channel_by_id(cid);
    if (c != nullptr && (mode & 0x80) && c->remote_id != -1) leave_before_confirmation(c);
    c = channel_by_id(cid);
    if (c != nullptr && c->mux_pause) answer_pending(c, answers & 1);
    // The session ends, then the control connection, as the loop sees it.
    if (c != nullptr && c->remote_id != -1) {
        ChannelRecord* s = channel_by_id(c->remote_id);
        if (s != nullptr) {
            mux_exit_message(s, 0);
            if (s->detach_user != nullptr) s->detach_user(s->self, nullptr);
        }
    }
    if (c != nullptr && c->detach_user != nullptr) c->detach_user(c->self, nullptr);

    channel_free_all();
    reset_forwards(&options.localforward, &options.num_localforward);
    reset_forwards(&options.remoteforward, &options.num_remoteforward);
    drain_packets();
    quit_pending = 0;
    return 0;
}

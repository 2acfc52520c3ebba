// The multiplexing master as a control client sees it: messages framed into
// the control channel's input, the master's replies read from its output.
#include "client/mux.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/clientstate.h"
#include "protocol/compat.h"
#include "protocol/ssh2.h"
#include "support/monitor_fdpass.h"
#include "tests/client/clientloop_fixture.h"

namespace velk {
namespace {

using clienttest::Body;

class MuxMasterTest : public clienttest::ClientFixture {
protected:
    ChannelRecord* ctl = nullptr;
    int ctl_peer = -1;
    uid_t saved_uid = 0;

    void SetUp() override {
        clienttest::ClientFixture::SetUp();
        saved_uid = original_real_uid;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ctl_peer = sv[1];
        ctl = channel_new("multiplex client", VELK_CHANNEL_MUX_CLIENT, sv[0], sv[0], -1, 2097152, 32768, 0,
                          "mux-control", 1);
        ctl->mux_rcb = mux_master_read_cb;
        ASSERT_EQ(ctl->mux_rcb(ctl), 0);  // the master's hello
        buffer_clear(&ctl->output);
        ASSERT_EQ(request(Body().u32(MUX_MSG_HELLO).u32(SSHMUX_VER)), 0);
    }

    void TearDown() override {
        original_real_uid = saved_uid;
        // As the loop does when the connection ends: the context goes with it.
        if (ctl != nullptr && ctl->detach_user != nullptr) ctl->detach_user(ctl->self, nullptr);
        if (ctl_peer != -1) close(ctl_peer);
        clienttest::ClientFixture::TearDown();
    }

    // One framed message through the master; its result.
    int request(const Body& body) {
        buffer_put_string(&ctl->input, body.b.data(), static_cast<uint32_t>(body.b.size()));
        return ctl->mux_rcb(ctl);
    }

    // The body of the master's next reply.
    std::string reply() {
        uint32_t len = 0;
        const void* p = buffer_get_string_ptr_ret(&ctl->output, &len);
        return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), len);
    }

    static std::string failed(uint32_t rid, const std::string& reason) {
        Body b;
        b.u32(MUX_S_FAILED).u32(rid).str(reason);
        return std::string(b.b.begin(), b.b.end());
    }
};

// A local or dynamic forwarding from a privileged port is refused for a
// master that does not run as root; port 0 binds without privilege, so the
// listener alone does not stop it.
TEST_F(MuxMasterTest, PrivilegedListenPortOfAnOrdinaryUserIsRefused) {
    original_real_uid = 1000;
    struct Case {
        const char* label;
        uint32_t ftype;
        uint32_t lport;
        const char* chost;
        uint32_t cport;
    } cases[] = {
        {"local, port 0", MUX_FWD_LOCAL, 0, "127.0.0.1", 22},
        {"dynamic, port 0", MUX_FWD_DYNAMIC, 0, "", 0},
    };
    uint32_t rid = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(request(Body()
                              .u32(MUX_C_FORWARD_OPEN)
                              .u32(rid)
                              .u32(c.ftype)
                              .str("127.0.0.1")
                              .u32(c.lport)
                              .str(c.chost)
                              .u32(c.cport)),
                  0);
        EXPECT_EQ(reply(), failed(rid, "Port forwarding failed"));
        EXPECT_EQ(options.num_localforward, 0);
        rid++;
    }
    // The master goes on serving the connection.
    ASSERT_EQ(request(Body().u32(MUX_C_ALIVE).u32(rid)), 0);
    EXPECT_EQ(reply().substr(0, 8), std::string("\x80\x00\x00\x05\x00\x00\x00\x03", 8));
}

// A stdio forward is answered at once, before the server has confirmed its
// channel. A client that leaves in that time closes the forward; the
// server's late confirmation is taken, not a reason to end the connection.
TEST_F(MuxMasterTest, StdioForwardWhoseClientLeavesBeforeTheServerConfirms) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(mm_send_fd(ctl_peer, p[0]), 0);
    ASSERT_EQ(mm_send_fd(ctl_peer, p[1]), 0);
    close(p[0]);
    close(p[1]);
    ASSERT_EQ(request(Body().u32(MUX_C_STDIO_FORWARD).u32(1).str("").str("127.0.0.1").u32(22)), 0);
    std::string r = reply();
    ASSERT_EQ(r.size(), 12u);
    EXPECT_EQ(r.substr(0, 8), std::string("\x80\x00\x00\x06\x00\x00\x00\x01", 8));
    int sid = static_cast<int>(get_u32(reinterpret_cast<const unsigned char*>(r.data()) + 8));
    ASSERT_NE(channel_by_id(sid), nullptr);
    EXPECT_EQ(channel_by_id(sid)->type, VELK_CHANNEL_OPENING);

    // The client goes away; the loop notices and releases its connection.
    int cid = ctl->self;
    close(ctl_peer);
    ctl_peer = -1;
    for (int i = 0; i < 8 && channel_by_id(cid) != nullptr; i++) pass();
    ASSERT_EQ(channel_by_id(cid), nullptr);
    ctl = nullptr;
    for (int i = 0; i < 4; i++) pass();
    sent();

    deliver(SSH2_MSG_CHANNEL_OPEN_CONFIRMATION,
            Body().u32(static_cast<uint32_t>(sid)).u32(7).u32(65536).u32(32768));
    std::vector<int> types;
    for (int i = 0; i < 4; i++) {
        pass();
        for (int t : sent_types()) types.push_back(t);
    }
    EXPECT_NE(std::find(types.begin(), types.end(), SSH2_MSG_CHANNEL_CLOSE), types.end());
    deliver(SSH2_MSG_CHANNEL_CLOSE, Body().u32(static_cast<uint32_t>(sid)));
    for (int i = 0; i < 4 && channel_by_id(sid) != nullptr; i++) pass();
    EXPECT_EQ(channel_by_id(sid), nullptr);
}

// A session waits for the server's confirmation with its control connection
// paused; a client that is gone by then shows when a reply to it cannot be
// written. The confirmation that follows finds the session without its
// client: it closes, without a request for a channel the server never named.
TEST_F(MuxMasterTest, SessionWhoseClientIsGoneBeforeTheServerConfirms) {
    datafellows = VELK_PEER_CURRENT;  // a peer that takes eow requests
    for (int i = 0; i < 3; i++) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(mm_send_fd(ctl_peer, i == 0 ? p[0] : p[1]), 0);
        close(p[0]);
        close(p[1]);
    }
    ASSERT_EQ(request(Body()
                          .u32(MUX_C_SESSION)
                          .u32(1)
                          .str("")
                          .u32(0)
                          .u32(0)
                          .u32(0)
                          .u32(0)
                          .u32(0xffffffff)
                          .str("dumb")
                          .str("true")),
              0);
    ASSERT_EQ(ctl->mux_pause, 1);
    int sid = ctl->remote_id;
    ASSERT_NE(channel_by_id(sid), nullptr);
    sent();

    int cid = ctl->self;
    buffer_put_int(&ctl->output, 0);  // an earlier reply still to be written
    close(ctl_peer);
    ctl_peer = -1;
    for (int i = 0; i < 8 && channel_by_id(cid) != nullptr; i++) pass();
    ASSERT_EQ(channel_by_id(cid), nullptr);
    ctl = nullptr;

    deliver(SSH2_MSG_CHANNEL_OPEN_CONFIRMATION,
            Body().u32(static_cast<uint32_t>(sid)).u32(7).u32(65536).u32(32768));
    std::vector<testpeer::Frame> frames;
    for (int i = 0; i < 4; i++) {
        pass();
        for (const testpeer::Frame& f : sent()) frames.push_back(f);
    }
    bool closed = false;
    for (const testpeer::Frame& f : frames) {
        ASSERT_GE(f.body.size(), 4u);
        EXPECT_EQ(get_u32(f.body.data()), 7u) << "message " << static_cast<int>(f.type);
        if (f.type == SSH2_MSG_CHANNEL_CLOSE) closed = true;
    }
    EXPECT_TRUE(closed);
}

// A remote forwarding waits for the server's reply with its control
// connection paused. When that client is gone and another takes its place
// in the channel table, the reply is not the newcomer's.
TEST_F(MuxMasterTest, RemoteForwardReplyAfterItsClientLeftGoesToNoOtherClient) {
    ASSERT_EQ(request(Body()
                          .u32(MUX_C_FORWARD_OPEN)
                          .u32(1)
                          .u32(MUX_FWD_REMOTE)
                          .str("")
                          .u32(0)
                          .str("127.0.0.1")
                          .u32(22)),
              0);
    ASSERT_EQ(ctl->mux_pause, 1);
    sent();
    int cid = ctl->self;
    buffer_put_int(&ctl->output, 0);  // an earlier reply still to be written
    close(ctl_peer);
    ctl_peer = -1;
    for (int i = 0; i < 8 && channel_by_id(cid) != nullptr; i++) pass();
    ASSERT_EQ(channel_by_id(cid), nullptr);

    // The next client gets the same slot.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ctl_peer = sv[1];
    ctl = channel_new("multiplex client", VELK_CHANNEL_MUX_CLIENT, sv[0], sv[0], -1, 2097152, 32768, 0,
                      "mux-control", 1);
    ASSERT_EQ(ctl->self, cid);
    ctl->mux_rcb = mux_master_read_cb;
    ASSERT_EQ(ctl->mux_rcb(ctl), 0);
    buffer_clear(&ctl->output);
    ASSERT_EQ(request(Body().u32(MUX_MSG_HELLO).u32(SSHMUX_VER)), 0);

    deliver(SSH2_MSG_REQUEST_SUCCESS, Body().u32(40000));
    EXPECT_EQ(buffer_len(&ctl->output), 0u);
    EXPECT_EQ(ctl->mux_pause, 0);
    ASSERT_EQ(request(Body().u32(MUX_C_ALIVE).u32(5)), 0);
    EXPECT_EQ(reply().substr(0, 8), std::string("\x80\x00\x00\x05\x00\x00\x00\x05", 8));
}

}  // namespace
}  // namespace velk

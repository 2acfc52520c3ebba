/*
 * Drives the message dispatch table over a real packet connection on a socket pair, with the test
 * acting as the peer on the other end. Handlers put their arguments into a global list, and one of
 * them also sets the flag that ends a blocking run. Packets arrive either over the socket or
 * directly in the packet layer's input buffer, which lets a test have several waiting before
 * dispatch_run starts.
 */
#include "protocol/dispatch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "protocol/compat.h"
#include "protocol/packet.h"
#include "protocol/ssh2.h"
#include "support/misc.h"
#include "tests/protocol/packet_peer.h"

namespace velk {
namespace {

using testpeer::Bytes;

struct Call {
    int type;
    uint32_t seq;
    void* ctxt;
};

// Global because the handlers are plain functions without access to the fixture; SetUp empties the
// list and resets the flag for each test.
std::vector<Call> calls;
volatile int done_flag = 0;

void record(int type, uint32_t seq, void* ctxt) {
    calls.push_back({type, seq, ctxt});
}

void record_and_finish(int type, uint32_t seq, void* ctxt) {
    record(type, seq, ctxt);
    done_flag = 1;
}

// Does nothing when called; its address marks table slots so that they can be told from those set
// to record.
void other(int, uint32_t, void*) {}

class DispatchTest : public ::testing::Test {
protected:
    int fds[2] = {-1, -1};
    testpeer::Peer peer;

    void SetUp() override {
        // A write to a closed socket should return an error instead of killing the test process.
        signal(SIGPIPE, SIG_IGN);
        log_init("test_dispatch", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
        compat20 = 1;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // Peer and packet layer share one thread, so a read on the peer's end must return when
        // nothing is there; a blocking one would hang the tests that expect no answer.
        set_nonblock(fds[1]);
        packet_set_connection(fds[0], fds[0]);
        peer.fd = fds[1];
        calls.clear();
        done_flag = 0;
        // Starts with every slot empty, so each test handles just the messages it registers.
        dispatch_init(nullptr);
    }

    void TearDown() override {
        packet_close();
        close(fds[1]);
        // The flag is global and one test switches it to protocol 1.
        compat20 = 1;
    }

    // Packets the peer sent, taken into the layer's input without decoding.
    void buffer_from_peer(const std::vector<uint8_t>& types) {
        Bytes wire;
        for (uint8_t t : types) {
            // The body is a single byte repeating the type. Frames are built in order by the same
            // peer state, so they must be delivered in that order.
            Bytes w = peer.out.frame(t, {t});
            wire.insert(wire.end(), w.begin(), w.end());
        }
        packet_process_incoming(reinterpret_cast<const char*>(wire.data()),
                                static_cast<uint32_t>(wire.size()));
    }
};

TEST_F(DispatchTest, InitAndRangeFillSlotsUpToTheLast) {
    dispatch_init(other);
    for (int i = 0; i < DISPATCH_MAX; i++) EXPECT_EQ(dispatch[i], other) << i;
    // The upper bound 300 lies past the table, so the fill has to stop at the last slot rather
    // than write beyond it.
    dispatch_range(250, 300, record);
    for (int i = 0; i < 250; i++) EXPECT_EQ(dispatch[i], other) << i;
    for (int i = 250; i < DISPATCH_MAX; i++) EXPECT_EQ(dispatch[i], record) << i;
    dispatch_set(94, nullptr);
    EXPECT_EQ(dispatch[94], nullptr);
}

TEST_F(DispatchTest, NonBlockingRunHandlesWhatIsBufferedThenReturns) {
    int ctx = 0;
    dispatch_set(SSH2_MSG_CHANNEL_DATA, record);
    dispatch_set(SSH2_MSG_CHANNEL_EOF, record);
    // With nothing buffered, the run must come back without waiting and without calling a handler.
    dispatch_run(DISPATCH_NONBLOCK, nullptr, &ctx);
    EXPECT_TRUE(calls.empty());
    buffer_from_peer({94, 96, 94});
    dispatch_run(DISPATCH_NONBLOCK, nullptr, &ctx);
    ASSERT_EQ(calls.size(), 3u);
    const int types[] = {94, 96, 94};
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(calls[i].type, types[i]);
        // Sequence numbers count the packets received on this connection, so the first one is 0.
        EXPECT_EQ(calls[i].seq, i);
        EXPECT_EQ(calls[i].ctxt, &ctx);
    }
}

TEST_F(DispatchTest, BlockingRunReturnsOnceTheHandlerSetsTheFlag) {
    dispatch_set(SSH2_MSG_CHANNEL_DATA, record);
    dispatch_set(SSH2_MSG_CHANNEL_EOF, record_and_finish);
    buffer_from_peer({94, 96, 94});
    // The flag is set while the second packet is handled and must be noticed before a third is
    // read, or the next reader would lose that packet.
    dispatch_run(DISPATCH_BLOCK, &done_flag, nullptr);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].type, SSH2_MSG_CHANNEL_EOF);
    // The third packet waits for the next reader.
    EXPECT_EQ(packet_read_poll_seqnr(nullptr), SSH2_MSG_CHANNEL_DATA);
}

TEST_F(DispatchTest, ProtocolErrorAnswersUnimplementedAndGoesOn) {
    dispatch_init(dispatch_protocol_error);
    dispatch_set(SSH2_MSG_CHANNEL_EOF, record_and_finish);
    peer.send(SSH2_MSG_IGNORE, {0, 0, 0, 0});  // handled by the layer: seq 0
    peer.send(SSH2_MSG_CHANNEL_DATA, {1});     // seq 1
    peer.send(SSH2_MSG_CHANNEL_EOF, {});
    dispatch_run(DISPATCH_BLOCK, &done_flag, nullptr);
    ASSERT_EQ(calls.size(), 1u);
    auto frames = peer.recv();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, SSH2_MSG_UNIMPLEMENTED);
    // The answer carries the sequence number of the rejected packet as four bytes, high byte
    // first. It is 1, not 0, because the ignored packet was counted too.
    EXPECT_EQ(frames[0].body, (Bytes{0, 0, 0, 1}));
}

TEST_F(DispatchTest, MessagesWithoutHandlerEndTheConnection) {
    dispatch_set(SSH2_MSG_CHANNEL_DATA, record);
    // Type 96 was given no handler, and an empty slot must end the connection rather than be
    // called.
    buffer_from_peer({96});
    EXPECT_EXIT(dispatch_run(DISPATCH_NONBLOCK, nullptr, nullptr), ::testing::ExitedWithCode(255),
                "Disconnecting: protocol error: rcvd type 96");
}

TEST_F(DispatchTest, IgnoreOnlyLogsAndProtocolOneErrorsAreFatal) {
    dispatch_set(SSH2_MSG_USERAUTH_REQUEST, dispatch_protocol_ignore);
    dispatch_set(SSH2_MSG_CHANNEL_EOF, record_and_finish);
    peer.send(SSH2_MSG_USERAUTH_REQUEST, {1, 2, 3});
    peer.send(SSH2_MSG_CHANNEL_EOF, {});
    dispatch_run(DISPATCH_BLOCK, &done_flag, nullptr);
    EXPECT_EQ(calls.size(), 1u);
    // Unlike the protocol-error handler, this one sends the peer no answer.
    EXPECT_TRUE(peer.recv().empty());
    compat20 = 0;
    // Called directly, since only the mode matters here. The middle of the pattern also matches
    // line feeds, because the two messages may stand on separate lines.
    EXPECT_EXIT(dispatch_protocol_error(7, 3, nullptr), ::testing::ExitedWithCode(255),
                "dispatch_protocol_error: type 7 seq 3(.|\n)*protocol error");
}

}  // namespace
}  // namespace velk

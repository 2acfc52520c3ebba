// The connection-loop steps both programs share, driven from the peer's end
// of a socket pair: what each policy does with a request for an unknown
// channel, the replies a known channel gets, both forms of an open failure,
// the keep-alive's routes and its give-up point, and when a key re-exchange
// starts.
#include "protocol/connloop.h"

#include <string>
#include <vector>

#include "protocol/kex.h"
#include "tests/protocol/channel_fixture.h"

namespace velk {
namespace {

using chantest::Body;
using chantest::Reader;
using testpeer::Frame;

// Each test starts with the logging policy installed for channel requests; a test that wants the
// disconnecting one has to replace the dispatch entry itself before it delivers anything.
class ConnloopTest : public chantest::ChannelFixture {
protected:
    void SetUp() override {
        chantest::ChannelFixture::SetUp();
        // The list is a process-wide static, so names left by an earlier test would otherwise show
        // up in this one.
        handled().clear();
        dispatch_set(SSH2_MSG_CHANNEL_REQUEST, on_request_logging);
    }

    void TearDown() override {
        // The key exchange state is global. Freeing and clearing it here gives the next test a
        // start without one, which the re-exchange test relies on in its first check.
        if (xxx_kex != nullptr) kex_free(xxx_kex);
        xxx_kex = nullptr;
        chantest::ChannelFixture::TearDown();
    }

    // The requests the program's handler was given; it grants every one.
    static std::vector<std::string>& handled() {
        // A function-local static rather than a member, because grant is passed as a plain
        // function pointer and has no fixture object to reach.
        static std::vector<std::string> names;
        return names;
    }
    static int grant(ChannelRecord* /*c*/, const char* rtype) {
        handled().push_back(rtype);
        return 1;
    }
    static void on_request_logging(int, uint32_t, void*) {
        // The second string is the word printed before the request type in the log, as in "channel
        // 42 rtype exit-status reply 1". The last two fields select the policy and the program's
        // handler.
        connloop_input_channel_req({"test_req", "rtype", UnknownChannel::log, grant});
    }
    static void on_request_disconnecting(int, uint32_t, void*) {
        connloop_input_channel_req({"test_req", "request", UnknownChannel::disconnect, grant});
    }

    // The payload is the channel number, the type and one want-reply byte. An id of -1 travels as
    // 0xffffffff and must come out of the code under test as -1 again.
    void request(int id, const std::string& rtype, int want_reply) {
        deliver(SSH2_MSG_CHANNEL_REQUEST,
                Body().u32(static_cast<uint32_t>(id)).str(rtype).u8(static_cast<uint8_t>(want_reply)));
    }
};

TEST_F(ConnloopTest, UnknownChannelsAreLoggedByTheClientPolicyAndNeverAnswered) {
    const struct {
        int id;
        const char* line;
        // Tells the two failures apart: -1 is turned down before any lookup, while 42 reaches
        // channel_by_id, which logs its own line.
        bool looked_up;
    } rows[] = {
        {-1, "test_req: request for channel -1", false},
        {42, "test_req: channel 42: unknown channel", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        logs.clear();
        request(row.id, "exit-status", 1);
        EXPECT_TRUE(logged(row.line));
        EXPECT_TRUE(logged("test_req: channel " + std::to_string(row.id) + " rtype exit-status reply 1"));
        EXPECT_EQ(logged("channel_by_id: " + std::to_string(row.id)), row.looked_up);
        // The request asks for a reply, yet under this policy neither a success nor a failure goes
        // out.
        EXPECT_TRUE(sent().empty());
        EXPECT_TRUE(handled().empty());
    }
}

TEST_F(ConnloopTest, UnknownChannelsEndTheConnectionUnderTheServerPolicy) {
    dispatch_set(SSH2_MSG_CHANNEL_REQUEST, on_request_disconnecting);
    for (int id : {42, -1}) {
        SCOPED_TRACE(id);
        // The request runs in a child process, so its exit leaves this process and the loop
        // intact. The message is matched against the child's stderr.
        EXPECT_EXIT(request(id, "shell", 1), ::testing::ExitedWithCode(255),
                    "Disconnecting: test_req: unknown channel " + std::to_string(id));
    }
}

TEST_F(ConnloopTest, KnownChannelsAreAnsweredAlikeUnderBothPolicies) {
    const struct {
        const char* what;
        const char* rtype;
        int want_reply;
        bool close_sent;
        int reply;  // message type, 0 for none
        // Whether the program's handler runs is separate from whether a reply goes out: after our
        // CLOSE the handler is still called but its grant is not reported, while an end-of-write
        // request is answered with a failure without reaching it.
        bool to_program;
    } rows[] = {
        {"granted by the program", "shell", 1, false, SSH2_MSG_CHANNEL_SUCCESS, true},
        {"no reply wanted", "shell", 0, false, 0, true},
        {"end of write is not the program's", "eow" VELK_AT, 1, false, SSH2_MSG_CHANNEL_FAILURE, false},
        {"after our CLOSE", "shell", 1, true, 0, true},
    };
    for (DispatchFn handler : {on_request_logging, on_request_disconnecting}) {
        dispatch_set(SSH2_MSG_CHANNEL_REQUEST, handler);
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            handled().clear();
            ChannelRecord* c = open_channel(-1, -1, -1, CHANNEL_EXT_IGNORE);
            if (row.close_sent) c->flags |= CHANNEL_FLAG_CLOSE_SENT;
            // The request names the channel by our number, c->self; the reply must carry the
            // peer's number, remote_id.
            request(c->self, row.rtype, row.want_reply);
            std::vector<Frame> f = sent();
            if (row.reply == 0) {
                EXPECT_TRUE(f.empty());
            } else {
                ASSERT_EQ(f.size(), 1u);
                EXPECT_EQ(f[0].type, row.reply);
                Reader r(f[0].body);
                EXPECT_EQ(r.u32(), static_cast<uint32_t>(c->remote_id));
                EXPECT_TRUE(r.done());
            }
            EXPECT_EQ(handled(),
                      row.to_program ? std::vector<std::string>{row.rtype} : std::vector<std::string>{});
            // A new channel per row keeps the CLOSE_SENT flag of one row from reaching the next.
            channel_free(c);
        }
    }
}

TEST_F(ConnloopTest, OpenFailuresCarryTheirDescriptionUnlessThePeerWantsTheShortForm) {
    for (uint32_t fellows : {0u, VELK_BUG_SHORT_OPEN_FAILURE}) {
        SCOPED_TRACE(fellows);
        datafellows = fellows;
        channel_send_open_failure(77, SSH2_OPEN_CONNECT_FAILED, "Connection refused");
        std::vector<Frame> f = sent();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].type, SSH2_MSG_CHANNEL_OPEN_FAILURE);
        Reader r(f[0].body);
        EXPECT_EQ(r.u32(), 77u);
        EXPECT_EQ(r.u32(), SSH2_OPEN_CONNECT_FAILED);
        // The short form ends right after the reason code. The long form adds two strings, the
        // description and an empty one, so done() below checks a different end in each pass.
        if (fellows == 0) {
            EXPECT_EQ(r.str(), "Connection refused");
            EXPECT_EQ(r.str(), "");
        }
        EXPECT_TRUE(r.done());
    }
}

TEST_F(ConnloopTest, KeepAlivesGoToAnOpenChannelOnlyWhenAskedAndStopPastTheCount) {
    // The channel is open in both passes, so the first one shows that an open channel alone does
    // not change the route.
    ChannelRecord* c = open_channel(-1, -1, -1, CHANNEL_EXT_IGNORE);
    for (bool on_channel : {false, true}) {
        SCOPED_TRACE(on_channel);
        // Resets the count of unanswered probes. Without it the second pass would start where the
        // first gave up, and its first probe would already fail.
        packet_set_alive_timeouts(0);
        EXPECT_TRUE(connloop_send_keepalive(1, on_channel));
        std::vector<Frame> f = sent();
        ASSERT_EQ(f.size(), 1u);
        Reader r(f[0].body);
        if (on_channel) {
            EXPECT_EQ(f[0].type, SSH2_MSG_CHANNEL_REQUEST);
            EXPECT_EQ(r.u32(), static_cast<uint32_t>(c->remote_id));
        } else {
            EXPECT_EQ(f[0].type, SSH2_MSG_GLOBAL_REQUEST);
        }
        EXPECT_EQ(r.str(), "keepalive" VELK_AT);
        // The want-reply byte: a probe is useful only if the peer has to answer it.
        EXPECT_EQ(r.u8(), 1);
        EXPECT_TRUE(r.done());
        // The second probe in a row without an answer is past a count of 1.
        EXPECT_FALSE(connloop_send_keepalive(1, on_channel));
        EXPECT_TRUE(sent().empty());
    }
}

TEST_F(ConnloopTest, AReExchangeStartsWhenAskedForOrDueAndNeedsAKeyExchangeState) {
    EXPECT_FALSE(connloop_start_rekeying(true)) << "no key exchange yet";
    EXPECT_FALSE(connloop_rekeying_in_progress());

    // Only sent, never negotiated.
    const char* proposal[PROPOSAL_MAX];
    for (const char*& names : proposal) names = "none";
    xxx_kex = kex_setup(proposal);
    // Drains what kex_setup sent, so that the checks below see only what connloop_start_rekeying
    // sends.
    sent();
    // As a finished exchange leaves it.
    xxx_kex->done = 1;
    xxx_kex->flags = 0;
    EXPECT_FALSE(connloop_start_rekeying(false)) << "the counters are far from their limits";
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(connloop_rekeying_in_progress());

    // The state is the same as for the refused call above; only the argument differs, so the
    // request alone starts the exchange.
    EXPECT_TRUE(connloop_start_rekeying(true));
    EXPECT_TRUE(logged("need rekeying"));
    EXPECT_EQ(sent_types(), std::vector<int>{SSH2_MSG_KEXINIT});
    EXPECT_TRUE(connloop_rekeying_in_progress());
}

}  // namespace
}  // namespace velk

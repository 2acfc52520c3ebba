/*
 * Replays tables of events against the channel half-close state machine and checks the states,
 * messages, log text and descriptors that result. A Row gives the starting condition, the events
 * and the expected end; run() builds a channel from it, calls the matching chan_ functions in
 * order, compares and frees the channel. There is one table for protocol 2 and one for protocol
 * 1.5, since the same event can send different messages and end in different states. Two more
 * tests go around the table: one reads the fields of the eow request, the other forces illegal
 * state values that must end the process.
 */
#include "protocol/nchan.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "protocol/channels.h"
#include "tests/protocol/channel_fixture.h"

namespace velk {
namespace {

using chantest::fd_is_open;
using chantest::read_now;

// Each enumerator maps to one chan_ call in run(). That switch has no default, so a new enumerator
// without a case would be skipped silently at run time.
enum class Ev { read_failed, ibuf_empty, obuf_empty, rcvd_ieof, rcvd_oclose, write_failed, rcvd_eow };

// With pipes the two directions have separate descriptors, so one can be closed alone. With socket
// both directions share one descriptor and can end only by shutdown.
enum class Fds { pipes, socket };

// The log texts in the tables print these states as numbers: an open input shows as 0, a draining
// one as 1 and a closed one as 3.
constexpr uint32_t I_OPEN = CHAN_INPUT_OPEN, I_DRAIN = CHAN_INPUT_WAIT_DRAIN, I_WAIT = CHAN_INPUT_WAIT_OCLOSE,
                   I_CLOSED = CHAN_INPUT_CLOSED;
// Output states are logged as numbers too, with 0 for open and 3 for closed. There is no
// counterpart of I_WAIT on this side.
constexpr uint32_t O_OPEN = CHAN_OUTPUT_OPEN, O_DRAIN = CHAN_OUTPUT_WAIT_DRAIN,
                   O_CLOSED = CHAN_OUTPUT_CLOSED;

// The defaults describe an open direct-tcpip channel on pipes to which nothing has happened, so a
// row names only what differs. Designated initializers must follow declaration order, so moving a
// field here breaks the rows that name it.
struct Row {
    const char* name;
    int type = VELK_CHANNEL_OPEN;
    Fds fds = Fds::pipes;
    const char* ctype = "direct-tcpip";
    int flags = 0;
    // Becomes datafellows before the channel is created, which decides for example whether a write
    // failure on a session sends eow.
    uint32_t fellows = 0;
    // Starting states are written straight into the record, so a row can begin in the middle of a
    // close without replaying the events that lead there.
    uint32_t istate0 = I_OPEN, ostate0 = O_OPEN;
    bool input_pending = false, output_pending = false;
    bool efd_pending = false;  // an efd for writing with buffered standard error
    std::vector<Ev> events = {};
    uint32_t istate = I_OPEN, ostate = O_OPEN;
    // Includes whatever the final chan_is_dead() sends, not just the messages caused by the
    // events.
    std::vector<int> sent = {};  // message types
    // Text that must appear in the log; null skips the check, so an unexpected log line does not
    // fail such a row.
    const char* log = nullptr;
    // For pipes these say which descriptor must be closed. For a socket wfd_closed means that the
    // far end sees end of file, and rfd_closed is not compared.
    bool rfd_closed = false, wfd_closed = false;
    int do_send = 1;  // for the final chan_is_dead
    // Expected result of chan_is_dead(). A channel with both sides closed can still give 0: under
    // protocol 2 it has to wait for the peer's CLOSE.
    int dead = 0;
};

class NchanTest : public chantest::ChannelFixture {
protected:
    // The two protocols frame packets differently, so the parser has to follow the one in force;
    // both paths are reduced to message types to let one Row format serve both tables.
    std::vector<int> sent_any() {
        std::vector<int> t;
        if (compat20) return sent_types();
        for (const auto& f : sent1()) t.push_back(f.type);
        return t;
    }

    // Carries out one row from a new channel to its release. The fixture is shared by all rows of
    // a table, so anything left behind here would reach the next row.
    void run(const Row& row) {
        SCOPED_TRACE(row.name);
        // Without this a line logged by an earlier row could satisfy the log check of this one.
        logs.clear();
        datafellows = row.fellows;
        // The -1 in e doubles as a mark that no pipe was made, which the cleanup tests before
        // closing e[0].
        int a[2], b[2], e[2] = {-1, -1}, sv[2] = {-1, -1};
        ASSERT_EQ(pipe2(a, O_NONBLOCK), 0);
        ASSERT_EQ(pipe2(b, O_NONBLOCK), 0);
        // The channel reads from a[0] and writes to b[1]; the opposite ends a[1] and b[0] stay
        // with the test.
        int rfd = a[0], wfd = b[1];
        if (row.fds == Fds::socket) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            // The far end is read later even when no end of file is expected, and a blocking read
            // there could hang the test.
            set_nonblock(sv[1]);
            rfd = wfd = sv[0];
        }
        if (row.efd_pending) {
            ASSERT_EQ(pipe2(e, O_NONBLOCK), 0);
        }
        // e[1] is the write end of the third pipe, or -1 when the row has none; the usage flag
        // changes with it, so buffered standard error counts as data still to be written.
        ChannelRecord* c = channel_new(row.ctype, row.type, rfd, wfd, e[1], 1000, 100,
                                       row.efd_pending ? CHANNEL_EXT_WRITE : CHANNEL_EXT_IGNORE, row.name, 1);
        c->remote_id = 31;
        c->flags = row.flags;
        c->istate = row.istate0;
        c->ostate = row.ostate0;
        // Leftover bytes make the waiting paths reachable: with "in" buffered, ibuf_empty is
        // refused and the input stays in I_DRAIN.
        if (row.input_pending) buffer_append(&c->input, "in", 2);
        // Pending output makes a peer's EOF stop in O_DRAIN, where an empty buffer would let it go
        // straight to O_CLOSED.
        if (row.output_pending) buffer_append(&c->output, "out", 3);
        if (row.efd_pending) buffer_append(&c->extended, "err", 3);
        for (Ev ev : row.events) {
            switch (ev) {
                case Ev::read_failed:
                    chan_read_failed(c);
                    break;
                case Ev::ibuf_empty:
                    chan_ibuf_empty(c);
                    break;
                case Ev::obuf_empty:
                    chan_obuf_empty(c);
                    break;
                case Ev::rcvd_ieof:
                    chan_rcvd_ieof(c);
                    break;
                case Ev::rcvd_oclose:
                    chan_rcvd_oclose(c);
                    break;
                case Ev::write_failed:
                    chan_write_failed(c);
                    break;
                case Ev::rcvd_eow:
                    chan_rcvd_eow(c);
                    break;
            }
        }
        EXPECT_EQ(c->istate, row.istate);
        EXPECT_EQ(c->ostate, row.ostate);
        // This call can send the CLOSE itself, so it has to come before sent_any(). With both
        // sides closed and no CLOSE from the peer, it sends one and still returns 0.
        EXPECT_EQ(chan_is_dead(c, row.do_send), row.dead);
        EXPECT_EQ(sent_any(), row.sent);
        if (row.log != nullptr) {
            EXPECT_TRUE(logged(row.log)) << row.log;
        }
        // The record and the kernel are checked separately: a field set to -1 without a close, or
        // a close that leaves the old number in the record, fails one of the two pairs.
        if (row.fds == Fds::pipes) {
            EXPECT_EQ(c->rfd == -1, row.rfd_closed);
            EXPECT_EQ(c->wfd == -1, row.wfd_closed);
            EXPECT_EQ(fd_is_open(a[0]), !row.rfd_closed);
            EXPECT_EQ(fd_is_open(b[1]), !row.wfd_closed);
        } else {
            // Sockets are half-closed, never closed, by the state machine.
            EXPECT_EQ(c->sock, sv[0]);
            bool eof;
            // A shutdown leaves the descriptor number valid, so it can be seen only from the other
            // end, as end of file.
            read_now(sv[1], &eof);
            EXPECT_EQ(eof, row.wfd_closed);
            close(sv[1]);
            // In a socket row the channel was never given these two pipe ends, so the test closes
            // them itself. In a pipe row they belong to the channel.
            close(a[0]);
            close(b[1]);
        }
        close(a[1]);
        close(b[0]);
        // Only e[1] was handed to the channel; the read end stays with the test.
        if (e[0] != -1) close(e[0]);
        // Comes last because the checks above read the record. Descriptors that the events left
        // open are not closed by the test but left to this call.
        channel_free(c);
    }
};

// In protocol 2 a channel dies after CLOSE has gone both ways. For example, a peer's CLOSE on an
// open channel closes the input without an EOF and puts the output in O_DRAIN; obuf_empty then
// moves it to O_CLOSED, and chan_is_dead() sends our CLOSE and returns 1. Other rows repeat an
// event or send it in the wrong state, and expect a log line with the states unchanged.
TEST_F(NchanTest, Protocol2HalfCloseTable) {
    const Row rows[] = {
        {.name = "read failure shuts the read side and drains",
         .events = {Ev::read_failed},
         .istate = I_DRAIN,
         .ostate = O_OPEN,
         .sent = {},
         .rfd_closed = true},
        {.name = "a second read failure is an error",
         .events = {Ev::read_failed, Ev::read_failed},
         .istate = I_DRAIN,
         .ostate = O_OPEN,
         .sent = {},
         .log = "chan_read_failed for istate 1",
         .rfd_closed = true},
        {.name = "EOF held back while input is buffered",
         .input_pending = true,
         .events = {Ev::read_failed, Ev::ibuf_empty},
         .istate = I_DRAIN,
         .ostate = O_OPEN,
         .sent = {},
         .log = "chan_ibuf_empty for non empty buffer",
         .rfd_closed = true},
        {.name = "drained input sends EOF",
         .events = {Ev::read_failed, Ev::ibuf_empty},
         .istate = I_CLOSED,
         .ostate = O_OPEN,
         .sent = {SSH2_MSG_CHANNEL_EOF},
         .rfd_closed = true},
        {.name = "input empty while still open is an error",
         .events = {Ev::ibuf_empty},
         .istate = I_OPEN,
         .ostate = O_OPEN,
         .sent = {},
         .log = "chan_ibuf_empty for istate 0"},
        {.name = "no EOF after our CLOSE",
         .flags = CHANNEL_FLAG_CLOSE_SENT,
         .events = {Ev::read_failed, Ev::ibuf_empty},
         .istate = I_CLOSED,
         .ostate = O_OPEN,
         .sent = {},
         .rfd_closed = true},
        {.name = "peer EOF with nothing buffered closes the output",
         .events = {Ev::rcvd_ieof},
         .istate = I_OPEN,
         .ostate = O_CLOSED,
         .sent = {},
         .wfd_closed = true},
        {.name = "peer EOF with output buffered drains first",
         .output_pending = true,
         .events = {Ev::rcvd_ieof},
         .istate = I_OPEN,
         .ostate = O_DRAIN,
         .sent = {}},
        {.name = "peer EOF waits for buffered standard error",
         .efd_pending = true,
         .events = {Ev::rcvd_ieof},
         .istate = I_OPEN,
         .ostate = O_DRAIN,
         .sent = {}},
        {.name = "output empty while open is an error",
         .events = {Ev::obuf_empty},
         .istate = I_OPEN,
         .ostate = O_OPEN,
         .sent = {},
         .log = "internal error: obuf_empty for ostate 0"},
        {.name = "peer CLOSE while reading: read side shut, no EOF, output drains",
         .events = {Ev::rcvd_oclose},
         .istate = I_CLOSED,
         .ostate = O_DRAIN,
         .sent = {},
         .rfd_closed = true},
        {.name = "peer CLOSE, output written out: our CLOSE follows and the channel dies",
         .events = {Ev::rcvd_oclose, Ev::obuf_empty},
         .istate = I_CLOSED,
         .ostate = O_CLOSED,
         .sent = {SSH2_MSG_CHANNEL_CLOSE},
         .rfd_closed = true,
         .wfd_closed = true,
         .dead = 1},
        {.name = "peer CLOSE while draining input sends the EOF",
         .istate0 = I_DRAIN,
         .events = {Ev::rcvd_oclose},
         .istate = I_CLOSED,
         .ostate = O_DRAIN,
         .sent = {SSH2_MSG_CHANNEL_EOF}},
        {.name = "a second CLOSE is a protocol error",
         .events = {Ev::rcvd_oclose, Ev::rcvd_oclose},
         .istate = I_CLOSED,
         .ostate = O_DRAIN,
         .sent = {},
         .log = "protocol error: close rcvd twice",
         .rfd_closed = true},
        {.name = "a larval channel is torn down without touching its descriptors",
         .type = VELK_CHANNEL_LARVAL,
         .output_pending = true,
         .events = {Ev::rcvd_oclose},
         .istate = I_CLOSED,
         .ostate = O_CLOSED,
         .sent = {SSH2_MSG_CHANNEL_CLOSE},
         .dead = 1},
        {.name = "write failure on a session towards a current peer sends eow",
         .ctype = "session",
         .fellows = VELK_PEER_CURRENT,
         .output_pending = true,
         .events = {Ev::write_failed},
         .istate = I_OPEN,
         .ostate = O_CLOSED,
         .sent = {SSH2_MSG_CHANNEL_REQUEST},
         .wfd_closed = true},
        {.name = "write failure on a session towards an older peer sends nothing",
         .ctype = "session",
         .events = {Ev::write_failed},
         .istate = I_OPEN,
         .ostate = O_CLOSED,
         .sent = {},
         .wfd_closed = true},
        {.name = "write failure on another channel type sends nothing",
         .fellows = VELK_PEER_CURRENT,
         .events = {Ev::write_failed},
         .istate = I_OPEN,
         .ostate = O_CLOSED,
         .sent = {},
         .wfd_closed = true},
        {.name = "a second write failure is an error",
         .events = {Ev::write_failed, Ev::write_failed},
         .istate = I_OPEN,
         .ostate = O_CLOSED,
         .sent = {},
         .log = "chan_write_failed for ostate 3",
         .wfd_closed = true},
        {.name = "eow closes an open read side",
         .events = {Ev::rcvd_eow},
         .istate = I_CLOSED,
         .ostate = O_OPEN,
         .sent = {},
         .rfd_closed = true},
        {.name = "eow leaves a draining read side",
         .istate0 = I_DRAIN,
         .events = {Ev::rcvd_eow},
         .istate = I_DRAIN,
         .ostate = O_OPEN,
         .sent = {}},
        {.name = "a local channel sends nothing and dies once both sides are closed",
         .flags = CHANNEL_FLAG_LOCAL,
         .events = {Ev::read_failed, Ev::ibuf_empty, Ev::rcvd_oclose, Ev::obuf_empty},
         .istate = I_CLOSED,
         .ostate = O_CLOSED,
         .sent = {},
         .log = "is dead (local)",
         .rfd_closed = true,
         .wfd_closed = true,
         .dead = 1},
        {.name = "both sides closed: CLOSE sent, alive until the peer's CLOSE",
         .istate0 = I_CLOSED,
         .ostate0 = O_CLOSED,
         .istate = I_CLOSED,
         .ostate = O_CLOSED,
         .sent = {SSH2_MSG_CHANNEL_CLOSE}},
        {.name = "CLOSE received, none sent, not asked to send: almost dead",
         .flags = CHANNEL_FLAG_CLOSE_RCVD,
         .istate0 = I_CLOSED,
         .ostate0 = O_CLOSED,
         .istate = I_CLOSED,
         .ostate = O_CLOSED,
         .sent = {},
         .log = "almost dead",
         .do_send = 0,
         .dead = 1},
        {.name = "one side still open: alive, nothing sent",
         .istate0 = I_CLOSED,
         .istate = I_CLOSED,
         .ostate = O_OPEN,
         .sent = {}},
        {.name = "a peer writing standard error after EOF keeps the channel while it is buffered",
         .flags = CHANNEL_FLAG_CLOSE_RCVD | CHANNEL_FLAG_CLOSE_SENT,
         .fellows = VELK_BUG_EXT_AFTER_EOF,
         .istate0 = I_CLOSED,
         .ostate0 = O_CLOSED,
         .efd_pending = true,
         .istate = I_CLOSED,
         .ostate = O_CLOSED,
         .sent = {},
         .log = "active efd"},
        {.name = "a socket's write side is shut down, not closed",
         .fds = Fds::socket,
         .events = {Ev::rcvd_ieof},
         .istate = I_OPEN,
         .ostate = O_CLOSED,
         .sent = {},
         .wfd_closed = true},
        {.name = "a socket's read side is shut down, not closed",
         .fds = Fds::socket,
         .events = {Ev::read_failed},
         .istate = I_DRAIN,
         .ostate = O_OPEN,
         .sent = {}},
    };
    // A failed ASSERT inside run() returns from that call only, so the remaining rows still
    // execute.
    for (const Row& row : rows) run(row);
}

// Protocol 1.5 ends each direction with its own pair of messages. After INPUT_EOF the input rests
// in I_WAIT until the peer's OUTPUT_CLOSE arrives, and once both sides are closed the channel is
// dead with no further message.
TEST_F(NchanTest, Protocol15HalfCloseTable) {
    if (!chantest::protocol1_packets_available()) GTEST_SKIP() << "protocol-1 packets are not built yet";
    // The switch has to come before the first run(), because the rows expect protocol 1 message
    // types.
    use_protocol1(false);
    const Row rows[] = {
        {.name = "drained input sends INPUT_EOF and waits for OUTPUT_CLOSE",
         .events = {Ev::read_failed, Ev::ibuf_empty},
         .istate = I_WAIT,
         .ostate = O_OPEN,
         .sent = {SSH_MSG_CHANNEL_INPUT_EOF},
         .rfd_closed = true},
        {.name = "OUTPUT_CLOSE while waiting closes the input",
         .istate0 = I_WAIT,
         .events = {Ev::rcvd_oclose},
         .istate = I_CLOSED,
         .ostate = O_OPEN,
         .sent = {}},
        {.name = "OUTPUT_CLOSE while reading shuts the read side and answers INPUT_EOF",
         .events = {Ev::rcvd_oclose},
         .istate = I_CLOSED,
         .ostate = O_OPEN,
         .sent = {SSH_MSG_CHANNEL_INPUT_EOF},
         .rfd_closed = true},
        {.name = "OUTPUT_CLOSE on a closed input is a protocol error",
         .istate0 = I_CLOSED,
         .events = {Ev::rcvd_oclose},
         .istate = I_CLOSED,
         .ostate = O_OPEN,
         .sent = {},
         .log = "protocol error: rcvd_oclose for istate 3"},
        {.name = "a write failure sends OUTPUT_CLOSE and the peer's INPUT_EOF ends the output",
         .output_pending = true,
         .events = {Ev::write_failed, Ev::rcvd_ieof},
         .istate = I_OPEN,
         .ostate = O_CLOSED,
         .sent = {SSH_MSG_CHANNEL_OUTPUT_CLOSE},
         .wfd_closed = true},
        {.name = "the peer's INPUT_EOF drains the output, then OUTPUT_CLOSE",
         .events = {Ev::rcvd_ieof},
         .istate = I_OPEN,
         .ostate = O_CLOSED,
         .sent = {SSH_MSG_CHANNEL_OUTPUT_CLOSE},
         .wfd_closed = true},
        {.name = "INPUT_EOF on a closed output is a protocol error",
         .ostate0 = O_CLOSED,
         .events = {Ev::rcvd_ieof},
         .istate = I_OPEN,
         .ostate = O_CLOSED,
         .sent = {},
         .log = "protocol error: rcvd_ieof for ostate 3"},
        {.name = "dead once both sides are closed, without a close exchange",
         .istate0 = I_CLOSED,
         .ostate0 = O_CLOSED,
         .istate = I_CLOSED,
         .ostate = O_CLOSED,
         .sent = {},
         .dead = 1},
    };
    for (const Row& row : rows) run(row);
}

TEST_F(NchanTest, TheEowRequestNamesOurDomainAndWantsNoReply) {
    // Must be set before the write failure: towards a peer without this flag the same call sends
    // nothing, as the table shows.
    datafellows = VELK_PEER_CURRENT;
    // The "session" type matters, since other channel types send no eow. No descriptors are needed
    // to look at the message alone.
    ChannelRecord* c = channel_new("session", VELK_CHANNEL_OPEN, -1, -1, -1, 0, 0, 0, "s", 0);
    c->remote_id = 12;
    chan_write_failed(c);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    // The fields are read in wire order: the peer's channel number, the request name, then the
    // want-reply byte. done() makes sure nothing follows them.
    chantest::Reader r(frames[0].body);
    EXPECT_EQ(r.u32(), 12u);
    EXPECT_EQ(r.str(), "eow" VELK_AT);
    EXPECT_EQ(r.u8(), 0);
    EXPECT_TRUE(r.done());
}

// Death tests run their statement in a child process, so c stays usable in the parent and each
// part can set up the next illegal state on the same record.
TEST_F(NchanTest, ImpossibleStatesAreFatalAndZombiesAreDead) {
    ChannelRecord* c = channel_new("s", VELK_CHANNEL_LARVAL, -1, -1, -1, 0, 0, 0, "s", 0);
    // The message prints the old and the new state, so "9 -> 3" is the bad value followed by the
    // closed state the call was about to set.
    c->ostate = 9;
    EXPECT_EXIT(chan_rcvd_oclose(c), ::testing::ExitedWithCode(255), "chan_set_ostate: bad state 9 -> 3");
    // A legal output state is put back so that the bad input state is the one reported.
    c->ostate = CHAN_OUTPUT_OPEN;
    c->istate = 7;
    EXPECT_EXIT(chan_rcvd_oclose(c), ::testing::ExitedWithCode(255), "chan_set_istate: bad state 7 -> 3");
    c->istate = CHAN_INPUT_OPEN;
    // Both sides were reset to open before this, so the result of 1 below does not come from a
    // finished close but from the zombie type.
    chan_mark_dead(c);
    EXPECT_EQ(c->type, VELK_CHANNEL_ZOMBIE);
    EXPECT_EQ(chan_is_dead(c, 0), 1);
    EXPECT_TRUE(logged("channel " + std::to_string(c->self) + ": zombie"));
}

}  // namespace
}  // namespace velk

/*
 * Drives the channel layer from both ends: local pipes and sockets stand on one side, and on the
 * other a peer that frames messages and decodes what it receives. A typical test creates a
 * channel, feeds it through deliver() or a descriptor, runs pass() a set number of times, then
 * compares the frames from sent() with the channel's buffers, windows and states. Each sent()
 * yields only what has gone out since the previous one, so a bare call discards frames. Fatal
 * errors end the process, so they are provoked in EXPECT_EXIT children, which leaves the parent's
 * channel table as it was. Callbacks record into globals that a test resets before use.
 */
#include "protocol/channels.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/protocol/channel_fixture.h"

namespace velk {
namespace {

using chantest::Body;
using chantest::fd_is_open;
using chantest::read_now;
using chantest::Reader;
using chantest::write_all;
using testpeer::Frame;

// Helpers shared by the tests below. They return plain descriptors, and a descriptor given to a
// channel belongs to that channel from then on: the tests close only the ends they kept, since a
// second close could hit a number that has been reused.
class ChannelsTest : public chantest::ChannelFixture {
protected:
    // A pipe whose ends the test keeps track of (closed ones are -1).
    struct Pipe {
        int r = -1;
        int w = -1;
    };
    // What was sent, for packets larger than the socket pair holds: the
    // layer's end turns non-blocking and the peer reads while it writes.
    std::vector<Frame> sent_large() {
        // Without this the layer would block writing a packet larger than the pair holds, and the
        // peer, which runs in the same thread, would never get to read.
        set_nonblock(fds[0]);
        std::vector<Frame> frames;
        // Writing and reading must alternate: one packet_write_poll() may place only a part of a
        // large packet, and peer.recv() then makes room for the next part. The body runs at least
        // once, so small packets go out too.
        do {
            packet_write_poll();
            for (Frame& f : peer.recv()) frames.push_back(std::move(f));
        } while (packet_have_data_to_write());
        // A last read picks up anything the peer had not taken when the layer's queue ran empty.
        for (Frame& f : peer.recv()) frames.push_back(std::move(f));
        return frames;
    }

    // Both ends non-blocking, so the test's own reads never wait.
    Pipe make_pipe() {
        int p[2];
        // The ASSERT macros return from the function without a value and so compile only in void
        // functions. Helpers with a result use EXPECT and carry on after a failure.
        EXPECT_EQ(pipe2(p, O_NONBLOCK), 0);
        return {p[0], p[1]};
    }

    // A loopback listener on a free port; returns the socket.
    int tcp_listener(int* port, const char* addr = "127.0.0.1") {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed structure leaves sin_port at 0, which asks the kernel to choose a free port
        // in bind().
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, addr, &sin.sin_addr);
        EXPECT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)), 0);
        // The backlog completes a client's connect() before anyone calls accept(), so one thread
        // can play both sides.
        EXPECT_EQ(listen(s, 16), 0);
        // getsockname() must follow bind(): it replaces sin with the address really bound, and
        // only then does sin_port hold the chosen port, in network byte order.
        socklen_t len = sizeof(sin);
        getsockname(s, reinterpret_cast<struct sockaddr*>(&sin), &len);
        *port = ntohs(sin.sin_port);
        return s;
    }

    // A port on 127.0.0.1 where nothing listens.
    int closed_port() {
        // The number comes from a listener that is closed again at once. It was therefore free a
        // moment ago, and a connect to it on loopback is refused quickly instead of waiting for a
        // time-out.
        int port;
        int s = tcp_listener(&port);
        close(s);
        return port;
    }

    // Tells which port a listener got when it was set up with port 0. The storage structure has
    // room for either family, and the family found in it decides which view is read, since
    // forwards may listen on IPv6 as well.
    int local_port(int fd) {
        struct sockaddr_storage ss;
        socklen_t len = sizeof(ss);
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len);
        if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port);
        return ntohs(reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port);
    }

    // Collects the live channels of one type by probing ids. The pointers hold only until the
    // channel is freed, so callers use them before the next step that may collect it.
    std::vector<ChannelRecord*> channels_of_type(int type) {
        std::vector<ChannelRecord*> out;
        // channel_by_id() logs a line for each free slot it is asked about. The handler is
        // silenced during the scan, so that those lines do not mix with the ones a test looks for.
        set_log_handler([](LogLevel, const char*, void*) {}, nullptr);
        // Only ids 0 to 63 are probed. New channels take the lowest free slot, so a test would
        // need more than 64 channels at once before one could be missed.
        for (int i = 0; i < 64; i++) {
            ChannelRecord* c = channel_by_id(i);
            if (c != nullptr && c->type == type) out.push_back(c);
        }
        // The collecting handler has to come back before returning, or later logged() checks would
        // find nothing.
        set_log_handler(chantest::collect, &logs);
        return out;
    }
};

// ---------------------------------------------------------------------------
// Table and records

// Run in a fresh process so the table starts unallocated.
TEST_F(ChannelsTest, TableStartsAtTenSlotsGrowsByTenAndReusesTheLowestFreeSlot) {
    // The threadsafe style runs the test program again for this one test instead of only forking.
    // A forked child would inherit the parent's table, already allocated and perhaps grown by
    // earlier tests, and the ids would not start at 0.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The parent sees only the child's exit status and its standard error. Wrong results are
    // therefore gathered in a string, printed, and turned into exit status 1, rather than checked
    // with expectations whose failures would stay in the child.
    EXPECT_EXIT(
        {
            std::string fail;
            std::vector<ChannelRecord*> cs;
            for (int i = 0; i < 10; i++) {
                // Ids 0 to 9 fill the first ten slots without growth, and the eleventh channel
                // gets id 10 in a table of 20. Freeing slot 3 then makes 3 the next id, although
                // 11 to 19 are free as well.
                cs.push_back(channel_new("t", VELK_CHANNEL_LARVAL, -1, -1, -1, 0, 0, 0, "x", 0));
                if (cs.back()->self != i) fail += "wrong id;";
            }
            if (logged("channel: expanding")) fail += "grew early;";
            ChannelRecord* eleventh = channel_new("t", VELK_CHANNEL_LARVAL, -1, -1, -1, 0, 0, 0, "x", 0);
            if (eleventh->self != 10) fail += "eleventh id;";
            if (!logged("channel: expanding 20")) fail += "no growth to 20;";
            channel_free(cs[3]);
            if (channel_new("t", VELK_CHANNEL_LARVAL, -1, -1, -1, 0, 0, 0, "x", 0)->self != 3)
                fail += "no reuse;";
            fprintf(stderr, "%s\n", fail.c_str());
            _exit(fail.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ChannelsTest, TableLimitIsFatal) {
    // The table grows by ten, so its size stays a multiple of ten and a table of 10010 slots is
    // full after 10010 channels. The loop asks for one more than that. Reaching _exit(0) would
    // mean that no limit took effect, and the expected status 255 would not match.
    EXPECT_EXIT(
        {
            set_log_handler([](LogLevel, const char*, void*) {}, nullptr);
            log_init("test_channels", SYSLOG_LEVEL_ERROR, SYSLOG_FACILITY_USER, 1);
            for (int i = 0; i < 10011; i++)
                channel_new("t", VELK_CHANNEL_LARVAL, -1, -1, -1, 0, 0, 0, "x", 0);
            _exit(0);
        },
        ::testing::ExitedWithCode(255), "channel_new: internal error: channels_alloc 10010 too big.");
}

// The expected answers of four functions for one channel type: channel_lookup(),
// channel_open_message(), channel_still_open() and channel_find_open(). The columns are
// independent of each other: an AUTH_SOCKET is neither public nor listed but is found open, and a
// MUX_CLIENT counts as still open while the other three pass over it.
struct TypeRow {
    int type;
    bool is_public;
    bool listed;
    int still_open;  // with remote id set, under the protocol of the row
    bool found_open;
    bool thirteen;  // protocol 1.3 for the draining types
};

// OPENING and LARVAL are mirror images in the two scans: OPENING counts as still open but is not
// found open, LARVAL the other way round. CONNECTING and DYNAMIC can be looked up and are listed,
// yet neither scan counts them. A new type needs a row here with all its answers.
const TypeRow type_rows[] = {
    {VELK_CHANNEL_X11_LISTENER, false, false, 0, false, false},
    {VELK_CHANNEL_PORT_LISTENER, false, false, 0, false, false},
    {VELK_CHANNEL_OPENING, true, true, 1, false, false},
    {VELK_CHANNEL_OPEN, true, true, 1, true, false},
    {VELK_CHANNEL_CLOSED, false, false, 0, false, false},
    {VELK_CHANNEL_AUTH_SOCKET, false, false, 0, true, false},
    {VELK_CHANNEL_X11_OPEN, true, true, 1, true, false},
    {VELK_CHANNEL_INPUT_DRAINING, true, true, 1, true, true},
    {VELK_CHANNEL_OUTPUT_DRAINING, true, true, 1, true, true},
    {VELK_CHANNEL_LARVAL, true, true, 0, true, false},
    {VELK_CHANNEL_RPORT_LISTENER, false, false, 0, false, false},
    {VELK_CHANNEL_CONNECTING, true, true, 0, false, false},
    {VELK_CHANNEL_DYNAMIC, true, true, 0, false, false},
    {VELK_CHANNEL_ZOMBIE, false, false, 0, false, false},
    {VELK_CHANNEL_MUX_LISTENER, false, false, 0, false, false},
    {VELK_CHANNEL_MUX_CLIENT, false, false, 1, false, false},
};

TEST_F(ChannelsTest, EveryTypeIsLookedUpListedAndCountedAsItsRowSays) {
    for (const TypeRow& row : type_rows) {
        SCOPED_TRACE(row.type);
        // The draining types belong to protocol 1.3, and the two scans end the process when they
        // meet one under another protocol. The flag is set for those rows alone and cleared at the
        // end of each round.
        compat13 = row.thirteen ? 1 : 0;
        ChannelRecord* c = channel_new("t", row.type, -1, -1, -1, 0, 0, 0, "row channel", 0);
        c->remote_id = 5;
        // Channel ids repeat between rows, because each channel is freed before the next is made.
        // Clearing the log keeps an earlier row's line from answering for this one.
        logs.clear();
        EXPECT_EQ(channel_lookup(c->self) != nullptr, row.is_public);
        EXPECT_EQ(logged("Non-public channel " + std::to_string(c->self) + ", type " +
                         std::to_string(row.type) + "."),
                  !row.is_public);
        char* msg = channel_open_message();
        EXPECT_EQ(std::string(msg).find("row channel") != std::string::npos, row.listed);
        xfree(msg);
        // The two scans cover the whole table, so their results speak for this row only because no
        // other channel is alive. That is why each round frees its channel.
        EXPECT_EQ(channel_still_open(), row.still_open);
        EXPECT_EQ(channel_find_open(), row.found_open ? c->self : -1);
        // The same channel is no longer found without a remote id, whatever its type: a channel
        // the peer has not named cannot be addressed.
        c->remote_id = -1;
        EXPECT_EQ(channel_find_open(), -1);
        channel_free(c);
        compat13 = 0;
    }
}

TEST_F(ChannelsTest, DrainingTypesOutsideProtocol13AndLarvalOutsideProtocol2AreFatal) {
    // The channel needs a remote id as well, because channel_find_open() reports no channel
    // without one.
    ChannelRecord* c = channel_new("t", VELK_CHANNEL_OUTPUT_DRAINING, -1, -1, -1, 0, 0, 0, "x", 0);
    c->remote_id = 1;
    // Each EXPECT_EXIT statement dies in a child, so the record survives in the parent and can be
    // given the next type that must fail.
    EXPECT_EXIT(channel_still_open(), ::testing::ExitedWithCode(255), "cannot happen: OUT_DRAIN");
    EXPECT_EXIT(channel_find_open(), ::testing::ExitedWithCode(255), "cannot happen: OUT_DRAIN");
    c->type = VELK_CHANNEL_LARVAL;
    compat20 = 0;
    EXPECT_EXIT(channel_still_open(), ::testing::ExitedWithCode(255), "cannot happen: VELK_CHANNEL_LARVAL");
    compat20 = 1;
    c->type = 42;
    EXPECT_EXIT(channel_still_open(), ::testing::ExitedWithCode(255),
                "channel_still_open: bad channel type 42");
    EXPECT_EXIT(channel_open_message(), ::testing::ExitedWithCode(255),
                "channel_open_message: bad channel type 42");
    // The table must not keep type 42, since a later walk over it would end the whole test
    // process.
    c->type = VELK_CHANNEL_OPEN;
}

TEST_F(ChannelsTest, LookupsOfBadIdsAreLogged) {
    // Two log forms tell the cases apart: an id outside the table is just "bad id", while an id
    // inside it whose slot is empty adds "channel free".
    EXPECT_EQ(channel_by_id(-1), nullptr);
    EXPECT_TRUE(logged("channel_by_id: -1: bad id"));
    EXPECT_EQ(channel_by_id(123456), nullptr);
    ChannelRecord* c = channel_new("t", VELK_CHANNEL_OPEN, -1, -1, -1, 0, 0, 0, "x", 0);
    // The id is copied first, because the record may not be read once it is freed.
    int id = c->self;
    channel_free(c);
    EXPECT_EQ(channel_lookup(id), nullptr);
    EXPECT_TRUE(logged("channel_by_id: " + std::to_string(id) + ": bad id: channel free"));
    // Registration on a missing channel is logged, except status confirms.
    channel_register_open_confirm(id, nullptr, nullptr);
    EXPECT_TRUE(logged("channel_register_open_confirm: " + std::to_string(id) + ": bad id"));
    channel_register_cleanup(id, nullptr, 0);
    EXPECT_TRUE(logged("channel_register_cleanup: " + std::to_string(id) + ": bad id"));
    // Unlike the two registrations above, this one ends the process. Its message also carries a
    // function name, channel_register_expect, that differs from the function called.
    EXPECT_EXIT(channel_register_status_confirm(id, nullptr, nullptr, nullptr),
                ::testing::ExitedWithCode(255),
                "channel_register_expect: " + std::to_string(id) + ": bad id");
}

TEST_F(ChannelsTest, ListingHasTheHeaderAndOneLinePerListedChannel) {
    // With no channels the listing is the header alone. The text is allocated for the caller, who
    // releases it with xfree().
    char* msg = channel_open_message();
    EXPECT_STREQ(msg, "The following connections are open:\r\n");
    xfree(msg);
    ChannelRecord* c = channel_new("t", VELK_CHANNEL_OPEN, -1, -1, -1, 0, 0, 0, "shown", 0);
    c->remote_id = 9;
    buffer_append(&c->input, "abc", 3);
    channel_new("t", VELK_CHANNEL_PORT_LISTENER, -1, -1, -1, 0, 0, 0, "hidden", 0);
    msg = channel_open_message();
    // The numbers follow the fields set above: r9 is the remote id, and i0/3 is the input state
    // followed by the three buffered bytes, with o0/0 the same pair for the output. fd shows the
    // read and write descriptors, both -1 here. The listener created in between must leave no
    // line.
    EXPECT_EQ(std::string(msg), "The following connections are open:\r\n  #" + std::to_string(c->self) +
                                    " shown (t4 r9 i0/3 o0/0 fd -1/-1 cc -1)\r\n");
    xfree(msg);
}

// Callbacks are plain function pointers and cannot capture a test's locals, so their traces go
// into globals. A test must reset them first, or it would count what an earlier one left.
std::vector<std::string> abandon_order;
void abandon_record(ChannelRecord* c, void* ctx) {
    (void)c;
    abandon_order.push_back(static_cast<const char*>(ctx));
}
int filter_cleanups = 0;
void filter_cleanup_count(int id, void* ctx) {
    (void)id;
    (void)ctx;
    filter_cleanups++;
}
int detach_calls = 0;
// Only counts. It leaves the cleanup registered, and the garbage collection test below relies on
// that: a channel whose owner does not cancel stays in the table.
void detach_count(int id, void* arg) {
    (void)id;
    EXPECT_EQ(arg, nullptr);
    detach_calls++;
}

// A confirm is a promise that a reply will be reported, so freeing the channel has to settle those
// still open, in the order they were registered. The detach callback is left out: garbage
// collection calls it, not channel_free().
TEST_F(ChannelsTest, FreeAbandonsPendingConfirmsInOrderRunsFilterCleanupButNotDetach) {
    abandon_order.clear();
    filter_cleanups = 0;
    detach_calls = 0;
    ChannelRecord* c = channel_new("t", VELK_CHANNEL_OPEN, -1, -1, -1, 0, 0, 0, "x", 0);
    static char first[] = "first", second[] = "second", ctx[] = "ctx";
    channel_register_status_confirm(c->self, nullptr, abandon_record, first);
    channel_register_status_confirm(c->self, nullptr, abandon_record, second);
    channel_register_filter(c->self, nullptr, nullptr, filter_cleanup_count, ctx);
    channel_register_cleanup(c->self, detach_count, 0);
    channel_free(c);
    EXPECT_EQ(abandon_order, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(filter_cleanups, 1);
    EXPECT_EQ(detach_calls, 0);
}

TEST_F(ChannelsTest, ActivatingALarvalChannelSendsTheWholeWindowOnce) {
    // Plain pipe() instead of make_pipe(), because the descriptors must start out blocking for the
    // O_NONBLOCK check below to prove anything.
    int pin[2], pout[2];
    ASSERT_EQ(pipe(pin), 0);
    ASSERT_EQ(pipe(pout), 0);
    Pipe in = {pin[0], pin[1]}, out = {pout[0], pout[1]};
    ChannelRecord* c =
        channel_new("session", VELK_CHANNEL_LARVAL, -1, -1, -1, 0, 32768, 0, "server-session", 0);
    c->remote_id = 7;
    // A larval channel has no descriptors and a window of 0. Activation supplies both, so the
    // peer, which may send nothing yet, is told about all 2097152 bytes in one adjustment
    // addressed to its own id, 7.
    channel_set_fds(c->self, out.r, in.w, -1, CHANNEL_EXT_IGNORE, 1, 0, 2097152);
    EXPECT_EQ(c->type, VELK_CHANNEL_OPEN);
    EXPECT_EQ(c->local_window, 2097152u);
    EXPECT_EQ(c->local_window_max, 2097152u);
    // Different descriptors for reading and writing mean there is no common socket, so sock stays
    // unset.
    EXPECT_EQ(c->sock, -1);
    EXPECT_TRUE(fcntl(out.r, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(out.r, F_GETFD) & FD_CLOEXEC);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, SSH2_MSG_CHANNEL_WINDOW_ADJUST);
    Reader r(frames[0].body);
    EXPECT_EQ(r.u32(), 7u);
    EXPECT_EQ(r.u32(), 2097152u);
    EXPECT_TRUE(r.done());
    // Activation works once only: the channel is OPEN now, and a second call ends the process.
    EXPECT_EXIT(channel_set_fds(c->self, -1, -1, -1, 0, 0, 0, 1), ::testing::ExitedWithCode(255),
                "channel_activate for non-larval channel " + std::to_string(c->self) + ".");
    close(in.r);
    close(out.w);
}

TEST_F(ChannelsTest, FreeingASocketChannelShutsTheSocketDownBeforeClosing) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int keep = dup(sv[0]);  // without the shutdown this copy would keep the peer from seeing EOF
    // One descriptor given for both directions also becomes the channel's sock. That is how
    // freeing knows it has a socket to shut down and not two separate files.
    ChannelRecord* c = channel_new("t", VELK_CHANNEL_OPEN, sv[0], sv[0], -1, 0, 0, 0, "x", 1);
    EXPECT_EQ(c->sock, sv[0]);
    channel_free(c);
    EXPECT_FALSE(fd_is_open(sv[0]));
    char b;
    // A return of 0 is end of file. Closing one descriptor would not cause it while the duplicate
    // is open, but shutdown() acts on the connection behind both.
    EXPECT_EQ(read(sv[1], &b, 1), 0);
    close(keep);
    close(sv[1]);
}

TEST_F(ChannelsTest, ClosingTheHighestDescriptorLowersTheSetSize) {
    Pipe a = make_pipe(), b = make_pipe();
    // The test means something only if the second channel holds the highest descriptor of all
    // four, hence the assertion on lo and hi.
    int lo = std::max(a.r, a.w), hi = std::max(b.r, b.w);
    ASSERT_LT(lo, hi);
    ChannelRecord* c1 = channel_new("t", VELK_CHANNEL_OPEN, a.r, a.w, -1, 0, 0, 0, "x", 0);
    ChannelRecord* c2 = channel_new("t", VELK_CHANNEL_OPEN, b.r, b.w, -1, 0, 0, 0, "x", 0);
    int m = 0;
    // The final argument 1 stands for a running key exchange, during which no descriptor is
    // watched. The maximum is worked out all the same, which is the only result needed here.
    channel_prepare_select(&rset, &wset, &m, &nalloc, nullptr, 1);
    EXPECT_EQ(m, hi);
    channel_close_fd(&c2->rfd);
    channel_close_fd(&c2->wfd);
    EXPECT_EQ(c2->rfd, -1);
    // Closing an unset descriptor does nothing and returns 0, so callers need not check first.
    EXPECT_EQ(channel_close_fd(&c2->rfd), 0);
    // Cleared so that the second result cannot be a leftover of the first.
    m = 0;
    channel_prepare_select(&rset, &wset, &m, &nalloc, nullptr, 1);
    EXPECT_EQ(m, lo);
    (void)c1;
}

TEST_F(ChannelsTest, DescriptorSetsGrowPastTheLibraryLimit) {
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    const int big = 1500;
    // A descriptor number must be below the soft limit, so using 1500 takes a limit of at least
    // 1501. It can be raised only as far as the hard limit allows, otherwise the test is skipped.
    if (rl.rlim_cur <= static_cast<rlim_t>(big)) {
        if (rl.rlim_max <= static_cast<rlim_t>(big)) GTEST_SKIP() << "descriptor limit too low";
        struct rlimit more = rl;
        more.rlim_cur = big + 1;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &more), 0);
    }
    Pipe p = make_pipe();
    // dup2() places the read end at number 1500 without opening the numbers in between. The low
    // copy is closed afterwards, so that the data can arrive only through the high one.
    ASSERT_EQ(dup2(p.r, big), big);
    close(p.r);
    ChannelRecord* c = open_channel(big, -1, -1, CHANNEL_EXT_IGNORE);
    write_all(p.w, "beyond 1024");
    pass();
    // Sets are sized in 64-bit words of 8 bytes: 1501 bits need (1501 + 63) / 64 = 24 words, which
    // is 192 bytes. A fixed fd_set has 1024 bits, or 128 bytes, and bit 1500 would lie outside it.
    EXPECT_GE(nalloc, (big + 1 + 63) / 64 * 8u);
    EXPECT_EQ(maxfd, big);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    Reader r(frames[0].body);
    EXPECT_EQ(r.u32(), static_cast<uint32_t>(c->remote_id));
    EXPECT_EQ(r.str(), "beyond 1024");
    close(p.w);
    channel_free(c);
    setrlimit(RLIMIT_NOFILE, &rl);
}

// ---------------------------------------------------------------------------
// Handler loop

int mux_calls = 0;
// Marks the accepted channel dead at its very first call but returns 0. The channel's end then
// comes from the mark alone and not from a failing callback.
int mux_mark_new_dead(ChannelRecord* c) {
    mux_calls++;
    chan_mark_dead(c);
    return 0;
}

TEST_F(ChannelsTest, AChannelMadeDuringThePostWalkWaitsForThePreWalk) {
    char dir[] = "/tmp/velk-chan-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/ctl";
    int ls = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
    ASSERT_EQ(bind(ls, reinterpret_cast<struct sockaddr*>(&sun), sizeof(sun)), 0);
    ASSERT_EQ(listen(ls, 4), 0);
    ChannelRecord* l = channel_new("mux listener", VELK_CHANNEL_MUX_LISTENER, ls, ls, -1, 0, 0, 0, "mux", 1);
    // The callback is set on the listener but is later called with the accepted channel, so
    // accepting passes it on.
    l->mux_rcb = mux_mark_new_dead;
    mux_calls = 0;
    pass();  // clears the listener's delayed flag
    int cs = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(connect(cs, reinterpret_cast<struct sockaddr*>(&sun), sizeof(sun)), 0);
    pass();  // accepts: the new channel is dead at once, yet kept by the walk that made it
    // After the second pass the channel is both dead and in the table. Its delayed flag is what
    // holds it over: collecting it in the walk that created it would free a record before any pre
    // walk had seen it.
    EXPECT_EQ(mux_calls, 1);
    auto clients = channels_of_type(VELK_CHANNEL_ZOMBIE);
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0]->delayed, 1);
    EXPECT_TRUE(clients[0]->flags & CHANNEL_FLAG_LOCAL);
    pass();  // the pre walk sees it first; then it is collected
    EXPECT_TRUE(channels_of_type(VELK_CHANNEL_ZOMBIE).empty());
    // The client sees end of file only when the collected channel has closed its socket, so this
    // shows that nothing leaked along with the record.
    bool eof;
    read_now(cs, &eof);
    EXPECT_TRUE(eof);
    close(cs);
    unlink(path.c_str());
    rmdir(dir);
}

TEST_F(ChannelsTest, AnAcceptedConnectionIsNotReadInThePassThatAcceptedIt) {
    // Target port 0 together with the name "socks" makes a dynamic forward, whose destination is
    // told by each client. Listening port 0 lets the kernel choose, so the real one is read back
    // below.
    ASSERT_EQ(channel_setup_local_fwd_listener("127.0.0.1", 0, "socks", 0, 0), 1);
    auto listeners = channels_of_type(VELK_CHANNEL_PORT_LISTENER);
    ASSERT_EQ(listeners.size(), 1u);
    int port = local_port(listeners[0]->sock);
    pass();
    int cs = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
    ASSERT_EQ(connect(cs, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)), 0);
    // The start of a SOCKS5 exchange: version 5, one method offered, method 0. The length is given
    // explicitly because the third byte is a NUL, which would end a C string after two.
    write_all(cs, std::string("\x05\x01\x00", 3));
    // Waits until the listener is ready to accept, so that the next pass surely takes the
    // connection and the two passes below have distinct jobs.
    struct pollfd pfd = {listeners[0]->sock, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    pass();
    auto dyn = channels_of_type(VELK_CHANNEL_DYNAMIC);
    ASSERT_EQ(dyn.size(), 1u);
    // The greeting has been waiting since before the accept, yet the buffer is empty: the new
    // channel was in no descriptor set during this pass. The next pass watches it and reads the 3
    // bytes.
    EXPECT_EQ(buffer_len(&dyn[0]->input), 0u);
    EXPECT_STREQ(dyn[0]->ctype, "dynamic-tcpip");
    EXPECT_EQ(dyn[0]->listening_port, 0);
    EXPECT_STREQ(dyn[0]->path, "socks");
    pass();
    EXPECT_EQ(buffer_len(&dyn[0]->input), 3u);
    close(cs);
}

// A cleanup callback may end the sides of another channel: a multiplexing
// control connection that goes away closes its session's descriptors. When
// that channel's handler ran earlier in the same walk, its descriptors leave
// the sets again, or select would fail on them.
int failed_by_cleanup = -1;
// Ends both sides of the other channel and then gives up its own registration. Without that cancel
// the owner would keep holding the control channel, and it could not be collected.
void fail_other_channel(int id, void* arg) {
    (void)arg;
    ChannelRecord* other = channel_by_id(failed_by_cleanup);
    chan_read_failed(other);
    chan_write_failed(other);
    channel_cancel_cleanup(id);
}

TEST_F(ChannelsTest, DescriptorsACleanupClosesDuringThePreWalkLeaveTheSets) {
    Pipe in = make_pipe(), out = make_pipe();
    ChannelRecord* session = open_channel(in.r, out.w, -1, CHANNEL_EXT_IGNORE);
    // Waiting output is what puts the write descriptor into the write set. Without it only the
    // read set would be tested.
    buffer_append(&session->output, "pending", 7);
    ChannelRecord* control = channel_new("t", VELK_CHANNEL_OPEN, -1, -1, -1, 0, 0, 0, "control", 1);
    // Handlers run in id order, so the session must have the lower id: its descriptors are then in
    // the sets already when the control channel's cleanup closes them.
    ASSERT_LT(session->self, control->self);
    // A local channel with both sides closed is ready for collection, so the cleanup callback runs
    // within this very prepare call.
    control->flags |= CHANNEL_FLAG_LOCAL;
    control->istate = CHAN_INPUT_CLOSED;
    control->ostate = CHAN_OUTPUT_CLOSED;
    failed_by_cleanup = session->self;
    channel_register_cleanup(control->self, fail_other_channel, 0);
    channel_prepare_select(&rset, &wset, &maxfd, &nalloc, nullptr, 0);
    EXPECT_EQ(session->rfd, -1);
    EXPECT_EQ(session->wfd, -1);
    EXPECT_FALSE(fdset_isset(in.r, rset));
    EXPECT_FALSE(fdset_isset(out.w, wset));
    struct timeval tv = {0, 0};
    // Both descriptors are closed by now. A bit left behind for either would make the select fail
    // with EBADF and return -1.
    EXPECT_GE(fdset_select(maxfd, rset, wset, &tv), 0) << strerror(errno);
    close(in.w);
    close(out.r);
}

int detach_cancel_calls = 0;
// The counterpart of detach_count(): cancelling from inside the callback says that the owner has
// let go, and the channel may then be freed.
void detach_and_cancel(int id, void* arg) {
    (void)arg;
    detach_cancel_calls++;
    channel_cancel_cleanup(id);
}

// One state of a channel and what collecting it must do. When both sides are closed but the peer
// has sent no CLOSE, do_close 1 sends our CLOSE without notifying the owner, while 0 sends nothing
// at all. In both cases the channel stays, because its id is in use until the peer has closed it
// too.
struct GcRow {
    const char* name;
    bool zombie;
    uint32_t istate, ostate;
    int flags;
    int do_close;
    bool cancel;   // the callback unregisters itself
    int notified;  // detach_user calls
    bool freed;
    std::vector<int> sent;  // message types
};

TEST_F(ChannelsTest, GarbageCollectionNotifiesTheOwnerAndKeepsChannelsItHoldsOn) {
    const GcRow rows[] = {
        {"alive channel: not notified", false, CHAN_INPUT_OPEN, CHAN_OUTPUT_OPEN, 0, 1, true, 0, false, {}},
        {"zombie, callback cancels: freed", true, CHAN_INPUT_OPEN, CHAN_OUTPUT_OPEN, 0, 1, true, 1, true, {}},
        {"zombie, callback stays: kept", true, CHAN_INPUT_OPEN, CHAN_OUTPUT_OPEN, 0, 1, false, 1, false, {}},
        {"closed, close received, do-close 0: notified before our close",
         false,
         CHAN_INPUT_CLOSED,
         CHAN_OUTPUT_CLOSED,
         CHANNEL_FLAG_CLOSE_RCVD,
         0,
         true,
         1,
         true,
         {SSH2_MSG_CHANNEL_CLOSE}},
        {"closed, close received, do-close 1: close sent, then notified",
         false,
         CHAN_INPUT_CLOSED,
         CHAN_OUTPUT_CLOSED,
         CHANNEL_FLAG_CLOSE_RCVD,
         1,
         true,
         1,
         true,
         {SSH2_MSG_CHANNEL_CLOSE}},
        {"closed, nothing received, do-close 1: close sent, kept",
         false,
         CHAN_INPUT_CLOSED,
         CHAN_OUTPUT_CLOSED,
         0,
         1,
         true,
         0,
         false,
         {SSH2_MSG_CHANNEL_CLOSE}},
        {"closed, nothing received, do-close 0: nothing",
         false,
         CHAN_INPUT_CLOSED,
         CHAN_OUTPUT_CLOSED,
         0,
         0,
         true,
         0,
         false,
         {}},
    };
    for (const GcRow& row : rows) {
        SCOPED_TRACE(row.name);
        // No descriptors are needed, because the states are set by hand and collection is called
        // directly instead of through a pass.
        ChannelRecord* c = open_channel(-1, -1, -1, CHANNEL_EXT_IGNORE);
        int id = c->self;
        c->istate = row.istate;
        c->ostate = row.ostate;
        c->flags = row.flags;
        if (row.zombie) chan_mark_dead(c);
        // A row registers one of the two callbacks, and the check adds both counters, so both
        // start from zero.
        detach_calls = detach_cancel_calls = 0;
        channel_register_cleanup(id, row.cancel ? detach_and_cancel : detach_count, row.do_close);
        channel_collect_garbage(c);
        EXPECT_EQ(detach_calls + detach_cancel_calls, row.notified);
        set_log_handler([](LogLevel, const char*, void*) {}, nullptr);
        // Only the table can tell whether the record is gone. Reading a field of c could touch
        // freed memory, so the id saved earlier is looked up instead, with the log silenced for
        // the expected miss.
        bool freed = channel_by_id(id) == nullptr;
        set_log_handler(chantest::collect, &logs);
        EXPECT_EQ(freed, row.freed);
        EXPECT_EQ(sent_types(), row.sent);
        if (!freed) channel_free(c);
    }
}

TEST_F(ChannelsTest, PausedListenersAreSkippedAndTheSmallestRemainderReported) {
    int p1, p2;
    int s1 = tcp_listener(&p1), s2 = tcp_listener(&p2);
    ChannelRecord* a = channel_new("l", VELK_CHANNEL_PORT_LISTENER, s1, s1, -1, 0, 0, 0, "a", 1);
    ChannelRecord* b = channel_new("l", VELK_CHANNEL_PORT_LISTENER, s2, s2, -1, 0, 0, 0, "b", 1);
    time_t now = time(nullptr);
    // Two pauses of different length show that the smaller remainder is reported: 50 seconds, or
    // 49 if the clock moves on between time() above and the call. Once b is released, a's
    // remainder of 100, or 99, is the only one left.
    a->notbefore = now + 100;
    b->notbefore = now + 50;
    // Starts at a value that no pause can give, so a call that left it alone would fail the lower
    // bound.
    time_t unpause = -1;
    channel_prepare_select(&rset, &wset, &maxfd, &nalloc, &unpause, 0);
    EXPECT_LE(unpause, 50);
    EXPECT_GE(unpause, 49);
    EXPECT_FALSE(fdset_isset(s1, rset));
    EXPECT_FALSE(fdset_isset(s2, rset));
    EXPECT_TRUE(logged("first channel unpauses in"));
    b->notbefore = 0;
    channel_prepare_select(&rset, &wset, &maxfd, &nalloc, &unpause, 0);
    EXPECT_TRUE(fdset_isset(s2, rset));
    EXPECT_GE(unpause, 99);
    // While keys are exchanged nothing is watched.
    channel_prepare_select(&rset, &wset, &maxfd, &nalloc, &unpause, 1);
    EXPECT_FALSE(fdset_isset(s2, rset));
}

TEST_F(ChannelsTest, AnAcceptFailingForLackOfDescriptorsPausesTheListener) {
    int port;
    int s = tcp_listener(&port);
    ChannelRecord* l = channel_new("l", VELK_CHANNEL_PORT_LISTENER, s, s, -1, 0, 0, 0, "l", 1);
    l->host_port = 80;
    l->path = xstrdup("target");
    pass();
    int cs = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
    ASSERT_EQ(connect(cs, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)), 0);
    // The prepare step needs no descriptor; accept then finds none left.
    channel_prepare_select(&rset, &wset, &maxfd, &nalloc, nullptr, 0);
    struct timeval tv = {5, 0};
    ASSERT_EQ(fdset_select(maxfd, rset, wset, &tv), 1);
    // F_DUPFD returns the lowest free descriptor number, which is closed again straight away. With
    // that number as the limit, each lower one is taken and the next would not be below the limit,
    // so accept() fails with EMFILE.
    int highest = fcntl(0, F_DUPFD, 0);
    close(highest);
    struct rlimit rl, tight;
    getrlimit(RLIMIT_NOFILE, &rl);
    tight = rl;
    tight.rlim_cur = static_cast<rlim_t>(highest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Taken before the call so that the pause can be bracketed. The listener is held back for one
    // second, and the clock may move on by one while the call runs.
    time_t before = time(nullptr);
    channel_after_select(rset, wset);
    // The old limit returns before anything else happens, since the checks and the next tests need
    // new descriptors.
    setrlimit(RLIMIT_NOFILE, &rl);
    EXPECT_TRUE(logged("accept: Too many open files"));
    EXPECT_GE(l->notbefore, before + 1);
    EXPECT_LE(l->notbefore, time(nullptr) + 1);
    close(cs);
}

// ---------------------------------------------------------------------------
// Window accounting

struct PollRow {
    const char* name;
    uint32_t input;
    // The window bounds the bytes sent in total until the peer adjusts it, while rmax bounds the
    // bytes of a single packet. Each poll sends the smallest of input, window and packet limit.
    uint32_t rwindow;
    uint32_t rmax;
    std::vector<uint32_t> sends;  // DATA lengths, one poll each
    uint32_t window_after;
};

TEST_F(ChannelsTest, OutputPollSendsWithinTheWindowAndThePacketSize) {
    // In the first row 100000 bytes meet a window of 40000. The first poll sends a full packet of
    // 32768, which leaves 7232. The second sends those, and the third finds the window at 0 and
    // sends nothing, although 60000 bytes still wait. In the second row the packets are 4, 4 and 2
    // bytes, and 100 - 10 = 90 is left.
    const PollRow rows[] = {
        {"window larger than a packet", 100000, 40000, 32768, {32768, 7232, 0}, 0},
        {"packet limit", 10, 100, 4, {4, 4, 2, 0}, 90},
        {"closed window sends nothing", 10, 0, 32768, {0, 0}, 0},
        {"everything fits", 500, 1000, 32768, {500, 0}, 500},
        // A peer may announce any maximum packet; the packet layer's limit holds.
        {"announced packet beyond the packet layer",
         600000,
         0x7fffffff,
         0x7fffffff,
         {PACKET_MAX_PAYLOAD, PACKET_MAX_PAYLOAD, 600000 - 2 * PACKET_MAX_PAYLOAD, 0},
         0x7fffffff - 600000},
    };
    for (const PollRow& row : rows) {
        SCOPED_TRACE(row.name);
        ChannelRecord* c = open_channel(-1, -1, -1, CHANNEL_EXT_IGNORE, row.rwindow, row.rmax);
        testpeer::Bytes data = testpeer::pattern(row.input, row.input);
        buffer_append(&c->input, data.data(), row.input);
        size_t offset = 0;
        for (uint32_t expect : row.sends) {
            channel_output_poll();
            // The last row's packets are larger than the socket pair holds, so the reading has to
            // happen while they are written.
            auto frames = sent_large();
            // A 0 in the list means that this poll must produce no frame at all, not a frame with
            // empty data.
            if (expect == 0) {
                EXPECT_TRUE(frames.empty());
                continue;
            }
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].type, SSH2_MSG_CHANNEL_DATA);
            Reader r(frames[0].body);
            EXPECT_EQ(r.u32(), static_cast<uint32_t>(c->remote_id));
            std::string payload = r.str();
            EXPECT_EQ(payload.size(), expect);
            EXPECT_EQ(payload, std::string(data.begin() + static_cast<long>(offset),
                                           data.begin() + static_cast<long>(offset + expect)));
            // The offset moves by what was expected, so the next comparison would reveal a byte
            // that was skipped or sent twice.
            offset += expect;
        }
        EXPECT_EQ(c->remote_window, row.window_after);
        channel_free(c);
    }
}

struct RoundsRow {
    const char* name;
    uint32_t input;
    uint32_t rwindow;
    uint32_t rmax;
    std::vector<uint32_t> sends;  // DATA lengths, all from one call
};

TEST_F(ChannelsTest, PollRoundsSendAsManyPacketsAsTheWindowAllows) {
    // 3500 bytes at 1000 a packet give three full ones and 500. A window of 2500 stops after 1000,
    // 1000 and 500, with 7500 bytes left. In the last row 4 x 32768 = 131072 bytes are exactly 128
    // KiB, and 268928 of the 400000 stay in the channel.
    const RoundsRow rows[] = {
        {"several full packets", 3500, 1 << 20, 1000, {1000, 1000, 1000, 500}},
        {"the window ends it", 10000, 2500, 1000, {1000, 1000, 500}},
        // The connection has enough to write once 128 KiB wait.
        {"the connection's backlog ends it", 400000, 1 << 20, 32768, {32768, 32768, 32768, 32768}},
    };
    for (const RoundsRow& row : rows) {
        SCOPED_TRACE(row.name);
        ChannelRecord* c = open_channel(-1, -1, -1, CHANNEL_EXT_IGNORE, row.rwindow, row.rmax);
        testpeer::Bytes data = testpeer::pattern(row.input, row.input);
        buffer_append(&c->input, data.data(), row.input);
        channel_output_poll_rounds();
        auto frames = sent();
        ASSERT_EQ(frames.size(), row.sends.size());
        size_t offset = 0;
        for (size_t i = 0; i < frames.size(); i++) {
            Reader r(frames[i].body);
            EXPECT_EQ(r.u32(), static_cast<uint32_t>(c->remote_id));
            std::string payload = r.str();
            ASSERT_EQ(payload.size(), row.sends[i]);
            EXPECT_EQ(payload, std::string(data.begin() + static_cast<long>(offset),
                                           data.begin() + static_cast<long>(offset + row.sends[i])));
            offset += row.sends[i];
        }
        // What was not sent must still be in the buffer, to go out when the window or the
        // connection has room again.
        EXPECT_EQ(buffer_len(&c->input), row.input - offset);
        channel_free(c);
    }
}

TEST_F(ChannelsTest, PollRoundsLetChannelsTakeTurns) {
    ChannelRecord* a = open_channel(-1, -1, -1, CHANNEL_EXT_IGNORE, 1 << 20, 1000);
    ChannelRecord* b = open_channel(-1, -1, -1, CHANNEL_EXT_IGNORE, 1 << 20, 1000);
    buffer_append(&a->input, std::string(2500, 'a').data(), 2500);
    buffer_append(&b->input, std::string(1500, 'b').data(), 1500);
    channel_output_poll_rounds();
    std::vector<std::pair<uint32_t, size_t>> got;
    for (const Frame& f : sent()) {
        Reader r(f.body);
        uint32_t id = r.u32();
        got.emplace_back(id, r.str().size());
    }
    auto ida = static_cast<uint32_t>(a->remote_id), idb = static_cast<uint32_t>(b->remote_id);
    // Each round takes one packet from each channel that has data. a's 2500 bytes make 1000, 1000
    // and 500, b's 1500 make 1000 and 500, and they interleave until b is empty. Emptying a first
    // would let a bulk transfer hold up the other channels on the connection.
    std::vector<std::pair<uint32_t, size_t>> want = {
        {ida, 1000}, {idb, 1000}, {ida, 1000}, {idb, 500}, {ida, 500}};
    EXPECT_EQ(got, want);
}

TEST_F(ChannelsTest, AClosedWindowStopsReadingTheLocalSource) {
    Pipe p = make_pipe();
    ChannelRecord* c = open_channel(p.r, -1, -1, CHANNEL_EXT_IGNORE, 0);
    write_all(p.w, "waiting");
    pass();
    // With a window of 0 the bytes stay in the pipe: the descriptor is not watched, so the local
    // writer is slowed down instead of the data piling up in memory.
    EXPECT_EQ(buffer_len(&c->input), 0u);
    EXPECT_FALSE(fdset_isset(p.r, rset));
    deliver(SSH2_MSG_CHANNEL_WINDOW_ADJUST, Body().u32(c->self).u32(3));
    EXPECT_TRUE(logged("channel " + std::to_string(c->self) + ": rcvd adjust 3"));
    pass();
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    Reader r(frames[0].body);
    r.u32();
    // The adjustment opens 3 bytes. The read is not cut that short and takes all 7, but only "wai"
    // may be sent, and the other 4 bytes wait in the buffer.
    EXPECT_EQ(r.str(), "wai");
    EXPECT_EQ(buffer_len(&c->input), 4u);
    close(p.w);
}

struct ReadRow {
    const char* name;
    uint32_t rwindow;
    uint32_t buffered;  // already in the channel's buffer
    uint32_t read;      // what one read takes of 300000 waiting bytes
};

TEST_F(ChannelsTest, OneReadTakesWhatTheWindowCanUseWithinTheBuffer) {
    const uint32_t waiting = 300000;
    // The read size is the window less what is already buffered, so 40000 - 10000 gives 30000. It
    // is held between two bounds: a window of 1 MiB is cut to CHAN_READ_MAX, and 20000 - 10000 =
    // 10000 is raised to CHAN_RBUF.
    const ReadRow rows[] = {
        {"the largest read", 1 << 20, 0, CHAN_READ_MAX},
        {"what the window can use", 40000, 0, 40000},
        {"the window less what is buffered", 40000, 10000, 30000},
        {"never less than the smallest read", 20000, 10000, CHAN_RBUF},
    };
    for (const ReadRow& row : rows) {
        SCOPED_TRACE(row.name);
        Pipe p = make_pipe();
        // The pipe is enlarged to 1 MiB so that all 300000 bytes fit before anyone reads, and the
        // channel's own limit decides the size of the read, not the pipe.
        ASSERT_GE(fcntl(p.w, F_SETPIPE_SZ, 1 << 20), 1 << 20);
        testpeer::Bytes data = testpeer::pattern(waiting, waiting);
        write_all(p.w, data.data(), waiting);
        ChannelRecord* c = open_channel(p.r, -1, -1, CHANNEL_EXT_IGNORE, row.rwindow);
        buffer_append(&c->input, std::string(row.buffered, 'b').data(), row.buffered);
        // The two steps are called one by one instead of pass(), which might send from the buffer
        // before its length is checked.
        channel_prepare_select(&rset, &wset, &maxfd, &nalloc, nullptr, 0);
        ASSERT_TRUE(fdset_isset(p.r, rset));
        channel_after_select(rset, wset);
        ASSERT_EQ(buffer_len(&c->input), row.buffered + row.read);
        // The new bytes must lie behind those already buffered.
        EXPECT_EQ(memcmp(static_cast<char*>(buffer_ptr(&c->input)) + row.buffered, data.data(), row.read), 0);
        close(p.w);
        channel_free(c);
    }
}

TEST_F(ChannelsTest, AReadNeverTakesMoreThanTheBufferMayHold) {
    Pipe p = make_pipe();
    ASSERT_GE(fcntl(p.w, F_SETPIPE_SZ, 1 << 20), 1 << 20);
    write_all(p.w, std::string(300000, 'w'));
    // The window is practically unlimited here, so only the buffer's own limit can cut the read.
    ChannelRecord* c = open_channel(p.r, -1, -1, CHANNEL_EXT_IGNORE, 0x7fffffff);
    // Filling goes on until a read of CHAN_READ_MAX no longer fits, while one of CHAN_RBUF still
    // does. Between those two points a read has to shrink to the space left instead of being
    // refused.
    std::string block(32768, 'b');
    while (buffer_check_alloc(&c->input, CHAN_READ_MAX)) buffer_append(&c->input, block.data(), 32768);
    ASSERT_TRUE(buffer_check_alloc(&c->input, CHAN_RBUF));
    uint32_t before = buffer_len(&c->input);
    channel_prepare_select(&rset, &wset, &maxfd, &nalloc, nullptr, 0);
    ASSERT_TRUE(fdset_isset(p.r, rset));
    channel_after_select(rset, wset);
    uint32_t took = buffer_len(&c->input) - before;
    EXPECT_GE(took, CHAN_RBUF);
    EXPECT_LT(took, CHAN_READ_MAX);
    // Full: the descriptor waits.
    while (buffer_check_alloc(&c->input, CHAN_RBUF)) buffer_append(&c->input, block.data(), CHAN_RBUF);
    channel_prepare_select(&rset, &wset, &maxfd, &nalloc, nullptr, 0);
    EXPECT_FALSE(fdset_isset(p.r, rset));
    close(p.w);
}

struct DataRow {
    const char* name;
    // The local window is what the peer may still send. Data taken lowers it, and local_consumed
    // counts the bytes that a later adjustment can give back.
    uint32_t lwindow;
    uint32_t lmax;
    uint32_t ostate;
    uint32_t len;
    uint32_t output_after;
    uint32_t window_after;
    uint32_t consumed_after;
    const char* log;  // expected line, or null
};

TEST_F(ChannelsTest, IncomingDataIsChargedToTheLocalWindow) {
    // 50 bytes against a window of 100 leave 50. Against a window of 10 they are dropped and the
    // window stays at 10, since nothing was accepted. A draining or closed output drops them as
    // well but charges the window and counts them as consumed, so the peer gets the room back and
    // does not stall on data nobody wants.
    const DataRow rows[] = {
        {"accepted", 100, 64, CHAN_OUTPUT_OPEN, 50, 50, 50, 0, nullptr},
        {"exactly the window", 50, 64, CHAN_OUTPUT_OPEN, 50, 50, 0, 0, nullptr},
        {"beyond the window: dropped", 10, 64, CHAN_OUTPUT_OPEN, 50, 0, 10, 0,
         "rcvd too much data 50, win 10"},
        {"bigger than a packet: accepted", 100, 16, CHAN_OUTPUT_OPEN, 50, 50, 50, 0,
         "rcvd big packet 50, maxpack 16"},
        {"output draining: dropped but returned", 100, 64, CHAN_OUTPUT_WAIT_DRAIN, 50, 0, 50, 50, nullptr},
        {"output closed: dropped but returned", 100, 64, CHAN_OUTPUT_CLOSED, 30, 0, 70, 30, nullptr},
    };
    for (const DataRow& row : rows) {
        SCOPED_TRACE(row.name);
        logs.clear();
        ChannelRecord* c = open_channel(-1, -1, -1, CHANNEL_EXT_IGNORE, 1000, 1000, row.lwindow, row.lmax);
        c->ostate = row.ostate;
        deliver(SSH2_MSG_CHANNEL_DATA, Body().u32(c->self).str(std::string(row.len, 'd')));
        EXPECT_EQ(buffer_len(&c->output), row.output_after);
        EXPECT_EQ(c->local_window, row.window_after);
        EXPECT_EQ(c->local_consumed, row.consumed_after);
        if (row.log != nullptr) {
            EXPECT_TRUE(logged(row.log));
        }
        c->ostate = CHAN_OUTPUT_CLOSED;
        channel_free(c);
    }
}

TEST_F(ChannelsTest, DataForAMissingChannelEndsTheConnectionAndClosingChannelsIgnoreIt) {
    // Data for an id that is not in the table is fatal, whereas data for a channel that exists but
    // is not open is dropped without a reply.
    EXPECT_EXIT(deliver(SSH2_MSG_CHANNEL_DATA, Body().u32(77).str("x")), ::testing::ExitedWithCode(255),
                "Received data for nonexistent channel 77.");
    ChannelRecord* c = open_channel(-1, -1, -1, CHANNEL_EXT_IGNORE);
    c->type = VELK_CHANNEL_OPENING;
    deliver(SSH2_MSG_CHANNEL_DATA, Body().u32(c->self).str("late"));
    EXPECT_EQ(buffer_len(&c->output), 0u);
    c->type = VELK_CHANNEL_OPEN;
    // One byte follows the string, so the message is longer than its fields, and that ends the
    // connection.
    EXPECT_EXIT(deliver(SSH2_MSG_CHANNEL_DATA, Body().u32(c->self).str("x").u8(0)),
                ::testing::ExitedWithCode(255), "Packet integrity error");
}

struct AdjustRow {
    const char* name;
    uint32_t received;
    // received is what the peer has used up of the window, and written is the part of it that has
    // reached the descriptor. Only the second can be returned.
    uint32_t written;
    int64_t adjust;  // -1: none
};

TEST_F(ChannelsTest, WindowAdjustReturnsWhatWasWrittenOnceAQuarterHasGone) {
    // The window is 2097152 bytes, a quarter of it 524288. One byte less returns nothing. In the
    // second row 524288 comes back and the window becomes 2097152 - 600000 + 524288 = 2021440. In
    // the last row 997152 are left, less than half, so even 5 written bytes are returned at once.
    const AdjustRow rows[] = {
        {"a byte less than a quarter written: not yet", 524287, 524287, -1},
        {"a quarter written: all of it", 600000, 524288, 524288},
        {"nothing written yet: nothing to return", 200000, 0, -1},
        {"below half the window", 1100000, 5, 5},
    };
    for (const AdjustRow& row : rows) {
        SCOPED_TRACE(row.name);
        Pipe p = make_pipe();
        ASSERT_GE(fcntl(p.w, F_SETPIPE_SZ, 1 << 20), 1 << 20);
        ChannelRecord* c = open_channel(-1, p.w, -1, CHANNEL_EXT_IGNORE, 1 << 20, 32768, 2097152, 32768);
        c->istate = CHAN_INPUT_CLOSED;
        // The output is filled directly and not through messages, so the charge that receiving
        // would have made is entered by hand.
        c->local_window = 2097152 - row.received;
        buffer_append(&c->output, std::string(row.written, 'o').data(), row.written);
        pass();
        std::vector<Frame> adjusts;
        for (const Frame& f : sent())
            if (f.type == SSH2_MSG_CHANNEL_WINDOW_ADJUST) adjusts.push_back(f);
        EXPECT_EQ(read_now(p.r).size(), row.written);
        if (row.adjust < 0) {
            EXPECT_TRUE(adjusts.empty());
            // Bytes not yet returned stay counted, so they are part of a later adjustment and
            // never lost to the peer.
            EXPECT_EQ(c->local_consumed, row.written);
        } else {
            ASSERT_EQ(adjusts.size(), 1u);
            Reader r(adjusts[0].body);
            EXPECT_EQ(r.u32(), static_cast<uint32_t>(c->remote_id));
            EXPECT_EQ(r.u32(), static_cast<uint32_t>(row.adjust));
            EXPECT_EQ(c->local_window, 2097152 - row.received + row.written);
            EXPECT_EQ(c->local_consumed, 0u);
        }
        close(p.r);
        channel_free(c);
    }
}

TEST_F(ChannelsTest, DroppedDataOfADrainingOutputStillLeadsToAnAdjustment) {
    // Four packets are a quarter of this window.
    ChannelRecord* c = open_channel(-1, -1, -1, CHANNEL_EXT_IGNORE, 1000, 1000, 4 * 4 * 32768, 32768);
    c->ostate = CHAN_OUTPUT_WAIT_DRAIN;
    c->istate = CHAN_INPUT_WAIT_DRAIN;  // keeps the channel from closing in the pass
    // The input byte cannot leave while the remote window is 0, and that is what holds the input
    // side in its draining state.
    buffer_append(&c->input, "x", 1);
    c->remote_window = 0;
    for (int i = 0; i < 4; i++)
        deliver(SSH2_MSG_CHANNEL_DATA, Body().u32(c->self).str(std::string(32768, 'z')));
    // The data itself was dropped, yet its 131072 bytes count as consumed. Otherwise the peer's
    // window would shrink for good with each dropped packet.
    EXPECT_EQ(c->local_consumed, 4u * 32768);
    pass();
    bool adjusted = false;
    for (const Frame& f : sent())
        if (f.type == SSH2_MSG_CHANNEL_WINDOW_ADJUST) {
            Reader r(f.body);
            r.u32();
            EXPECT_EQ(r.u32(), 4u * 32768);
            adjusted = true;
        }
    EXPECT_TRUE(adjusted);
}

// An output filter that hands on the whole buffer as it is.
unsigned char* pass_through_filter(ChannelRecord* c, unsigned char** data, uint32_t* len) {
    *data = nullptr;
    *len = buffer_len(&c->output);
    // Nothing is copied: the result points into the output buffer, and *data stays null because no
    // separate block was made.
    return static_cast<unsigned char*>(buffer_ptr(&c->output));
}

// A setup step and the state expected right after one DATA message, before any pass has run. That
// moment tells a direct write from a buffered one.
struct StraightRow {
    const char* name;
    void (*setup)(ChannelRecord* c, int wfd);
    uint32_t len;       // DATA payload
    uint32_t written;   // once the message is handled
    uint32_t buffered;  // left in the output buffer then
    bool drains;        // a pass then writes the rest out
};

TEST_F(ChannelsTest, DataGoesStraightToTheDescriptorOnlyWhileNothingWaitsAndItCannotBlock) {
    // In the third row the pipe holds 4096 bytes, so 10000 - 4096 = 5904 are left for the buffer.
    // Bytes that already wait force new data behind them, or it would overtake them. A datagram
    // keeps its boundary through a 4-byte length in front, which makes 104 of 100.
    const StraightRow rows[] = {
        {"nothing waiting: written at once", [](ChannelRecord*, int) {}, 100, 100, 0, true},
        {"bytes waiting: appended behind them",
         [](ChannelRecord* c, int) { buffer_append(&c->output, "first", 5); }, 100, 0, 105, true},
        {"descriptor takes part: the rest is buffered",
         [](ChannelRecord*, int wfd) { ASSERT_EQ(fcntl(wfd, F_SETPIPE_SZ, 4096), 4096); }, 10000, 4096, 5904,
         true},
        {"blocking descriptor: buffered", [](ChannelRecord*, int wfd) { unset_nonblock(wfd); }, 100, 0, 100,
         true},
        {"output filter: buffered for it",
         [](ChannelRecord* c, int) { c->output_filter = pass_through_filter; }, 100, 0, 100, true},
        {"datagram channel: one message", [](ChannelRecord* c, int) { c->datagram = 1; }, 100, 0, 104, false},
        {"X11 channel before its cookie check",
         [](ChannelRecord* c, int) { c->type = VELK_CHANNEL_X11_OPEN; }, 100, 0, 100, false},
    };
    for (const StraightRow& row : rows) {
        SCOPED_TRACE(row.name);
        Pipe p = make_pipe();
        ChannelRecord* c = open_channel(-1, p.w, -1, CHANNEL_EXT_IGNORE, 0, 32768, 1 << 20, 32768);
        c->istate = CHAN_INPUT_CLOSED;
        row.setup(c, p.w);
        // Copied before the message arrives, so that the order can be checked at the end: first
        // these bytes, then the new ones.
        std::string waiting(static_cast<const char*>(buffer_ptr(&c->output)), buffer_len(&c->output));
        auto payload = testpeer::pattern(row.len, row.len);
        std::string data(payload.begin(), payload.end());
        deliver(SSH2_MSG_CHANNEL_DATA, Body().u32(c->self).str(data));
        std::string out = read_now(p.r);
        EXPECT_EQ(out.size(), row.written);
        EXPECT_EQ(buffer_len(&c->output), row.buffered);
        // Only bytes that reached the descriptor count as consumed. Buffered ones follow when a
        // pass writes them.
        EXPECT_EQ(c->local_consumed, row.written);
        // The length word in front of a datagram takes room in the buffer, so it is charged to the
        // window too.
        EXPECT_EQ(c->local_window, (1u << 20) - row.len - (c->datagram ? 4 : 0));
        if (row.drains) {
            // The bound keeps a channel that never drains from hanging the test. The longest case
            // has 5904 bytes left for a pipe of 4096, so it needs more than one pass.
            for (int i = 0; i < 10 && buffer_len(&c->output) > 0; i++) {
                pass();
                out += read_now(p.r);
            }
            EXPECT_EQ(out, waiting + data);
            EXPECT_EQ(c->local_consumed, waiting.size() + row.len);
        }
        close(p.r);
        c->output_filter = nullptr;
        channel_free(c);
    }
}

// Messages from the peer that arrive together, handled in one dispatch run.
void deliver_together(testpeer::Peer& peer, const std::vector<std::pair<uint8_t, Body>>& messages) {
    // Handing over all frames in one piece lets the messages follow each other with no pass in
    // between. Only then can a run of data be gathered into one write.
    testpeer::Bytes wire;
    for (const auto& [type, body] : messages) {
        testpeer::Bytes w = peer.out.frame(type, body.b);
        wire.insert(wire.end(), w.begin(), w.end());
    }
    packet_process_incoming(reinterpret_cast<const char*>(wire.data()), static_cast<uint32_t>(wire.size()));
    dispatch_run(DISPATCH_NONBLOCK, nullptr, nullptr);
}

TEST_F(ChannelsTest, ARunOfDataLeavesInOneWriteBeforeTheNextMessageIsHandled) {
    // A SOCK_SEQPACKET socket keeps the boundaries between writes, so one recv() shows exactly one
    // write. A stream would join several writes and hide the difference.
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp), 0);
    ChannelRecord* c = open_channel(-1, sp[0], -1, CHANNEL_EXT_IGNORE, 0);
    c->istate = CHAN_INPUT_CLOSED;
    // The peer's EOF empties nothing that waits: the write side closes at once.
    deliver_together(peer, {{SSH2_MSG_CHANNEL_DATA, Body().u32(c->self).str("one ")},
                            {SSH2_MSG_CHANNEL_DATA, Body().u32(c->self).str("two ")},
                            {SSH2_MSG_CHANNEL_DATA, Body().u32(c->self).str("three")},
                            {SSH2_MSG_CHANNEL_EOF, Body().u32(c->self)}});
    char buf[64];
    // "one ", "two " and "three" are 4 + 4 + 5 = 13 bytes in a single record. Three separate
    // writes would give 4 here.
    EXPECT_EQ(recv(sp[1], buf, sizeof(buf), MSG_DONTWAIT), 13);
    EXPECT_EQ(std::string(buf, 13), "one two three");
    // The next result is end of file. The gathered data must have been written before the EOF
    // message was handled: the output side could not have closed at once with bytes still waiting.
    EXPECT_EQ(recv(sp[1], buf, sizeof(buf), MSG_DONTWAIT), 0);
    EXPECT_EQ(c->ostate, CHAN_OUTPUT_CLOSED);
    EXPECT_EQ(c->local_consumed, 13u);
    close(sp[1]);
}

TEST_F(ChannelsTest, DataOfManyMessagesAndOfTwoChannelsArrivesInOrder) {
    Pipe pa = make_pipe(), pb = make_pipe();
    ChannelRecord* a = open_channel(-1, pa.w, -1, CHANNEL_EXT_IGNORE, 0);
    ChannelRecord* b = open_channel(-1, pb.w, -1, CHANNEL_EXT_IGNORE, 0);
    std::vector<std::pair<uint8_t, Body>> messages;
    std::string want_a, want_b;
    // More messages in a row than payloads can be kept, then turns.
    for (int i = 0; i < 40; i++) {
        // Messages 0 to 20 all go to a, a long run for one channel. After that b gets 21, 24 and
        // so on up to 39, so a run ends whenever the channel changes. Data held back for one
        // channel must be written before another's is gathered.
        bool to_b = i >= 20 && i % 3 == 0;
        std::string piece = (to_b ? "b" : "a") + std::to_string(i) + ",";
        (to_b ? want_b : want_a) += piece;
        messages.push_back({SSH2_MSG_CHANNEL_DATA, Body().u32((to_b ? b : a)->self).str(piece)});
    }
    deliver_together(peer, messages);
    EXPECT_EQ(read_now(pa.r), want_a);
    EXPECT_EQ(read_now(pb.r), want_b);
    EXPECT_EQ(a->local_consumed, want_a.size());
    EXPECT_EQ(b->local_consumed, want_b.size());
    close(pa.r);
    close(pb.r);
}

// A reader that drains the descriptor while the data goes in: writes are cut
// short at unforeseen points, and the bytes must still arrive in order.
TEST_F(ChannelsTest, DataKeepsItsOrderWhenTheDescriptorTakesPartsOfRuns) {
    Pipe p = make_pipe();
    // The small pipe, the 3000-byte pieces and the reader's 1000-byte steps do not divide evenly,
    // so writes end in the middle of pieces.
    ASSERT_EQ(fcntl(p.w, F_SETPIPE_SZ, 4096), 4096);
    // The rounds carry 20 x 40 x 3000 = 2400000 bytes in total, far below this window, so flow
    // control plays no part.
    ChannelRecord* c = open_channel(-1, p.w, -1, CHANNEL_EXT_IGNORE, 0, 32768, 1u << 30, 32768);
    c->istate = CHAN_INPUT_CLOSED;
    std::string got;
    std::thread reader([&got, fd = p.r] {
        // Blocking mode on the read end makes the thread sleep between writes. The write end is a
        // separate open file and stays non-blocking, as the channel needs it.
        unset_nonblock(fd);
        char buf[1000];
        for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    std::string want;
    for (int round = 0; round < 20; round++) {
        std::vector<std::pair<uint8_t, Body>> messages;
        for (int i = 0; i < 40; i++) {
            // Each piece has its own seed, so that swapped pieces would show in the comparison.
            auto bytes = testpeer::pattern(3000, static_cast<uint32_t>(round * 40 + i));
            std::string piece(bytes.begin(), bytes.end());
            want += piece;
            messages.push_back({SSH2_MSG_CHANNEL_DATA, Body().u32(c->self).str(piece)});
        }
        deliver_together(peer, messages);
        for (int i = 0; i < 100000 && buffer_len(&c->output) > 0; i++) {
            // Waits for room in the pipe before the next pass, instead of spinning while the
            // reader catches up.
            struct pollfd writable = {p.w, POLLOUT, 0};
            poll(&writable, 1, 10000);
            pass();
        }
        EXPECT_EQ(buffer_len(&c->output), 0u);
        // The expectation above only records the failure. Leaving the loop still reaches
        // channel_free() and join(), without which the thread would be destroyed while running and
        // end the program.
        if (buffer_len(&c->output) != 0) break;
    }
    channel_free(c);  // closes the descriptor: the reader sees the end
    // got belongs to the reader until it has ended, so it may be compared only after the join.
    reader.join();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

TEST_F(ChannelsTest, AFailingStraightWriteIsLeftToTheBufferedWriteToHandle) {
    Pipe p = make_pipe();
    ChannelRecord* c = open_channel(-1, p.w, -1, CHANNEL_EXT_IGNORE, 0);
    c->istate = CHAN_INPUT_CLOSED;
    // With no reader left, a write to the pipe fails with EPIPE.
    close(p.r);
    deliver(SSH2_MSG_CHANNEL_DATA, Body().u32(c->self).str("lost reader"));
    // The failed direct write changes nothing: all 11 bytes are buffered and none count as
    // consumed. The ordinary write in the next pass fails in the same way and closes the output,
    // so that error is handled in one place.
    EXPECT_EQ(buffer_len(&c->output), 11u);
    EXPECT_EQ(c->local_consumed, 0u);
    pass();
    EXPECT_EQ(c->ostate, CHAN_OUTPUT_CLOSED);
    EXPECT_EQ(c->wfd, -1);
}

TEST_F(ChannelsTest, DataOfAMalformedMessageNeverReachesTheDescriptor) {
    Pipe p = make_pipe();
    ChannelRecord* c = open_channel(-1, p.w, -1, CHANNEL_EXT_IGNORE, 0);
    EXPECT_EXIT(deliver(SSH2_MSG_CHANNEL_DATA, Body().u32(c->self).str("early").u8(0)),
                ::testing::ExitedWithCode(255), "Packet integrity error");
    // The child that died shares this pipe, so a byte it had written before finding the message
    // malformed would be readable here. An empty read shows that the check comes before the write.
    EXPECT_EQ(read_now(p.r), "");
    close(p.r);
}

TEST_F(ChannelsTest, StraightWritesAreReturnedToThePeerByTheSameAdjustments) {
    Pipe p = make_pipe();
    // Room for all 524288 bytes, since nobody reads before the end and each packet must go
    // straight out.
    ASSERT_GE(fcntl(p.w, F_SETPIPE_SZ, 1 << 20), 1 << 20);
    ChannelRecord* c = open_channel(-1, p.w, -1, CHANNEL_EXT_IGNORE, 0, 32768, 2097152, 32768);
    c->istate = CHAN_INPUT_CLOSED;
    // One packet short of a quarter of the window: no adjustment yet; the
    // next packet completes the quarter and one adjustment returns it all.
    for (int i = 0; i < 15; i++)
        deliver(SSH2_MSG_CHANNEL_DATA, Body().u32(c->self).str(std::string(32768, 'q')));
    // 15 packets are 491520 bytes, short of the quarter of 524288, so nothing is sent back. The
    // sixteenth reaches it exactly.
    pass();
    EXPECT_TRUE(sent().empty());
    deliver(SSH2_MSG_CHANNEL_DATA, Body().u32(c->self).str(std::string(32768, 'q')));
    pass();
    std::vector<Frame> frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, SSH2_MSG_CHANNEL_WINDOW_ADJUST);
    Reader r(frames[0].body);
    EXPECT_EQ(r.u32(), static_cast<uint32_t>(c->remote_id));
    EXPECT_EQ(r.u32(), 16u * 32768);
    // Everything received has been written and returned, so the window is whole again.
    EXPECT_EQ(c->local_window, 2097152u);
    EXPECT_EQ(read_now(p.r).size(), 16u * 32768);
    close(p.r);
}

TEST_F(ChannelsTest, ExtendedDataRules) {
    Pipe err = make_pipe();
    ChannelRecord* c = open_channel(-1, -1, err.w, CHANNEL_EXT_WRITE, 1000, 1000, 100, 64);
    // Extended data shares the channel's one window with ordinary data: 100 - 7 = 93. The 1 in
    // front of the text is the type code for standard error.
    deliver(SSH2_MSG_CHANNEL_EXTENDED_DATA, Body().u32(c->self).u32(1).str("warning"));
    EXPECT_EQ(buffer_len(&c->extended), 7u);
    EXPECT_EQ(c->local_window, 93u);
    // Only standard error is known.
    deliver(SSH2_MSG_CHANNEL_EXTENDED_DATA, Body().u32(c->self).u32(2).str("other"));
    EXPECT_TRUE(logged("channel " + std::to_string(c->self) + ": bad ext data"));
    // 94 bytes are one more than the window has left. They are dropped, and the 7 buffered earlier
    // are untouched.
    deliver(SSH2_MSG_CHANNEL_EXTENDED_DATA, Body().u32(c->self).u32(1).str(std::string(94, 'e')));
    EXPECT_TRUE(logged("rcvd too much extended_data 94, win 93"));
    EXPECT_EQ(buffer_len(&c->extended), 7u);
    pass();
    EXPECT_EQ(read_now(err.r), "warning");
    EXPECT_EQ(c->local_consumed, 7u);
    // After the peer's EOF, only a flagged peer may still send it.
    c->flags |= CHANNEL_FLAG_EOF_RCVD;
    EXPECT_EXIT(deliver(SSH2_MSG_CHANNEL_EXTENDED_DATA, Body().u32(c->self).u32(1).str("late")),
                ::testing::ExitedWithCode(255),
                "Received extended_data after EOF on channel " + std::to_string(c->self) + ".");
    // The flag marks a peer known to send standard error after its EOF. For such a peer the same
    // message that was fatal above is accepted with a log line.
    datafellows = VELK_BUG_EXT_AFTER_EOF;
    deliver(SSH2_MSG_CHANNEL_EXTENDED_DATA, Body().u32(c->self).u32(1).str("late"));
    EXPECT_TRUE(logged("accepting ext data after eof"));
    EXPECT_EQ(buffer_len(&c->extended), 4u);
    close(err.r);
}

TEST_F(ChannelsTest, TheEofWaitsUntilStandardErrorHasBeenReadAndSent) {
    Pipe out = make_pipe(), err = make_pipe();
    ChannelRecord* c = open_channel(out.r, -1, err.r, CHANNEL_EXT_READ);
    c->ostate = CHAN_OUTPUT_CLOSED;
    write_all(out.w, "stdout text");
    write_all(err.w, "first error");
    // Closing the write end gives the channel end of file on standard output, while standard error
    // remains open.
    close(out.w);
    pass();
    pass();
    auto frames = sent();
    // All output has been read, but the input side stays in its draining state as long as the
    // error descriptor is open. An EOF now would forbid the error text that may still come.
    EXPECT_EQ(c->istate, CHAN_INPUT_WAIT_DRAIN);
    EXPECT_TRUE(logged("ibuf_empty delayed efd"));
    for (const Frame& f : frames) EXPECT_NE(f.type, SSH2_MSG_CHANNEL_EOF);
    write_all(err.w, "last error");
    // Only when the error descriptor reaches its end as well is the last reason for waiting gone.
    close(err.w);
    for (int i = 0; i < 3; i++) pass();
    frames = sent();
    ASSERT_FALSE(frames.empty());
    std::string ext;
    bool eof_seen = false;
    for (const Frame& f : frames) {
        if (f.type == SSH2_MSG_CHANNEL_EXTENDED_DATA) {
            EXPECT_FALSE(eof_seen) << "standard error after EOF";
            Reader r(f.body);
            r.u32();
            EXPECT_EQ(r.u32(), 1u);
            ext += r.str();
        }
        if (f.type == SSH2_MSG_CHANNEL_EOF) eof_seen = true;
    }
    EXPECT_TRUE(eof_seen);
    // "first error" went out with the frames taken earlier, so only the later text may appear
    // here, and all of it before the EOF.
    EXPECT_EQ(ext, "last error");
    EXPECT_EQ(c->istate, CHAN_INPUT_CLOSED);
    EXPECT_EQ(c->efd, -1);
}

TEST_F(ChannelsTest, StandardErrorIsReadOnlyWhileItsBufferCanTakeARead) {
    Pipe err = make_pipe();
    // The largest window and packet size leave the buffer limit and the packet layer as the only
    // bounds.
    ChannelRecord* c = open_channel(-1, -1, err.r, CHANNEL_EXT_READ, 0x7fffffff, 0x7fffffff);
    write_all(err.w, "more");
    // The peer's window would allow more, but the buffer is at its limit.
    testpeer::Bytes block(CHAN_RBUF);
    while (buffer_check_alloc(&c->extended, CHAN_RBUF)) buffer_append(&c->extended, block.data(), CHAN_RBUF);
    uint32_t full = buffer_len(&c->extended);
    channel_prepare_select(&rset, &wset, &maxfd, &nalloc, nullptr, 0);
    EXPECT_FALSE(fdset_isset(err.r, rset));
    // Sending drains it in pieces the packet layer can carry; reading resumes.
    channel_output_poll();
    auto frames = sent_large();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, SSH2_MSG_CHANNEL_EXTENDED_DATA);
    Reader r(frames[0].body);
    r.u32();
    EXPECT_EQ(r.u32(), 1u);
    EXPECT_EQ(r.str().size(), PACKET_MAX_PAYLOAD);
    // One poll takes out one maximum payload even though the peer announced far more, and the rest
    // stays in order for the next polls.
    EXPECT_EQ(buffer_len(&c->extended), full - PACKET_MAX_PAYLOAD);
    while (buffer_len(&c->extended) > 0) {
        channel_output_poll();
        // Taking the frames each time empties the connection, so that the loop can go on until the
        // buffer is drained.
        sent_large();
    }
    channel_prepare_select(&rset, &wset, &maxfd, &nalloc, nullptr, 0);
    EXPECT_TRUE(fdset_isset(err.r, rset));
    close(err.w);
}

TEST_F(ChannelsTest, OutputDrainWaitsForBufferedStandardErrorToBeWritten) {
    Pipe out = make_pipe(), err = make_pipe();
    ChannelRecord* c = open_channel(-1, out.w, err.w, CHANNEL_EXT_WRITE);
    c->istate = CHAN_INPUT_CLOSED;
    c->flags |= CHANNEL_FLAG_EOF_SENT;
    buffer_append(&c->extended, "pending", 7);
    // The ordinary output buffer is empty, so only the 7 bytes of extended data can hold the
    // output side back.
    c->ostate = CHAN_OUTPUT_WAIT_DRAIN;
    c->flags |= CHANNEL_FLAG_EOF_RCVD;
    // A full pipe keeps the extended data buffered.
    char block[4096] = {};
    // The pipe is non-blocking, so once it is full write() returns -1 and the loop ends.
    while (write(err.w, block, sizeof(block)) > 0) {
    }
    channel_prepare_select(&rset, &wset, &maxfd, &nalloc, nullptr, 0);
    EXPECT_TRUE(logged("obuf_empty delayed efd " + std::to_string(err.w) + "/(7)"));
    EXPECT_EQ(c->ostate, CHAN_OUTPUT_WAIT_DRAIN);
    // Emptying the pipe makes room for the buffered text. Two passes are run: the text has to be
    // written first, and a later look at the buffers can then find both empty and close the
    // output.
    read_now(err.r);
    pass();
    pass();
    EXPECT_EQ(read_now(err.r), "pending");
    EXPECT_EQ(c->ostate, CHAN_OUTPUT_CLOSED);
    close(out.r);
    close(err.r);
}

// ---------------------------------------------------------------------------
// Protocol 1

TEST_F(ChannelsTest, Protocol1SendsHalvesOfTheMaximumPacketWhenNotInteractive) {
    if (!chantest::protocol1_packets_available()) GTEST_SKIP() << "protocol-1 packets are not built yet";
    use_protocol1(false);
    ASSERT_FALSE(packet_is_interactive());
    uint32_t half = packet_get_maxsize() / 2;
    ChannelRecord* c = open_channel(-1, -1, -1, CHANNEL_EXT_IGNORE);
    // Ten bytes more than half the maximum packet: the first poll sends the half, the second the
    // remaining 10.
    std::string data(half + 10, 'p');
    buffer_append(&c->input, data.data(), static_cast<uint32_t>(data.size()));
    channel_output_poll();
    channel_output_poll();
    auto frames = sent1();
    ASSERT_EQ(frames.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(frames[i].type, SSH_MSG_CHANNEL_DATA);
        Reader r(frames[i].body);
        EXPECT_EQ(r.u32(), static_cast<uint32_t>(c->remote_id));
        EXPECT_EQ(r.str().size(), i == 0 ? half : 10u);
    }
}

TEST_F(ChannelsTest, Protocol13DrainsTheInputThenSendsItsClose) {
    if (!chantest::protocol1_packets_available()) GTEST_SKIP() << "protocol-1 packets are not built yet";
    use_protocol1(true);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ChannelRecord* c = open_channel(sv[0], sv[0], -1, CHANNEL_EXT_IGNORE);
    buffer_append(&c->output, "unsent", 6);
    write_all(sv[1], "last words");
    // Closing only the writing half gives the channel end of file, while this end can still
    // receive the "unsent" bytes waiting in its output buffer.
    shutdown(sv[1], SHUT_WR);
    for (int i = 0; i < 4; i++) pass();
    EXPECT_EQ(c->type, VELK_CHANNEL_CLOSED);
    EXPECT_TRUE(logged("channel " + std::to_string(c->self) + ": closing after input drain."));
    auto frames = sent1();
    // The data comes first and the CLOSE after it, so what was read before the end of file is not
    // lost.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].type, SSH_MSG_CHANNEL_DATA);
    EXPECT_EQ(frames[1].type, 24);  // protocol 1.3 CLOSE
    Reader r(frames[1].body);
    EXPECT_EQ(r.u32(), static_cast<uint32_t>(c->remote_id));
    close(sv[1]);
}

// ---------------------------------------------------------------------------
// Open results and request replies

struct OpenResult {
    // One call of an open callback: which channel, and 1 for confirmed or 0 for refused. Entries
    // are kept in order of the calls, so a test can also see that there was just one.
    int id;
    int success;
};
std::vector<OpenResult> open_results;
void record_open(int id, int success, void* ctx) {
    (void)ctx;
    open_results.push_back({id, success});
}

TEST_F(ChannelsTest, OpenConfirmationRecordsThePeerAndRunsTheCallback) {
    open_results.clear();
    ChannelRecord* c = channel_new("direct-tcpip", VELK_CHANNEL_OPENING, -1, -1, -1, 1000, 100, 0, "o", 0);
    channel_register_open_confirm(c->self, record_open, nullptr);
    // The fields are our channel id, the peer's id, its window and its largest packet. The last
    // three end up in the remote_ fields checked below.
    deliver(SSH2_MSG_CHANNEL_OPEN_CONFIRMATION, Body().u32(c->self).u32(42).u32(5000).u32(700));
    EXPECT_EQ(c->type, VELK_CHANNEL_OPEN);
    EXPECT_EQ(c->remote_id, 42);
    EXPECT_EQ(c->remote_window, 5000u);
    EXPECT_EQ(c->remote_maxpacket, 700u);
    ASSERT_EQ(open_results.size(), 1u);
    EXPECT_EQ(open_results[0].success, 1);
    // The channel has left the OPENING state, so a second answer of either kind breaks the
    // protocol and ends the process.
    EXPECT_EXIT(deliver(SSH2_MSG_CHANNEL_OPEN_CONFIRMATION, Body().u32(c->self).u32(1).u32(1).u32(1)),
                ::testing::ExitedWithCode(255),
                "Received open confirmation for non-opening channel " + std::to_string(c->self) + ".");
    EXPECT_EXIT(deliver(SSH2_MSG_CHANNEL_OPEN_FAILURE, Body().u32(c->self).u32(2).str("").str("")),
                ::testing::ExitedWithCode(255),
                "Received open failure for non-opening channel " + std::to_string(c->self) + ".");
}

struct FailureRow {
    uint32_t reason;
    // Such a peer sends the reason code without message and language. The log line then ends after
    // the reason, with no colon.
    bool short_failure;
    const char* message;
    const char* expect;
};

TEST_F(ChannelsTest, OpenFailureIsLoggedWithItsReasonAndKillsTheChannel) {
    const FailureRow rows[] = {
        {1, false, "no", ": open failed: administratively prohibited: no"},
        {2, false, "refused", ": open failed: connect failed: refused"},
        {3, false, "", ": open failed: unknown channel type: "},
        {4, false, "busy", ": open failed: resource shortage: busy"},
        {99, false, "odd", ": open failed: unknown reason: odd"},
        {2, true, nullptr, ": open failed: connect failed"},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.expect);
        logs.clear();
        open_results.clear();
        datafellows = row.short_failure ? VELK_BUG_SHORT_OPEN_FAILURE : 0;
        ChannelRecord* c = channel_new("x11", VELK_CHANNEL_OPENING, -1, -1, -1, 1000, 100, 0, "f", 0);
        // Saved because the record is gone after the pass further down.
        int id = c->self;
        channel_register_open_confirm(id, record_open, nullptr);
        Body b;
        b.u32(id).u32(row.reason);
        if (row.message != nullptr) b.str(row.message).str("en");
        deliver(SSH2_MSG_CHANNEL_OPEN_FAILURE, b);
        std::string line = "channel " + std::to_string(id) + row.expect;
        // Whole lines are compared, because the last row's text is also the beginning of the
        // second row's, and a partial match could not tell them apart.
        bool exact = false;
        for (const auto& l : logs) exact = exact || l.text == line;
        EXPECT_TRUE(exact) << line;
        ASSERT_EQ(open_results.size(), 1u);
        EXPECT_EQ(open_results[0].success, 0);
        EXPECT_EQ(c->type, VELK_CHANNEL_ZOMBIE);
        // The refusal only marks the channel dead. A pass is what removes it, so the callback and
        // the type can still be checked before this.
        pass();
        set_log_handler([](LogLevel, const char*, void*) {}, nullptr);
        EXPECT_EQ(channel_by_id(id), nullptr);
        set_log_handler(chantest::collect, &logs);
    }
}

std::vector<std::string> replies;
// Notes which request was answered, by its context string, and how: plus for success, minus for
// anything else.
void reply_record(int type, ChannelRecord* c, void* ctx) {
    (void)c;
    replies.push_back(std::string(static_cast<const char*>(ctx)) +
                      (type == SSH2_MSG_CHANNEL_SUCCESS ? "+" : "-"));
}

TEST_F(ChannelsTest, RequestRepliesCompleteTheRequestsInOrder) {
    replies.clear();
    ChannelRecord* c = open_channel(-1, -1, -1, CHANNEL_EXT_IGNORE);
    static char pty[] = "pty", shell[] = "shell";
    // Starting the request leaves the packet open for further fields, so packet_send() has to
    // finish it. The 1 asks the peer for a reply, and replies carry no request id: they are
    // matched to the confirms by order alone.
    channel_request_start(c->self, "pty-req", 1);
    packet_send();
    channel_register_status_confirm(c->self, reply_record, nullptr, pty);
    channel_register_status_confirm(c->self, reply_record, nullptr, shell);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    Reader r(frames[0].body);
    EXPECT_EQ(r.u32(), static_cast<uint32_t>(c->remote_id));
    EXPECT_EQ(r.str(), "pty-req");
    EXPECT_EQ(r.u8(), 1);
    // The counter is set to 3 and the next increment gives 1, so the reply in between has reset it
    // to 0: any answer proves that the peer is alive.
    packet_set_alive_timeouts(3);
    deliver(SSH2_MSG_CHANNEL_FAILURE, Body().u32(c->self));
    EXPECT_EQ(packet_inc_alive_timeouts(), 1);
    deliver(SSH2_MSG_CHANNEL_SUCCESS, Body().u32(c->self));
    deliver(SSH2_MSG_CHANNEL_SUCCESS, Body().u32(c->self));  // nothing left to complete
    EXPECT_EQ(replies, (std::vector<std::string>{"pty-", "shell+"}));
    // A reply or adjustment for an unknown channel is logged and ignored, unlike data for one,
    // which ends the connection.
    deliver(SSH2_MSG_CHANNEL_SUCCESS, Body().u32(999));
    EXPECT_TRUE(logged("channel_input_status_confirm: 999: unknown"));
    deliver(SSH2_MSG_CHANNEL_WINDOW_ADJUST, Body().u32(999).u32(5));
    EXPECT_TRUE(logged("Received window adjust for non-open channel 999."));
}

// ---------------------------------------------------------------------------
// Outgoing connections

// Addresses chained from separate look-ups; the C library frees them node
// by node.
struct addrinfo* loopback_addresses(const std::vector<int>& ports) {
    struct addrinfo* head = nullptr;
    // tail points at the link to fill next, first head itself and later the last node's ai_next.
    // Each look-up's result is thus attached in the same way, and the ports keep their order.
    struct addrinfo** tail = &head;
    for (int port : ports) {
        struct addrinfo hints = {};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        // The address is numeric, so no name service is asked.
        hints.ai_flags = AI_NUMERICHOST;
        struct addrinfo* ai = nullptr;
        EXPECT_EQ(getaddrinfo("127.0.0.1", std::to_string(port).c_str(), &hints, &ai), 0);
        *tail = ai;
        while (*tail != nullptr) tail = &(*tail)->ai_next;
    }
    return head;
}

TEST_F(ChannelsTest, AConnectTriesTheAddressesInTurnAndOpensOnTheFirstThatWorks) {
    int port;
    int ls = tcp_listener(&port);
    ConnectContext cctx = {};
    cctx.host = xstrdup("three.example");
    cctx.port = port;
    // Two ports that refuse come first, then the listening one, so success requires walking the
    // whole list. Both fields start at the same node: next_address moves on, addresses keeps the
    // head for freeing.
    cctx.addresses = cctx.next_address = loopback_addresses({closed_port(), closed_port(), port});
    int sock = connect_next(&cctx);
    ASSERT_GE(sock, 0);
    ChannelRecord* c =
        channel_new("direct-tcpip", VELK_CHANNEL_CONNECTING, sock, sock, -1, 1000, 100, 0, "three", 1);
    c->remote_id = 5;
    // The structure is copied with its pointers, so the host name and the address list now belong
    // to the channel and the test frees neither.
    c->connect_ctx = cctx;
    for (int i = 0; i < 20 && c->type == VELK_CHANNEL_CONNECTING; i++) {
        // The descriptor is read from the channel each time, because a refused address is followed
        // by a new attempt whose socket takes the old one's place.
        struct pollfd pfd = {c->sock, POLLOUT, 0};
        poll(&pfd, 1, 5000);
        pass();
    }
    EXPECT_EQ(c->type, VELK_CHANNEL_OPEN);
    // Three attempts are logged and two of them fail. The peer sees none of this: it gets the
    // single confirmation for the address that worked.
    EXPECT_EQ(count_logged(": connection failed: Connection refused"), 2);
    EXPECT_EQ(count_logged("connect_next: host three.example ([127.0.0.1]:"), 3);
    EXPECT_EQ(local_port(c->sock) > 0, true);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, SSH2_MSG_CHANNEL_OPEN_CONFIRMATION);
    int as = accept(ls, nullptr, nullptr);
    EXPECT_GE(as, 0);
    close(as);
    close(ls);
}

TEST_F(ChannelsTest, ACompletedConnectConfirmsTheOpen) {
    int port;
    int ls = tcp_listener(&port);
    ChannelRecord* c = connect_to("127.0.0.1", static_cast<uint16_t>(port), "direct-tcpip", "to target");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->type, VELK_CHANNEL_CONNECTING);
    // The peer's id is set by hand here, and the confirmation has to carry it first, followed by
    // our id, window and packet size.
    c->remote_id = 17;
    for (int i = 0; i < 3 && c->type == VELK_CHANNEL_CONNECTING; i++) {
        struct pollfd pfd = {c->sock, POLLOUT, 0};
        poll(&pfd, 1, 5000);
        pass();
    }
    EXPECT_EQ(c->type, VELK_CHANNEL_OPEN);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, SSH2_MSG_CHANNEL_OPEN_CONFIRMATION);
    Reader r(frames[0].body);
    EXPECT_EQ(r.u32(), 17u);
    EXPECT_EQ(r.u32(), static_cast<uint32_t>(c->self));
    EXPECT_EQ(r.u32(), CHAN_TCP_WINDOW_DEFAULT);
    EXPECT_EQ(r.u32(), CHAN_TCP_PACKET_DEFAULT);
    // The connect data is released once a connection stands, as there are no further addresses to
    // try.
    EXPECT_EQ(c->connect_ctx.host, nullptr);
    close(ls);
}

// A connect whose socket reports an error once it is writable: the peer of
// an accepted connection resets it.
int reset_socket() {
    int port;
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
    bind(ls, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin));
    listen(ls, 1);
    socklen_t len = sizeof(sin);
    getsockname(ls, reinterpret_cast<struct sockaddr*>(&sin), &len);
    port = ntohs(sin.sin_port);
    int cs = socket(AF_INET, SOCK_STREAM, 0);
    connect(cs, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin));
    int as = accept(ls, nullptr, nullptr);
    // Lingering switched on with a time of 0 makes close() drop the connection with a reset
    // instead of an orderly end.
    struct linger lg = {1, 0};
    setsockopt(as, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(as);
    close(ls);
    // Waits until the reset has arrived, so the error is already pending on the socket when the
    // channel layer asks for it.
    struct pollfd pfd = {cs, POLLIN, 0};
    poll(&pfd, 1, 5000);
    (void)port;
    return cs;
}

TEST_F(ChannelsTest, AConnectFailingOnItsLastAddressSendsConnectFailed) {
    for (bool short_failure : {false, true}) {
        SCOPED_TRACE(short_failure);
        datafellows = short_failure ? VELK_BUG_SHORT_OPEN_FAILURE : 0;
        int cs = reset_socket();
        ChannelRecord* c =
            channel_new("direct-tcpip", VELK_CHANNEL_CONNECTING, cs, cs, -1, 1000, 100, 0, "x", 1);
        c->remote_id = 23;
        // No address list is set, so after this failure there is nothing left to try and the open
        // must be refused.
        c->connect_ctx.host = xstrdup("target.example");
        c->connect_ctx.port = 99;
        pass();
        pass();
        auto frames = sent();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].type, SSH2_MSG_CHANNEL_OPEN_FAILURE);
        Reader r(frames[0].body);
        EXPECT_EQ(r.u32(), 23u);
        // Reason 2 means that the connect failed. An ordinary peer also gets the system's error
        // text and an empty language tag, but a peer with the short form gets nothing after the
        // code.
        EXPECT_EQ(r.u32(), 2u);
        if (!short_failure) {
            EXPECT_EQ(r.str(), strerror(ECONNRESET));
            EXPECT_EQ(r.str(), "");
        }
        EXPECT_TRUE(r.done());
        EXPECT_TRUE(logged("connect_to target.example port 99: failed."));
    }
}

// Settings of both permission lists and whether a connect to the host, at the test listener's
// port, gets through. Both lists must agree.
struct PermitRow {
    const char* name;
    bool all;                                        // channel_permit_all_opens on an empty user list
    std::vector<std::pair<const char*, int>> user;   // user-level entries
    std::vector<std::pair<const char*, int>> admin;  // administrator entries
    bool disable_admin;
    const char* host;
    bool allowed;
};

TEST_F(ChannelsTest, ConnectsNeedBothPermissionLevels) {
    int port;
    int ls = tcp_listener(&port);
    // Port 0 in an entry stands for any port. Host names are compared as text, so "LOCALHOST" does
    // not cover "localhost" although both name the same machine. An empty administrator list
    // allows everything, which is why refusing everything needs its own switch.
    const PermitRow rows[] = {
        {"all permitted, empty admin list", true, {}, {}, false, "127.0.0.1", true},
        {"nothing permitted", false, {}, {}, false, "127.0.0.1", false},
        {"user entry with any port", false, {{"127.0.0.1", 0}}, {}, false, "127.0.0.1", true},
        {"user entry with the port", false, {{"127.0.0.1", port}}, {}, false, "127.0.0.1", true},
        {"user entry with another port", false, {{"127.0.0.1", port + 1}}, {}, false, "127.0.0.1", false},
        {"host names compare exactly", false, {{"LOCALHOST", 0}}, {}, false, "localhost", false},
        {"admin list allows", true, {}, {{"127.0.0.1", port}}, false, "127.0.0.1", true},
        {"admin list refuses", true, {}, {{"10.0.0.1", 0}}, false, "127.0.0.1", false},
        {"admin disabled", true, {}, {}, true, "127.0.0.1", false},
    };
    for (const PermitRow& row : rows) {
        SCOPED_TRACE(row.name);
        logs.clear();
        // An added entry is the only way back from "all permitted".
        channel_add_permitted_opens("reset", 1);
        channel_clear_permitted_opens();
        channel_clear_adm_permitted_opens();
        if (row.all) channel_permit_all_opens();
        for (const auto& [h, p] : row.user) channel_add_permitted_opens(h, p);
        for (const auto& [h, p] : row.admin) channel_add_adm_permitted_opens(h, p);
        if (row.disable_admin) channel_disable_adm_local_opens();
        ChannelRecord* c = channel_connect_to(row.host, static_cast<uint16_t>(port), "direct-tcpip", "r");
        // A channel here only means that the connect was allowed to start. It may still be under
        // way when it is freed.
        EXPECT_EQ(c != nullptr, row.allowed);
        EXPECT_EQ(logged(std::string("Received request to connect to host ") + row.host + " port " +
                         std::to_string(port) + ", but the request was denied."),
                  !row.allowed);
        if (c != nullptr) channel_free(c);
    }
    // Adding a user entry ends "all permitted".
    channel_clear_permitted_opens();
    channel_clear_adm_permitted_opens();
    channel_permit_all_opens();
    channel_add_permitted_opens("10.9.9.9", 1);
    EXPECT_EQ(channel_connect_to("127.0.0.1", static_cast<uint16_t>(port), "direct-tcpip", "r"), nullptr);
    channel_clear_permitted_opens();
    close(ls);
}

TEST_F(ChannelsTest, PermitOpenPortsAndTheAdministratorDump) {
    // "*" gives 0, the value that stands for any port, so a literal "0" has to be refused, or it
    // would quietly mean the same. Numbers above 65535, names and the empty text give -1.
    const std::pair<const char*, int> ports[] = {{"*", 0},      {"0", -1},    {"1", 1}, {"65535", 65535},
                                                 {"65536", -1}, {"http", -1}, {"", -1}};
    for (const auto& [text, port] : ports) EXPECT_EQ(permitopen_port(text), port) << text;
    channel_clear_adm_permitted_opens();
    testing::internal::CaptureStdout();
    channel_print_adm_permitted_opens();
    channel_add_adm_permitted_opens("db", 5432);
    // The return value is the number of entries in the list afterwards.
    EXPECT_EQ(channel_add_adm_permitted_opens("web", 0), 2);
    channel_print_adm_permitted_opens();
    channel_disable_adm_local_opens();
    channel_print_adm_permitted_opens();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "permitopen any\npermitopen db:5432 web:0\npermitopen none\n");
    channel_clear_adm_permitted_opens();
}

// ---------------------------------------------------------------------------
// Forwarding listeners

TEST_F(ChannelsTest, TheBindAddressFollowsTheGatewayRules) {
    struct Row {
        const char* addr;  // null: none given
        bool client;
        int gateway;
        uint32_t flags;
        const char* expect;  // "wildcard 1 addr NULL", ...
    } rows[] = {
        {nullptr, true, 0, 0, "wildcard 0 addr NULL"},
        {nullptr, true, 1, 0, "wildcard 1 addr NULL"},
        {"localhost", true, 0, 0, "wildcard 0 addr NULL"},
        {"*", true, 0, 0, "wildcard 1 addr NULL"},
        {"", true, 0, 0, "wildcard 1 addr NULL"},
        {"192.0.2.1", true, 0, 0, "wildcard 0 addr 192.0.2.1"},
        {"0.0.0.0", false, 0, 0, "wildcard 0 addr NULL"},
        {"0.0.0.0", false, 2, 0, "wildcard 0 addr 0.0.0.0"},
        {"0.0.0.0", false, 1, 0, "wildcard 1 addr NULL"},
        {"192.0.2.1", false, 1, 0, "wildcard 1 addr NULL"},
        {"", false, 2, 0, "wildcard 1 addr NULL"},
        {"*", false, 2, 0, "wildcard 1 addr NULL"},
        {"0.0.0.0", false, 2, VELK_BUG_ZERO_ADDR_WILDCARD, "wildcard 1 addr NULL"},
        {"0.0.0.0", true, 0, VELK_BUG_ZERO_ADDR_WILDCARD, "wildcard 0 addr 0.0.0.0"},
    };
    // Each row runs in a child whose log goes to standard error, where the decision is matched.
    // The line end in the pattern keeps an expected address from matching the start of a longer
    // one.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.addr ? row.addr : "(none)") + (row.client ? " client " : " server ") +
                     std::to_string(row.gateway));
        // No listener is made: the unusable family stops the set-up right
        // after the decision is logged (ending the process when no address
        // was to be bound).
        EXPECT_EXIT(
            {
                set_log_handler([](LogLevel, const char* m, void*) { fprintf(stderr, "%s\n", m); }, nullptr);
                datafellows = row.flags;
                channel_set_af(AF_UNIX);
                if (row.client)
                    channel_setup_local_fwd_listener(row.addr, 8080, "target", 80, row.gateway);
                else
                    channel_setup_remote_fwd_listener(row.addr, 8080, nullptr, row.gateway);
                _exit(0);
            },
            [](int status) { return WIFEXITED(status); },
            std::string("channel_setup_fwd_listener: type ") +
                std::to_string(row.client ? VELK_CHANNEL_PORT_LISTENER : VELK_CHANNEL_RPORT_LISTENER) + " " +
                row.expect + "\n");
    }
}

TEST_F(ChannelsTest, ARemoteForwardOnPortZeroListensOnOnePortForEveryFamily) {
    // With the flag set, the listener's recorded port stays 0 although it really listens on the
    // allocated one. The cancel request must therefore name 0 in that case, and the allocated port
    // otherwise.
    for (bool no_dynamic : {false, true}) {
        SCOPED_TRACE(no_dynamic);
        datafellows = no_dynamic ? VELK_BUG_NO_DYNAMIC_RPORT : 0;
        // Any family is allowed, so "localhost" may give an IPv4 and an IPv6 listener. The port
        // chosen for the first must be used for the rest, because the caller is told one number
        // only.
        channel_set_af(AF_UNSPEC);
        int allocated = -1;
        ASSERT_EQ(channel_setup_remote_fwd_listener("localhost", 0, &allocated, 0), 1);
        EXPECT_GT(allocated, 0);
        auto ls = channels_of_type(VELK_CHANNEL_RPORT_LISTENER);
        ASSERT_GE(ls.size(), 1u);
        for (ChannelRecord* l : ls) {
            EXPECT_EQ(local_port(l->sock), allocated);
            EXPECT_EQ(l->listening_port, no_dynamic ? 0 : allocated);
            EXPECT_STREQ(l->path, "localhost");
            EXPECT_EQ(l->listening_addr, nullptr);
        }
        EXPECT_TRUE(logged("Allocated listen port " + std::to_string(allocated)));
        EXPECT_EQ(
            channel_cancel_rport_listener("localhost", static_cast<uint16_t>(no_dynamic ? 0 : allocated)), 1);
        EXPECT_TRUE(channels_of_type(VELK_CHANNEL_RPORT_LISTENER).empty());
        // Cancelling a forward that does not exist returns 0 and is not an error.
        EXPECT_EQ(channel_cancel_rport_listener("localhost", 1), 0);
    }
}

TEST_F(ChannelsTest, ForwardHostNamesAreLimitedTo1024Characters) {
    channel_set_af(AF_INET);
    EXPECT_EQ(channel_setup_local_fwd_listener("127.0.0.1", 0, std::string(1024, 'h').c_str(), 80, 0), 1);
    EXPECT_EQ(channel_setup_local_fwd_listener("127.0.0.1", 0, std::string(1025, 'h').c_str(), 80, 0), 0);
    EXPECT_TRUE(logged("Forward host name too long."));
    EXPECT_EQ(channel_setup_local_fwd_listener("127.0.0.1", 0, nullptr, 80, 0), 0);
    EXPECT_TRUE(logged("No forward host name."));
    // The address family is a setting of the whole process, so it is put back for the tests that
    // follow.
    channel_set_af(AF_UNSPEC);
}

TEST_F(ChannelsTest, CancellingLocalForwardsKeepsDynamicOnesUnlessAsked) {
    channel_set_af(AF_INET);
    int p1, p2;
    close(tcp_listener(&p1));
    close(tcp_listener(&p2));
    ASSERT_EQ(channel_setup_local_fwd_listener("127.0.0.1", p1, "target", 80, 0), 1);
    ASSERT_EQ(channel_setup_local_fwd_listener("127.0.0.1", p2, "socks", 0, 0), 1);
    // -1 as the target port matches any fixed target but skips dynamic forwards, whose target port
    // is 0, so the first call finds nothing. The next ones differ in address or in target port, 81
    // against 80. Only an explicit 0 reaches the dynamic forward.
    EXPECT_EQ(channel_cancel_lport_listener("127.0.0.1", static_cast<uint16_t>(p2), -1, 0), 0);
    EXPECT_EQ(channel_cancel_lport_listener("127.0.0.2", static_cast<uint16_t>(p1), -1, 0), 0);
    EXPECT_EQ(channel_cancel_lport_listener(nullptr, static_cast<uint16_t>(p1), -1, 0), 0);
    EXPECT_EQ(channel_cancel_lport_listener("127.0.0.1", static_cast<uint16_t>(p1), 81, 0), 0);
    EXPECT_EQ(channel_cancel_lport_listener("127.0.0.1", static_cast<uint16_t>(p1), -1, 0), 1);
    EXPECT_EQ(channel_cancel_lport_listener("127.0.0.1", static_cast<uint16_t>(p2), 0, 0), 1);
    EXPECT_TRUE(channels_of_type(VELK_CHANNEL_PORT_LISTENER).empty());
    channel_set_af(AF_UNSPEC);
}

TEST_F(ChannelsTest, StopListeningKeepsTheMultiplexingListener) {
    for (int type : {VELK_CHANNEL_X11_LISTENER, VELK_CHANNEL_PORT_LISTENER, VELK_CHANNEL_AUTH_SOCKET,
                     VELK_CHANNEL_RPORT_LISTENER, VELK_CHANNEL_MUX_LISTENER, VELK_CHANNEL_OPEN}) {
        // Each channel gets its own socket, as each closes the one it holds.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        channel_new("l", type, s, s, -1, 0, 0, 0, "l", 0);
    }
    channel_stop_listening();
    EXPECT_EQ(channels_of_type(VELK_CHANNEL_MUX_LISTENER).size(), 1u);
    EXPECT_EQ(channels_of_type(VELK_CHANNEL_OPEN).size(), 1u);
    for (int type : {VELK_CHANNEL_X11_LISTENER, VELK_CHANNEL_PORT_LISTENER, VELK_CHANNEL_AUTH_SOCKET,
                     VELK_CHANNEL_RPORT_LISTENER})
        EXPECT_TRUE(channels_of_type(type).empty()) << type;
}

// ---------------------------------------------------------------------------
// The client's remote forwards

TEST_F(ChannelsTest, RemoteForwardRequestsCarryTheBindHost) {
    struct Row {
        const char* listen_host;
        uint32_t flags;
        const char* sent;
    } rows[] = {
        {nullptr, 0, "localhost"},
        {nullptr, VELK_BUG_NUMERIC_RFWD_ADDR, "127.0.0.1"},
        {"", 0, ""},
        {"*", 0, ""},
        {"*", VELK_BUG_NUMERIC_RFWD_ADDR, "0.0.0.0"},
        {"192.0.2.7", VELK_BUG_NUMERIC_RFWD_ADDR, "192.0.2.7"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sent);
        datafellows = row.flags;
        int idx = channel_request_remote_forwarding(row.listen_host, 8022, "inside", 22);
        EXPECT_GE(idx, 0);
        auto frames = sent();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].type, SSH2_MSG_GLOBAL_REQUEST);
        Reader r(frames[0].body);
        EXPECT_EQ(r.str(), "tcpip-forward");
        // The forward asks for a reply and the cancel below does not. The cancel must repeat the
        // same host text as the request, because that text and the port identify the forward at
        // the peer.
        EXPECT_EQ(r.u8(), 1);
        EXPECT_EQ(r.str(), row.sent);
        EXPECT_EQ(r.u32(), 8022u);
        EXPECT_TRUE(r.done());
        EXPECT_EQ(channel_request_rforward_cancel(row.listen_host, 8022), 0);
        frames = sent();
        ASSERT_EQ(frames.size(), 1u);
        Reader c(frames[0].body);
        EXPECT_EQ(c.str(), "cancel-tcpip-forward");
        EXPECT_EQ(c.u8(), 0);
        EXPECT_EQ(c.str(), row.sent);
        EXPECT_EQ(c.u32(), 8022u);
    }
    channel_clear_permitted_opens();
}

TEST_F(ChannelsTest, TwoRemoteForwardsOnOnePortKeepTheirOwnTargets) {
    int pa, pb;
    int la = tcp_listener(&pa), lb = tcp_listener(&pb);
    int a = channel_request_remote_forwarding("192.0.2.1", 9000, "127.0.0.1", static_cast<uint16_t>(pa));
    int b = channel_request_remote_forwarding("192.0.2.2", 9000, "127.0.0.1", static_cast<uint16_t>(pb));
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(a, b);
    // Discards the two requests so that only the cancel is counted later.
    sent();
    struct Row {
        const char* host;
        int port;
    } rows[] = {{"192.0.2.2", pb}, {"192.0.2.1", pa}, {nullptr, pa}, {"198.51.100.9", pa}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host ? row.host : "(no host)");
        ChannelRecord* c = channel_connect_by_listen_address(row.host, 9000, "forwarded-tcpip", "fw");
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->connect_ctx.port, row.port);
        channel_free(c);
    }
    EXPECT_EQ(channel_connect_by_listen_address("192.0.2.1", 9001, "forwarded-tcpip", "fw"), nullptr);
    EXPECT_TRUE(logged("WARNING: Server requests forwarding for unknown listen_port 9001"));
    // Cancelling one leaves the other reachable, and twice is an error.
    EXPECT_EQ(channel_request_rforward_cancel("192.0.2.1", 9000), 0);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    Reader r(frames[0].body);
    r.str();
    r.u8();
    EXPECT_EQ(r.str(), "192.0.2.1");
    EXPECT_EQ(channel_request_rforward_cancel("192.0.2.1", 9000), -1);
    EXPECT_TRUE(logged("channel_request_rforward_cancel: requested forward not found"));
    ChannelRecord* c = channel_connect_by_listen_address("192.0.2.1", 9000, "forwarded-tcpip", "fw");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->connect_ctx.port, pb);
    channel_free(c);
    channel_clear_permitted_opens();
    close(la);
    close(lb);
}

TEST_F(ChannelsTest, UpdatingAForwardSetsItsPortAndPortZeroRemovesIt) {
    int pa;
    int la = tcp_listener(&pa);
    struct Row {
        int newport;
        // Peers with this flag cannot report which port they chose. The forward then accepts any
        // listening port, so 5555 is reachable as well as 4444.
        uint32_t flags;
        bool reachable_on_port;  // channel_connect_by_listen_address(host, 4444)
        bool reachable_on_other;
        const char* word;
    } rows[] = {
        {4444, 0, true, false, "Updating"},
        {4444, VELK_BUG_NO_DYNAMIC_RPORT, true, true, "Updating"},
        {-1, 0, false, false, "Removing"},
        {0, 0, false, false, "Removing"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.newport);
        logs.clear();
        datafellows = row.flags;
        int idx = channel_request_remote_forwarding("localhost", 0, "127.0.0.1", static_cast<uint16_t>(pa));
        sent();
        // The forward was requested on port 0, so its real port becomes known only with the peer's
        // answer. Port 4444 replaces the 0, while 0 or -1 says that there is no forward and drops
        // the entry.
        channel_update_permitted_opens(idx, row.newport);
        EXPECT_TRUE(logged(std::string(row.word) + " allowed port " + std::to_string(row.newport)));
        for (auto [port, expect] :
             {std::pair{4444, row.reachable_on_port}, std::pair{5555, row.reachable_on_other}}) {
            set_log_handler([](LogLevel, const char*, void*) {}, nullptr);
            ChannelRecord* c =
                channel_connect_by_listen_address("localhost", static_cast<uint16_t>(port), "f", "f");
            set_log_handler(chantest::collect, &logs);
            EXPECT_EQ(c != nullptr, expect) << port;
            if (c != nullptr) channel_free(c);
        }
        channel_clear_permitted_opens();
    }
    // The list has been cleared, so index 3 lies beyond it. It is logged and nothing is changed.
    channel_update_permitted_opens(3, 1);
    EXPECT_TRUE(logged("channel_update_permitted_opens: index out of range: 3 num_permitted_opens 0"));
    close(la);
}

// ---------------------------------------------------------------------------
// The standard-input forward

TEST_F(ChannelsTest, TheStdioForwardOpensDirectTcpipAndRestoresDescriptorFlags) {
    // Plain blocking pipes, so that the change to non-blocking and back can be seen.
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    // O_NONBLOCK belongs to the open file and not to the descriptor number. The copies therefore
    // show what the channel does to the flag, and still do so after it has closed its own
    // descriptors.
    int in_copy = dup(in[0]), out_copy = dup(out[1]);  // share the descriptions, as the client's 0 and 1 do
    ChannelRecord* c = channel_connect_stdio_fwd("inner.example", 2222, in[0], out[1], 1);
    EXPECT_EQ(c->type, VELK_CHANNEL_OPENING);
    EXPECT_EQ(c->force_drain, 1);
    EXPECT_TRUE(fcntl(in_copy, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(out_copy, F_GETFL) & O_NONBLOCK);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, SSH2_MSG_CHANNEL_OPEN);
    Reader r(frames[0].body);
    EXPECT_EQ(r.str(), "direct-tcpip");
    EXPECT_EQ(r.u32(), static_cast<uint32_t>(c->self));
    EXPECT_EQ(r.u32(), CHAN_TCP_WINDOW_DEFAULT);
    EXPECT_EQ(r.u32(), CHAN_TCP_PACKET_DEFAULT);
    EXPECT_EQ(r.str(), "inner.example");
    EXPECT_EQ(r.u32(), 2222u);
    // The message needs an originator, but standard input has no address, so fixed values are
    // sent.
    EXPECT_EQ(r.str(), "127.0.0.1");
    EXPECT_EQ(r.u32(), 65535u);
    EXPECT_TRUE(r.done());
    // The peer's EOF ends both directions; freeing gives the flags back.
    channel_free(c);
    EXPECT_FALSE(fcntl(in_copy, F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(fcntl(out_copy, F_GETFL) & O_NONBLOCK);
    close(in[1]);
    close(out[0]);
    close(in_copy);
    close(out_copy);
}

TEST_F(ChannelsTest, SharedStdioDescriptionsStayNonBlockingUntilTheLastCloses) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int keep = sv[0];
    // Both descriptors are copies of one open file, so there is a single O_NONBLOCK flag for both.
    // Clearing it when the input closes would make the output block.
    int in = dup(keep), out = dup(keep);  // one terminal behind both
    ChannelRecord* c = channel_connect_stdio_fwd("h", 1, in, out, 1);
    sent();
    // The confirmation is skipped by setting the state by hand, as only the closing of the two
    // sides matters here.
    c->type = VELK_CHANNEL_OPEN;
    c->remote_id = 1;
    chan_read_failed(c);  // closes the input descriptor
    EXPECT_EQ(c->rfd, -1);
    EXPECT_TRUE(fcntl(keep, F_GETFL) & O_NONBLOCK);
    chan_write_failed(c);
    EXPECT_FALSE(fcntl(keep, F_GETFL) & O_NONBLOCK);
    channel_free(c);
    // Any other way out restores them too.
    int in2 = dup(keep), out2 = dup(keep);
    ChannelRecord* d = channel_connect_stdio_fwd("h", 1, in2, out2, 1);
    sent();
    EXPECT_TRUE(fcntl(keep, F_GETFL) & O_NONBLOCK);
    // Gives the flag back while the channel still exists, for an exit that never gets as far as
    // closing the descriptors.
    channel_restore_stdio_fwd_flags();
    EXPECT_FALSE(fcntl(keep, F_GETFL) & O_NONBLOCK);
    channel_free(d);
    close(keep);
    close(sv[1]);
}

// ---------------------------------------------------------------------------
// Multiplexing control connections

std::vector<std::string> mux_messages;
// Takes one message off the input and answers "ok". The layer calls it only with a complete
// message in the buffer, so len can be used without a further check. It must consume the length
// word as well as the body, 4 + len bytes, or the next call would start in the wrong place.
// Returning 1 for "fail" ends the channel.
int mux_collect(ChannelRecord* c) {
    uint32_t n = buffer_len(&c->input);
    if (n < 4) return 0;  // the call right after accepting
    uint32_t len = get_u32(buffer_ptr(&c->input));
    std::string body(static_cast<const char*>(buffer_ptr(&c->input)) + 4, len);
    buffer_consume(&c->input, 4 + len);
    mux_messages.push_back(body);
    buffer_append(&c->output, "ok", 2);
    return body == "fail" ? 1 : 0;
}

// The length in front counts the body alone, without its own 4 bytes: "hello" becomes 9 bytes that
// begin with the number 5.
std::string framed(const std::string& body) {
    uint8_t len[4];
    put_u32(len, static_cast<uint32_t>(body.size()));
    return std::string(reinterpret_cast<char*>(len), 4) + body;
}

TEST_F(ChannelsTest, ControlMessagesAreFramedAcrossReads) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    set_nonblock(sv[1]);
    ChannelRecord* c =
        channel_new("multiplex client", VELK_CHANNEL_MUX_CLIENT, sv[0], sv[0], -1, 0, 0, 0, "mux", 1);
    c->flags |= CHANNEL_FLAG_LOCAL;
    c->mux_rcb = mux_collect;
    mux_messages.clear();
    std::string wire = framed("hello") + framed("second");
    // The 19 bytes are cut where it matters: 2 bytes are half of the first length, the next 5
    // complete it and add "hel", and the last 12 hold "lo" and the whole second message. Neither a
    // partial length nor a partial body may reach the callback.
    write_all(sv[1], wire.substr(0, 2));
    pass();
    write_all(sv[1], wire.substr(2, 5));
    pass();
    write_all(sv[1], wire.substr(7));
    for (int i = 0; i < 6; i++) pass();
    EXPECT_EQ(mux_messages, (std::vector<std::string>{"hello", "second"}));
    EXPECT_EQ(read_now(sv[1]), "okok");
    // Paused: nothing more is read.
    c->mux_pause = 1;
    write_all(sv[1], framed("held"));
    // The pause leaves the message unread in the socket, so nothing is lost and it is handled
    // after the release.
    pass();
    EXPECT_EQ(mux_messages.size(), 2u);
    c->mux_pause = 0;
    pass();
    pass();
    EXPECT_EQ(mux_messages.back(), "held");
    // A failing callback kills the channel without any message to the peer.
    write_all(sv[1], framed("fail"));
    for (int i = 0; i < 3; i++) pass();
    bool eof;
    read_now(sv[1], &eof);
    EXPECT_TRUE(eof);
    EXPECT_TRUE(sent().empty());
    close(sv[1]);
}

TEST_F(ChannelsTest, ControlMessageLengthLimit) {
    // The last length allowed and the first one refused. The limit applies to the body, since the
    // accepted message is 4 bytes longer on the wire.
    for (uint32_t len : {262144u, 262145u}) {
        SCOPED_TRACE(len);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        int sz = 1 << 20;
        setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
        set_nonblock(sv[1]);
        ChannelRecord* c =
            channel_new("multiplex client", VELK_CHANNEL_MUX_CLIENT, sv[0], sv[0], -1, 0, 0, 0, "m", 1);
        c->flags |= CHANNEL_FLAG_LOCAL;
        c->mux_rcb = mux_collect;
        int id = c->self;
        mux_messages.clear();
        std::string msg = framed(std::string(len, 'm'));
        size_t off = 0;
        // The message is larger than one write may take, so writing and passes alternate. The
        // refused message makes the channel go away, so the loop compares the table entry with c
        // instead of reading c, which may be freed by then.
        for (int i = 0; i < 200 && channel_by_id(id) == c; i++) {
            if (off < msg.size()) {
                // A full socket gives -1 on this non-blocking end. off then stays where it is, and
                // the next round tries again after a pass has made room.
                ssize_t w = write(sv[1], msg.data() + off, msg.size() - off);
                if (w > 0) off += static_cast<size_t>(w);
            }
            pass();
            if (!mux_messages.empty()) break;
        }
        if (len == 262144u) {
            ASSERT_EQ(mux_messages.size(), 1u);
            EXPECT_EQ(mux_messages[0].size(), len);
            channel_free(c);
        } else {
            // The callback must not have seen any part of it: the length is judged before the body
            // is gathered.
            EXPECT_TRUE(mux_messages.empty());
            EXPECT_TRUE(logged("packet too big 262145 > 262144"));
        }
        close(sv[1]);
    }
}

}  // namespace
}  // namespace velk

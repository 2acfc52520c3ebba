/*
 * Checks how the roaming layer counts bytes, keeps sent data in a ring for resending, and reacts
 * to a lost connection. A socket pair stands for the network, and a scripted function answers in
 * place of a real reconnect. Counters, the resume flag and the ring are global: the fixture resets
 * the first two, while tests that create a ring do so in a child process. A resend reaches back
 * from the total sent to a given offset, so ring contents and counter have to agree in each
 * scenario.
 */
#include "protocol/roaming.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "protocol/packet.h"
#include "support/atomicio.h"
#include "support/log.h"
#include "support/misc.h"
#include "tests/common/roaming_reconnect.h"

namespace velk {
namespace {

// Counted in the process that reconnects: a child starts with a copy of the zero that SetUp
// stored, and its calls do not show up in the parent.
int reconnect_calls = 0;
// 0 reports a resumed connection, 1 one that was not resumed. SetUp does not reset it, so each
// scenario sets the answer it needs.
int reconnect_answer = 0;

int scripted_reconnect() {
    reconnect_calls++;
    return reconnect_answer;
}

// The ring is process-wide and never released: each ring scenario runs in a
// child of its own, which reports a failed check on stderr and with status 1.
#define CHILD_CHECK(cond)                                                      \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
            _exit(1);                                                          \
        }                                                                      \
    } while (0)

class RoamingTest : public ::testing::Test {
protected:
    // -1 marks an end that is already closed. A test that closes one must store -1, or TearDown
    // would close the number a second time, perhaps when it belongs to something else.
    int fds[2] = {-1, -1};

    void SetUp() override {
        // Several tests write to a closed peer; with the signal ignored the write fails with EPIPE
        // instead of ending the process.
        signal(SIGPIPE, SIG_IGN);
        log_init("test_roaming", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_USER, 1);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // These totals outlive a test, and the expectations below are absolute numbers, so each
        // test starts again from zero.
        roam_set_bytes(0, 0);
        resume_in_progress = 0;
        reconnect_calls = 0;
        // Puts the scripted answer behind the reconnect hook. TearDown clears the hook again, so
        // it does not outlive the test.
        test_roaming_reconnect = scripted_reconnect;
    }

    void TearDown() override {
        test_roaming_reconnect = nullptr;
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }

    std::string read_peer(size_t n) {
        std::string s(n, '\0');
        EXPECT_EQ(atomicio(read, fds[1], s.data(), n), n);
        return s;
    }
};

TEST_F(RoamingTest, CountersFollowTheWrappersUnlessResuming) {
    int cont = 0;
    EXPECT_EQ(roaming_write(fds[0], "hello", 5, &cont), 5);
    EXPECT_EQ(get_sent_bytes(), 5u);
    char buf[16];
    EXPECT_EQ(roaming_read(fds[1], buf, sizeof(buf), &cont), 5);
    EXPECT_EQ(get_recv_bytes(), 5u);

    char twenty[20] = {};
    EXPECT_EQ(roaming_atomicio(vwrite, fds[0], twenty, sizeof(twenty)), 20u);
    EXPECT_EQ(get_sent_bytes(), 25u);
    // 20 bytes were sent and 16 are read, so the received total is 5 + 16 = 21 and 4 bytes stay in
    // the socket for the next read.
    EXPECT_EQ(roaming_atomicio(read, fds[1], buf, 16), 16u);
    EXPECT_EQ(get_recv_bytes(), 21u);

    // Traffic of a resume does not belong to the session's stream. The bytes still move during the
    // next three calls, but both totals must stay at 25 and 21.
    resume_in_progress = 1;
    roaming_write(fds[0], "abcd", 4, &cont);
    roaming_read(fds[1], buf, sizeof(buf), &cont);
    roaming_atomicio(vwrite, fds[0], twenty, 4);
    EXPECT_EQ(get_sent_bytes(), 25u);
    EXPECT_EQ(get_recv_bytes(), 21u);
    resume_in_progress = 0;

    add_recv_bytes(100);
    EXPECT_EQ(get_recv_bytes(), 121u);
    // Overwrites both totals instead of adding to them, with the sent total first.
    roam_set_bytes(7, 9);
    EXPECT_EQ(get_sent_bytes(), 7u);
    EXPECT_EQ(get_recv_bytes(), 9u);
    EXPECT_EQ(cont, 0);

    // A transfer that moves nothing counts nothing.
    close(fds[1]);
    fds[1] = -1;
    // The peer is gone, so atomicio moves no byte and returns 0, and the sent total stays at 7.
    EXPECT_EQ(roaming_atomicio(vwrite, fds[0], twenty, 20), 0u);
    EXPECT_EQ(get_sent_bytes(), 7u);
}

TEST_F(RoamingTest, WithoutARingABrokenConnectionIsReportedAsIs) {
    close(fds[1]);
    fds[1] = -1;
    int cont = 0;
    char buf[8];
    // No ring was ever set in this process, so there is nothing to resume from: end of file and
    // EPIPE pass through unchanged, the continue flag stays 0 and the reconnect function is not
    // called.
    EXPECT_EQ(roaming_read(fds[0], buf, sizeof(buf), &cont), 0);
    EXPECT_EQ(roaming_write(fds[0], "x", 1, &cont), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(cont, 0);
    EXPECT_EQ(reconnect_calls, 0);
}

TEST_F(RoamingTest, WithARingBrokenConnectionsWaitForAReconnect) {
    // Closed before the fork, so the child inherits a connection that is already broken and each
    // of its four calls asks for a reconnect.
    close(fds[1]);
    fds[1] = -1;
    EXPECT_EXIT(
        {
            set_out_buffer_size(64);
            int cont = 0;
            char buf[8];
            // A resumed read reports 0 with the continue flag set.
            reconnect_answer = 0;
            CHILD_CHECK(roaming_read(fds[0], buf, sizeof(buf), &cont) == 0 && cont == 1);
            cont = 0;
            reconnect_answer = 1;
            CHILD_CHECK(roaming_read(fds[0], buf, sizeof(buf), &cont) == 0 && cont == 0);
            // A write that failed: resumed gives EAGAIN, otherwise 0 and continue.
            reconnect_answer = 0;
            errno = 0;
            CHILD_CHECK(roaming_write(fds[0], "x", 1, &cont) == -1 && errno == EAGAIN && cont == 0);
            reconnect_answer = 1;
            CHILD_CHECK(roaming_write(fds[0], "x", 1, &cont) == 0 && cont == 1);
            CHILD_CHECK(reconnect_calls == 4);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "roaming_read failed for [0-9]+  ret=0  errno=");
}

// A peer that resets the connection loses it as much as one that closes it:
// the write waits for a reconnect instead of failing the session.
TEST_F(RoamingTest, AWriteToAResetConnectionWaitsForAReconnect) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The port stays 0, so the system picks a free one, and getsockname below stores it in the
    // same address that connect uses.
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    // Lingering switched on with a time of 0 makes close send a reset instead of an orderly end of
    // stream.
    struct linger reset = {1, 0};
    ASSERT_EQ(setsockopt(server, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
    close(server);
    close(listener);
    // Without the wait, the write could run before the reset arrives and succeed into the local
    // send buffer. poll reports the error but leaves it pending for the write to find.
    struct pollfd pfd = {client, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1);  // the reset has arrived
    EXPECT_EXIT(
        {
            set_out_buffer_size(64);
            int cont = 0;
            reconnect_answer = 1;
            CHILD_CHECK(roaming_write(client, "x", 1, &cont) == 0 && cont == 1);
            CHILD_CHECK(reconnect_calls == 1);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    close(client);
}

TEST_F(RoamingTest, RingSizeIsCheckedAndSetOnce) {
    // The two values just outside the accepted range, 0 and one past the maximum.
    for (uint64_t bad : {uint64_t{0}, ROAMING_MAX_OUT_BUF + 1})
        EXPECT_EXIT(set_out_buffer_size(bad), ::testing::ExitedWithCode(255),
                    "set_out_buffer_size: bad buffer size " + std::to_string(bad));
    // A second valid size is ignored, and the ring keeps its first one. The bounds are still
    // checked on a later call, so the last one ends the child with 255 before it reaches _exit(0).
    EXPECT_EXIT(
        {
            set_out_buffer_size(ROAMING_MAX_OUT_BUF);
            set_out_buffer_size(1000);
            CHILD_CHECK(roaming_ring_info().size == ROAMING_MAX_OUT_BUF);
            set_out_buffer_size(ROAMING_MAX_OUT_BUF + 1);
            _exit(0);
        },
        ::testing::ExitedWithCode(255), "bad buffer size 2097153");
}

TEST_F(RoamingTest, RingWrapsAndResendsTheLastBytesInOrder) {
    // Twelve bytes go into ten places, so k and l overwrite a and b. The sent total is then set by
    // hand: 12 - 2 asks for all ten bytes held, 12 - 9 for the last three. After 16 more bytes the
    // total is 28, and offset 18 again asks for ten.
    EXPECT_EXIT(
        {
            set_out_buffer_size(10);
            for (const char* part : {"abcd", "efgh", "ijkl"}) roaming_ring_append(part, 4);
            RoamingRingInfo r = roaming_ring_info();
            CHILD_CHECK(r.last == 2 && r.start == 3 && r.used == 10);
            roam_set_bytes(12, 0);
            uint64_t offset = 2;  // all ten bytes the ring holds, across the wrap
            resend_bytes(fds[0], &offset);
            std::string got(10, '\0');
            CHILD_CHECK(atomicio(read, fds[1], got.data(), 10) == 10 && got == "cdefghijkl");
            offset = 9;
            resend_bytes(fds[0], &offset);
            got.assign(3, '\0');
            CHILD_CHECK(atomicio(read, fds[1], got.data(), 3) == 3 && got == "jkl");
            // One append longer than the ring keeps its tail.
            roaming_ring_append("0123456789ABCDEF", 16);
            roam_set_bytes(28, 0);
            offset = 18;
            resend_bytes(fds[0], &offset);
            got.assign(10, '\0');
            CHILD_CHECK(atomicio(read, fds[1], got.data(), 10) == 10 && got == "6789ABCDEF");
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The packets of a resume go out on the new connection but are no part of
// the stream: a resend after them replays the session's own bytes.
TEST_F(RoamingTest, WritesOfAResumeStayOutOfTheRing) {
    // The peer receives 12 bytes, but the ring and the sent total hold only the 6 of the stream.
    // Reading all 12 first empties the socket, so the next 4 bytes can only come from the resend:
    // 6 - 2 = 4, the tail "ream".
    EXPECT_EXIT(
        {
            set_out_buffer_size(16);
            int cont = 0;
            CHILD_CHECK(roaming_write(fds[0], "stream", 6, &cont) == 6);
            resume_in_progress = 1;
            CHILD_CHECK(roaming_write(fds[0], "RESUME", 6, &cont) == 6);
            resume_in_progress = 0;
            std::string got(12, '\0');
            CHILD_CHECK(atomicio(read, fds[1], got.data(), 12) == 12);
            CHILD_CHECK(roaming_ring_info().used == 6 && get_sent_bytes() == 6);
            uint64_t offset = 2;
            resend_bytes(fds[0], &offset);
            got.assign(4, '\0');
            CHILD_CHECK(atomicio(read, fds[1], got.data(), 4) == 4 && got == "ream");
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A ring that never held the bytes asked for must not send what it never held.
TEST_F(RoamingTest, ResendingMoreThanTheRingHoldsIsFatal) {
    // What is needed is sent minus offset: 100 bytes from an empty ring, 40 where 30 are held, and
    // 101 where 100 are held. In the last case 10 - 11 wraps around in unsigned arithmetic to a
    // huge count, which must be refused too.
    const struct {
        const char* name;
        uint64_t appended;
        uint64_t sent;
        uint64_t offset;
    } cases[] = {
        {"empty ring", 0, 100, 0},
        {"partly filled ring", 30, 100, 60},
        {"wrapped ring", 150, 150, 49},
        {"offset past what was sent", 10, 10, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The exit is part of the expected result, and each child builds its ring anew, so no case
        // sees the bytes of another.
        EXPECT_EXIT(
            {
                set_out_buffer_size(100);
                std::string data(c.appended, 'd');
                roaming_ring_append(data.data(), data.size());
                roam_set_bytes(c.sent, 0);
                uint64_t offset = c.offset;
                resend_bytes(fds[0], &offset);
                _exit(0);
            },
            ::testing::ExitedWithCode(255), "Needed to resend more data than in the cache");
    }
    // The counterpart at the limit: 100 - 70 = 30 bytes are asked for and 30 are held, so the
    // resend must go through and the child ends with 0.
    EXPECT_EXIT(
        {
            set_out_buffer_size(100);
            std::string data(30, 'd');
            roaming_ring_append(data.data(), data.size());
            roam_set_bytes(100, 0);
            uint64_t offset = 70;  // exactly what the ring holds
            resend_bytes(fds[0], &offset);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(RoamingTest, NewKeyIsTheFirstEightBytesOfSha1) {
    // All input bytes differ, so a changed byte order or two swapped arguments would give another
    // digest. The result replaces the key in place.
    uint64_t key = 0x0102030405060708ULL;
    calculate_new_key(&key, 0x1112131415161718ULL, 0x2122232425262728ULL);
    EXPECT_EQ(key, 0xbed80397bee770f3ULL);
}

TEST_F(RoamingTest, SocketBufferSizesOfTheConnection) {
    packet_set_connection(fds[0], fds[0]);
    int size = 0;
    socklen_t len = sizeof(size);
    ASSERT_EQ(getsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, &len), 0);
    EXPECT_EQ(get_snd_buf_size(), size);
    ASSERT_EQ(getsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
    EXPECT_EQ(get_recv_buf_size(), size);
    // A pipe is no socket, so getsockopt fails on both ends, and the functions have to fall back
    // to the default size.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    active_state->connection_in = p[0];
    active_state->connection_out = p[1];
    EXPECT_EQ(get_snd_buf_size(), ROAMING_DEFAULT_BUF_SIZE);
    EXPECT_EQ(get_recv_buf_size(), ROAMING_DEFAULT_BUF_SIZE);
    // Gives the connection back its socket before the pipe closes, so the global state does not
    // keep descriptor numbers that may be reused.
    active_state->connection_in = active_state->connection_out = fds[0];
    close(p[0]);
    close(p[1]);
}

}  // namespace
}  // namespace velk

// Descriptor passing and framed messages across socket pairs: limits, empty
// frames, end of file, bad peers and full non-blocking sockets.
#include "support/msg.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/bufaux.h"
#include "support/buffer.h"
#include "support/log.h"
#include "support/monitor_fdpass.h"

namespace velk {
namespace {

using Lines = std::vector<std::string>;

// A one-shot gate between two threads. Once open it stays open, so release() may run before the
// other thread reaches wait(), which then returns at once.
struct Latch {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return open; });
    }
};

// Collects the log lines of the code under test; a line containing
// `trigger` opens `latch`, so a peer can act once a wait has begun.
struct LogCapture {
    std::mutex m;
    std::vector<std::string> errors;
    std::string trigger;
    Latch* latch = nullptr;

    static void handler(LogLevel level, const char* msg, void* ctx) {
        auto* self = static_cast<LogCapture*>(ctx);
        std::lock_guard<std::mutex> lock(self->m);
        if (level <= SYSLOG_LEVEL_ERROR) self->errors.push_back(msg);
        if (self->latch != nullptr && !self->trigger.empty() &&
            strstr(msg, self->trigger.c_str()) != nullptr) {
            // Clearing latch makes the trigger fire once, so later lines with the same text cannot
            // touch a Latch that has already left the test's stack. self->m is held while the
            // latch takes its own mutex; no code here takes the two in the other order.
            self->latch->release();
            self->latch = nullptr;
        }
    }
    // Call this before the call whose log line is awaited. Lines logged earlier are not looked at
    // again, and the waiting thread would hang.
    void open_on(const std::string& text, Latch* l) {
        std::lock_guard<std::mutex> lock(m);
        trigger = text;
        latch = l;
    }
};

// Fixture with a connected socket pair, two buffers and a log capture. The tests send on sv[0] and
// receive on sv[1]; -1 in sv marks a closed end. Where a test compares logs.errors it compares the
// whole list, so an extra error line fails it too.
class MsgTest : public ::testing::Test {
protected:
    // The log hook is one per process; tests where two threads run the code
    // under test keep debug lines off it, and only errors (none expected) go
    // through it.
    // SIGPIPE is ignored so that writes to a closed peer fail instead.
    void SetUp() override {
        struct sigaction ign = {};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ign, &old_sigpipe);
        capture_logs(SYSLOG_LEVEL_ERROR);
        pair(SOCK_STREAM);
        buffer_init(&in);
        buffer_init(&out);
    }
    // The log hook points at logs, a member, so it has to be cleared before the fixture is
    // destroyed.
    void TearDown() override {
        sigaction(SIGPIPE, &old_sigpipe, nullptr);
        set_log_handler(nullptr, nullptr);
        log_init("test_msg", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
        close_ends();
        buffer_free(&in);
        buffer_free(&out);
    }
    void capture_logs(LogLevel level) {
        log_init("test_msg", level, SYSLOG_FACILITY_USER, 1);
        set_log_handler(LogCapture::handler, &logs);
    }
    // Closes the previous pair first, so a loop can ask for a fresh one per case and bytes left
    // unread by one case do not reach the next.
    void pair(int type) {
        close_ends();
        ASSERT_EQ(0, socketpair(AF_UNIX, type, 0, sv));
    }
    void close_ends() {
        for (int& fd : sv) {
            if (fd != -1) close(fd);
            fd = -1;
        }
    }
    void close_end(int i) {
        close(sv[i]);
        sv[i] = -1;
    }
    void raw_write(const std::string& bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(sv[0], bytes.data(), bytes.size()));
    }
    // Loops because a stream read may return fewer bytes than asked for. End of file or an error
    // gives a short string; while the peer stays open and silent, this blocks.
    std::string raw_read(size_t n) {
        std::string s(n, '\0');
        size_t pos = 0;
        while (pos < n) {
            ssize_t r = read(sv[1], s.data() + pos, n - pos);
            if (r <= 0) break;
            pos += static_cast<size_t>(r);
        }
        s.resize(pos);
        return s;
    }
    std::string unread(const ByteBuffer* b) {
        return std::string(static_cast<const char*>(buffer_ptr(b)), buffer_len(b));
    }

    // Ends a peer thread that a wrong result left blocked on the socket.
    void unblock_peer() {
        // Shutting both directions makes a blocked write on the other end fail and a blocked read
        // return, so the join() that waits for the peer can finish.
        shutdown(sv[1], SHUT_RDWR);
    }

    struct sigaction old_sigpipe = {};
    LogCapture logs;
    int sv[2] = {-1, -1};
    ByteBuffer in;
    ByteBuffer out;
};

// The length counts the type byte plus the body. Building it apart from the payload lets tests
// announce lengths that do not match the bytes that follow.
std::string header(uint32_t len) {
    unsigned char h[4];
    put_u32(h, len);
    return std::string(reinterpret_cast<char*>(h), 4);
}

// Makes shifted or swapped blocks show. Without i / 256 the sequence would repeat every 256 bytes;
// with it byte 0 is 0, while byte 256 is 256 * 131 + 1, which is 1 after masking.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
    return s;
}

void set_nonblock(int fd) {
    ASSERT_EQ(0, fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK));
}

// Needs a non-blocking fd, as a blocking one would stop in write() once the buffer is full. The
// total is what a reader must drain before it reaches later data.
size_t fill_until_full(int fd) {
    char chunk[1024];
    memset(chunk, 'f', sizeof(chunk));
    size_t total = 0;
    for (;;) {
        ssize_t r = write(fd, chunk, sizeof(chunk));
        if (r <= 0) return total;
        total += static_cast<size_t>(r);
    }
}

// The count includes ".", ".." and the descriptor opendir() itself uses. That surplus is the same
// in each call, so a result is good for comparing with another one, not as an exact number.
size_t open_descriptors() {
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) n++;
    closedir(d);
    return n;
}

// Framed messages

TEST_F(MsgTest, RoundTripKeepsTypeAndBody) {
    struct Case {
        unsigned char type;
        size_t body;
    };
    // 262143 body bytes make the largest length field a receiver takes.
    const Case cases[] = {{0, 0}, {255, 1}, {7, 1000}, {1, VELK_MSG_MAX - 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        pair(SOCK_STREAM);
        buffer_clear(&out);
        std::string body = pattern(c.body);
        buffer_append(&out, body.data(), static_cast<uint32_t>(body.size()));
        buffer_clear(&in);
        // Old contents must be replaced, not added to: left in place they would make the length
        // check below come out 5 too high.
        buffer_append(&in, "stale", 5);

        int sent = -2;
        // The sender needs its own thread, because a frame bigger than the socket buffer blocks in
        // the send until the receiver reads.
        std::thread sender([&] { sent = velk_msg_send(sv[0], c.type, &out); });
        int got = velk_msg_recv(sv[1], &in);
        unblock_peer();
        sender.join();
        ASSERT_EQ(0, sent);
        ASSERT_EQ(0, got);
        EXPECT_EQ(body.size(), buffer_len(&out)) << "the sender's buffer is not consumed";
        ASSERT_EQ(1 + body.size(), buffer_len(&in));
        EXPECT_EQ(c.type, buffer_get_char(&in));
        EXPECT_TRUE(unread(&in) == body);
    }
    EXPECT_EQ(Lines{}, logs.errors);
}

// Reads the bytes raw instead of with velk_msg_recv, so a matching mistake in both directions
// cannot pass. The length is big-endian and counts the type byte: "XXabc" with 2 bytes consumed
// leaves 3, which gives a length of 4.
TEST_F(MsgTest, WireFormat) {
    struct Case {
        const char* name;
        std::string contents;
        uint32_t consumed;
        unsigned char type;
        std::string want;
    };
    // The strings hold NUL bytes, so their sizes are given. The literals are split before "abc"
    // because a, b and c are hex digits and would be taken into the escape.
    const Case cases[] = {
        {"empty body", "", 0, 9, std::string("\0\0\0\1\x09", 5)},
        {"body of three", "abc", 0, 200,
         std::string("\0\0\0\4\xc8"
                     "abc",
                     8)},
        {"only the unread bytes", "XXabc", 2, 1,
         std::string("\0\0\0\4\x01"
                     "abc",
                     8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buffer_clear(&out);
        buffer_append(&out, c.contents.data(), static_cast<uint32_t>(c.contents.size()));
        buffer_consume(&out, c.consumed);
        ASSERT_EQ(0, velk_msg_send(sv[0], c.type, &out));
        EXPECT_EQ(c.want, raw_read(c.want.size()));
    }
}

TEST_F(MsgTest, LengthFieldLimits) {
    struct Case {
        const char* name;
        uint32_t len;
        int want;
        std::vector<std::string> want_errors;
    };
    // The limit applies to the length field, type byte included. The last case would be negative
    // if the field were read as signed, and would then pass an upper limit.
    const Case cases[] = {
        {"0 is accepted and leaves the buffer empty", 0, 0, {}},
        {"262144 is accepted", VELK_MSG_MAX, 0, {}},
        {"262145 is refused", VELK_MSG_MAX + 1, -1, {"velk_msg_recv: read: bad msg_len 262145"}},
        {"the largest field is refused", 0xffffffffu, -1, {"velk_msg_recv: read: bad msg_len 4294967295"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pair(SOCK_STREAM);
        logs.errors.clear();
        buffer_clear(&in);
        buffer_append(&in, "stale", 5);
        std::string body = c.want == 0 ? pattern(c.len) : std::string();
        // A refused frame must not be read past its header: the bytes behind
        // it stay on the socket.
        std::string frame = header(c.len) + body + "next";
        // Written from a thread since the largest frame may not fit the socket buffer. The result
        // of write() is dropped because missing bytes show up in the comparisons below.
        std::thread writer([&] { (void)write(sv[0], frame.data(), frame.size()); });
        EXPECT_EQ(c.want, velk_msg_recv(sv[1], &in));
        EXPECT_EQ(c.want_errors, logs.errors);
        if (c.want == 0) {
            EXPECT_EQ(c.len, buffer_len(&in));
            EXPECT_TRUE(unread(&in) == body);
        }
        EXPECT_EQ("next", raw_read(4));
        unblock_peer();
        writer.join();
    }
}

// A length of 0 leaves no room even for the type byte. The second frame comes out right only if
// the first call took exactly its four header bytes.
TEST_F(MsgTest, EmptyFrameKeepsTheStreamInStep) {
    raw_write(header(0) + header(2) + "\x05z");
    ASSERT_EQ(0, velk_msg_recv(sv[1], &in));
    EXPECT_EQ(0u, buffer_len(&in));
    unsigned char type;
    EXPECT_EQ(-1, buffer_get_char_ret(&type, &in)) << "a reader finds no type byte";
    ASSERT_EQ(0, velk_msg_recv(sv[1], &in));
    EXPECT_EQ("\x05z", unread(&in));
}

// A peer that goes away before a whole header has arrived gives -1 without an error line, while a
// cut body is logged. In the last case the header announces 6 bytes and 3 arrive.
TEST_F(MsgTest, ShortInput) {
    struct Case {
        const char* name;
        std::string sent;  // then the sender closes
        std::vector<std::string> want_errors;
    };
    const Case cases[] = {
        {"closed before anything", "", {}},
        {"closed inside the header", std::string("\0\0", 2), {}},
        {"closed inside the body",
         header(6) + "\x01"
                     "ab",
         {"velk_msg_recv: read: Broken pipe"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pair(SOCK_STREAM);
        logs.errors.clear();
        if (!c.sent.empty()) raw_write(c.sent);
        close_end(0);
        EXPECT_EQ(-1, velk_msg_recv(sv[1], &in));
        EXPECT_EQ(c.want_errors, logs.errors);
    }
}

TEST_F(MsgTest, ReadAndWriteErrors) {
    int bad = sv[1];
    close_end(1);  // a descriptor number that is no longer open
    EXPECT_EQ(-1, velk_msg_recv(bad, &in));
    EXPECT_EQ(Lines{"velk_msg_recv: read: header"}, logs.errors);

    logs.errors.clear();
    buffer_append(&out, "body", 4);
    // With SIGPIPE ignored by SetUp(), the write returns an error in place of ending the test
    // process.
    EXPECT_EQ(-1, velk_msg_send(sv[0], 1, &out));  // the peer is gone
    EXPECT_EQ(Lines{"velk_msg_send: write"}, logs.errors);
}

// The largest frame through non-blocking ends on both sides: the sender
// starts on a full socket, which the receiver empties of its filler before
// it reads the frame.
TEST_F(MsgTest, NonBlockingSocketsWaitUntilReady) {
    int small = 4096;
    // A small send buffer makes the frame go out in many pieces, so the sender has to wait
    // repeatedly and not just at the start.
    ASSERT_EQ(0, setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)));
    set_nonblock(sv[0]);
    set_nonblock(sv[1]);
    size_t prefill = fill_until_full(sv[0]);
    ASSERT_GT(prefill, 0u);
    std::string body = pattern(VELK_MSG_MAX - 1);
    buffer_append(&out, body.data(), static_cast<uint32_t>(body.size()));

    int got = -2;
    std::thread receiver([&] {
        std::string filler(prefill, '\0');
        size_t pos = 0;
        while (pos < prefill) {
            ssize_t r = read(sv[1], filler.data() + pos, prefill - pos);
            // An empty socket gives -1 here and is tried again. Taking exactly prefill bytes
            // matters, as one more would eat into the frame's header.
            if (r > 0) pos += static_cast<size_t>(r);
        }
        got = velk_msg_recv(sv[1], &in);
        unblock_peer();
    });
    int sent = velk_msg_send(sv[0], 42, &out);
    receiver.join();
    EXPECT_EQ(0, sent);
    ASSERT_EQ(0, got);
    EXPECT_EQ(42, buffer_get_char(&in));
    EXPECT_TRUE(unread(&in) == body);
}

// Descriptor passing

TEST_F(MsgTest, PassedDescriptorIsTheSameOpenFile) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    ASSERT_EQ(0, mm_send_fd(sv[0], p[1]));
    int fd = mm_receive_fd(sv[1]);
    ASSERT_GE(fd, 0);
    EXPECT_NE(p[1], fd);
    EXPECT_NE(-1, fcntl(p[1], F_GETFD)) << "the sender keeps its copy";
    // Writing through the received number and reading from the original pipe proves that both lead
    // to the same pipe.
    ASSERT_EQ(3, write(fd, "via", 3));
    char buf[3];
    ASSERT_EQ(3, read(p[0], buf, 3));
    EXPECT_EQ("via", std::string(buf, 3));
    close(fd);
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(Lines{}, logs.errors);
}

// Send on a full non-blocking socket and receive on an empty one: each side
// lets its peer go on only once it logged that it has to wait.
TEST_F(MsgTest, DescriptorPassingWaitsOnNonBlockingSockets) {
    capture_logs(SYSLOG_LEVEL_DEBUG3);
    set_nonblock(sv[0]);
    size_t prefill = fill_until_full(sv[0]);
    ASSERT_GT(prefill, 0u);
    int p[2];
    ASSERT_EQ(0, pipe(p));

    Latch send_waits;
    // The trigger is a debug line, hence the level raised above. The text stops at the parenthesis
    // because the descriptor number after it can differ between runs.
    logs.open_on("mm_send_fd: sendmsg(", &send_waits);
    std::thread drainer([&] {
        send_waits.wait();
        std::string filler = raw_read(prefill);
        EXPECT_EQ(prefill, filler.size());
    });
    EXPECT_EQ(0, mm_send_fd(sv[0], p[0]));
    // The filler has to be gone before mm_receive_fd() runs, or the call would take a filler byte
    // that carries no descriptor.
    drainer.join();
    int fd = mm_receive_fd(sv[1]);
    ASSERT_GE(fd, 0);
    close(fd);

    // Set this late because raw_read() in the drainer takes a would-block error for the end and
    // would return short.
    set_nonblock(sv[1]);
    Latch receive_waits;
    logs.open_on("mm_receive_fd: recvmsg: Resource temporarily unavailable", &receive_waits);
    std::thread sender([&] {
        receive_waits.wait();
        EXPECT_EQ(0, mm_send_fd(sv[0], p[1]));
    });
    fd = mm_receive_fd(sv[1]);
    sender.join();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(1, write(fd, "!", 1));
    char c;
    ASSERT_EQ(1, read(p[0], &c, 1));
    close(fd);
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(Lines{}, logs.errors);
}

// Sends data_len bytes carrying `fds` (none when empty) in one message.
void send_with_rights(int sock, const std::vector<int>& fds, size_t data_len) {
    char data[4] = {'d', 'a', 't', 'a'};
    struct iovec vec = {data, data_len};
    struct msghdr msg = {};
    msg.msg_iov = &vec;
    msg.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())));
    if (!fds.empty()) {
        // CMSG_FIRSTHDR() reads msg_control and msg_controllen, so both are set before it.
        // msg_controllen counts the trailing padding (CMSG_SPACE), cmsg_len does not (CMSG_LEN).
        msg.msg_control = control.data();
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
    }
    ASSERT_EQ(static_cast<ssize_t>(data_len), sendmsg(sock, &msg, 0));
}

// Every refused message returns -1 with its line, and whatever descriptors
// it carried are closed rather than left open in the receiver.
TEST_F(MsgTest, ReceivingRefusesBadMessages) {
    struct Case {
        const char* name;
        int socket_type;
        size_t rights;  // descriptors attached
        size_t data_len;
        bool close_sender;
        std::string want_error;
    };
    // The last case uses datagrams because an empty one is still delivered with its descriptor,
    // and reads as 0 bytes just like a closed stream. On a stream, descriptors need at least one
    // byte of data to travel with.
    const Case cases[] = {
        {"data without a descriptor", SOCK_STREAM, 0, 1, false, "mm_receive_fd: no fd"},
        {"two descriptors", SOCK_STREAM, 2, 1, false, "mm_receive_fd: no fd"},
        {"more descriptors than room", SOCK_STREAM, 5, 1, false, "mm_receive_fd: no fd"},
        {"the sender closed", SOCK_STREAM, 0, 0, true, "mm_receive_fd: recvmsg: expected received 1 got 0"},
        {"an empty datagram with a descriptor", SOCK_DGRAM, 1, 0, false,
         "mm_receive_fd: recvmsg: expected received 1 got 0"},
    };
    int p[2];
    ASSERT_EQ(0, pipe(p));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pair(c.socket_type);
        logs.errors.clear();
        // The same p[0] is attached c.rights times. The receiver gets a separate descriptor for
        // each one that is delivered, so a copy left open raises the count.
        if (c.data_len > 0 || c.rights > 0)
            send_with_rights(sv[0], std::vector<int>(c.rights, p[0]), c.data_len);
        if (c.close_sender) close_end(0);
        // Counted after the sending and closing, so that a difference can come from
        // mm_receive_fd() alone.
        size_t before = open_descriptors();
        EXPECT_EQ(-1, mm_receive_fd(sv[1]));
        EXPECT_EQ(before, open_descriptors());
        EXPECT_EQ(Lines{c.want_error}, logs.errors);
    }
    close(p[0]);
    close(p[1]);
}

TEST_F(MsgTest, SendAndReceiveErrors) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    struct Case {
        const char* name;
        int sock;
        int fd;
        std::string want_error;
    };
    // The pipe is opened first because its descriptor number is part of the expected line. The
    // first case fails on the socket argument, the second on the descriptor to pass.
    const Case cases[] = {
        {"not a socket", p[1], p[0],
         "mm_send_fd: sendmsg(" + std::to_string(p[0]) + "): Socket operation on non-socket"},
        {"not a descriptor", sv[0], -1, "mm_send_fd: sendmsg(-1): Bad file descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.errors.clear();
        EXPECT_EQ(-1, mm_send_fd(c.sock, c.fd));
        EXPECT_EQ(Lines{c.want_error}, logs.errors);
    }
    logs.errors.clear();
    EXPECT_EQ(-1, mm_receive_fd(p[0]));
    EXPECT_EQ(Lines{"mm_receive_fd: recvmsg: Socket operation on non-socket"}, logs.errors);
    close(p[0]);
    close(p[1]);
}

}  // namespace
}  // namespace velk

// Shared fixture of the channel-layer tests: the real packet layer bound to
// one end of a socket pair with no encryption, the scripted peer on the other
// end reading what the channel layer sends and framing what it receives, a
// log collector, and one select-loop pass as the server and client loops run
// it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/channels.h"
#include "protocol/compat.h"
#include "protocol/dispatch.h"
#include "protocol/packet.h"
#include "protocol/ssh1.h"
#include "protocol/ssh2.h"
#include "support/bufaux.h"
#include "support/log.h"
#include "support/misc.h"
#include "tests/protocol/packet_peer.h"

namespace velk::chantest {

using testpeer::Bytes;
using testpeer::Frame;

struct LogLine {
    int level;
    std::string text;
};

inline void collect(LogLevel level, const char* msg, void* ctx) {
    static_cast<std::vector<LogLine>*>(ctx)->push_back({level, msg});
    if (level <= SYSLOG_LEVEL_INFO) fprintf(stderr, "[%s] %s\n", log_level_name(level), msg);
}

// Message bodies in wire order.
struct Body {
    Bytes b;
    Body& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Body& u32(uint32_t v) {
        uint8_t x[4];
        put_u32(x, v);
        b.insert(b.end(), x, x + 4);
        return *this;
    }
    Body& str(const std::string& s) {
        u32(static_cast<uint32_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Body& raw(const Bytes& v) {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
};

// Reads the fields of a received message in wire order.
struct Reader {
    const Bytes& b;
    size_t off = 0;
    explicit Reader(const Bytes& body) : b(body) {}
    uint8_t u8() {
        EXPECT_LT(off, b.size());
        return off < b.size() ? b[off++] : 0;
    }
    uint32_t u32() {
        EXPECT_LE(off + 4, b.size());
        if (off + 4 > b.size()) return 0;
        uint32_t v = get_u32(b.data() + off);
        off += 4;
        return v;
    }
    std::string str() {
        uint32_t n = u32();
        EXPECT_LE(off + n, b.size());
        if (off + n > b.size()) return {};
        std::string s(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off + n));
        off += n;
        return s;
    }
    bool done() const {
        return off == b.size();
    }
};

inline void write_all(int fd, const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    while (n > 0) {
        ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR) continue;
        ASSERT_GT(w, 0) << strerror(errno);
        c += w;
        n -= static_cast<size_t>(w);
    }
}

inline void write_all(int fd, const std::string& s) {
    write_all(fd, s.data(), s.size());
}

// Whatever is readable on a non-blocking descriptor right now; eof is set
// when the other end has closed.
inline std::string read_now(int fd, bool* eof = nullptr) {
    std::string out;
    char buf[65536];
    if (eof != nullptr) *eof = false;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0 && eof != nullptr) *eof = true;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    return out;
}

inline bool fd_is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Protocol-1 packets arrive with the packet layer's protocol-1 framing; a
// child finds out whether this build has it, so those cases can wait for it.
inline bool protocol1_packets_available() {
    static int known = -1;
    if (known != -1) return known == 1;
    pid_t pid = fork();
    if (pid == 0) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) _exit(2);
        set_log_handler([](LogLevel, const char*, void*) {}, nullptr);
        compat20 = 0;
        packet_set_connection(sv[0], sv[0]);
        packet_start(SSH_MSG_IGNORE);
        packet_put_cstring("");
        packet_send();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    known = (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 1 : 0;
    return known == 1;
}

// One received protocol-1 packet: length, padding to 8, type, data, CRC.
struct Frame1 {
    uint8_t type;
    Bytes body;
};

inline std::vector<Frame1> unframe1(Bytes& in) {
    std::vector<Frame1> out;
    while (in.size() >= 4) {
        uint32_t len = get_u32(in.data());
        uint32_t pad = 8 - (len % 8);
        size_t total = 4 + pad + len;
        if (in.size() < total) break;
        Frame1 f;
        f.type = in[4 + pad];
        f.body.assign(in.begin() + 4 + pad + 1, in.begin() + static_cast<long>(total - 4));
        out.push_back(f);
        in.erase(in.begin(), in.begin() + static_cast<long>(total));
    }
    return out;
}

class ChannelFixture : public ::testing::Test {
protected:
    int fds[2] = {-1, -1};
    testpeer::Peer peer;
    std::vector<LogLine> logs;
    FdWord* rset = nullptr;
    FdWord* wset = nullptr;
    uint32_t nalloc = 0;
    int maxfd = 0;

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        log_init("test_channels", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_USER, 1);
        set_log_handler(collect, &logs);
        compat20 = 1;
        compat13 = 0;
        datafellows = 0;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        set_nonblock(fds[1]);
        packet_set_connection(fds[0], fds[0]);
        peer.fd = fds[1];
        use_protocol2();
    }

    void TearDown() override {
        channel_free_all();
        packet_close();
        close(fds[1]);
        if (rset != nullptr) xfree(rset);
        if (wset != nullptr) xfree(wset);
        set_log_handler(nullptr, nullptr);
        log_init("test_channels", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
        compat20 = 1;
        compat13 = 0;
        datafellows = 0;
    }

    // The dispatch table as the daemon fills it for protocol 2.
    void use_protocol2() {
        compat20 = 1;
        compat13 = 0;
        channel_init_handlers();
        dispatch_init(nullptr);
        dispatch_set(SSH2_MSG_CHANNEL_OPEN_CONFIRMATION, channel_input_open_confirmation);
        dispatch_set(SSH2_MSG_CHANNEL_OPEN_FAILURE, channel_input_open_failure);
        dispatch_set(SSH2_MSG_CHANNEL_WINDOW_ADJUST, channel_input_window_adjust);
        dispatch_set(SSH2_MSG_CHANNEL_DATA, channel_input_data);
        dispatch_set(SSH2_MSG_CHANNEL_EXTENDED_DATA, channel_input_extended_data);
        dispatch_set(SSH2_MSG_CHANNEL_EOF, channel_input_ieof);
        dispatch_set(SSH2_MSG_CHANNEL_CLOSE, channel_input_oclose);
        dispatch_set(SSH2_MSG_CHANNEL_SUCCESS, channel_input_status_confirm);
        dispatch_set(SSH2_MSG_CHANNEL_FAILURE, channel_input_status_confirm);
    }

    // Protocol 1.5 (or 1.3 with thirteen set); the caller skips the test
    // when protocol-1 framing is not there.
    void use_protocol1(bool thirteen) {
        compat20 = 0;
        compat13 = thirteen ? 1 : 0;
        channel_init_handlers();
    }

    // Everything queued goes to the socket.
    void flush() {
        while (packet_have_data_to_write()) packet_write_poll();
    }

    // One pass of a connection loop: prepare, wait without blocking, service,
    // poll the channels' input, write.
    void pass(time_t* unpause = nullptr) {
        channel_prepare_select(&rset, &wset, &maxfd, &nalloc, unpause, 0);
        struct timeval tv = {0, 0};
        if (fdset_select(maxfd, rset, wset, &tv) < 0) {
            memset(rset, 0, nalloc);
            memset(wset, 0, nalloc);
        }
        channel_after_select(rset, wset);
        channel_output_poll();
        flush();
    }

    std::vector<Frame> sent() {
        flush();
        return peer.recv();
    }

    std::vector<Frame1> sent1() {
        flush();
        peer.drain();
        return unframe1(peer.pending);
    }

    // A message from the peer, run through the dispatch table.
    void deliver(uint8_t type, const Body& body) {
        Bytes wire = peer.out.frame(type, body.b);
        packet_process_incoming(reinterpret_cast<const char*>(wire.data()),
                                static_cast<uint32_t>(wire.size()));
        dispatch_run(DISPATCH_NONBLOCK, nullptr, nullptr);
    }

    bool logged(const std::string& text) const {
        for (const LogLine& l : logs)
            if (l.text.find(text) != std::string::npos) return true;
        return false;
    }

    int count_logged(const std::string& text) const {
        int n = 0;
        for (const LogLine& l : logs)
            if (l.text.find(text) != std::string::npos) n++;
        return n;
    }

    // An OPEN channel as the peer's confirmation leaves it.
    ChannelRecord* open_channel(int rfd, int wfd, int efd, int extusage, uint32_t rwindow = 1 << 20,
                                uint32_t rmax = 32768, uint32_t lwindow = 1 << 20, uint32_t lmax = 32768,
                                const char* ctype = "session") {
        ChannelRecord* c =
            channel_new(ctype, VELK_CHANNEL_OPEN, rfd, wfd, efd, lwindow, lmax, extusage, "test channel", 1);
        c->remote_id = 100 + c->self;
        c->remote_window = rwindow;
        c->remote_maxpacket = rmax;
        return c;
    }

    // Types of the frames sent since the last look.
    std::vector<int> sent_types() {
        std::vector<int> t;
        for (const Frame& f : sent()) t.push_back(f.type);
        return t;
    }
};

}  // namespace velk::chantest

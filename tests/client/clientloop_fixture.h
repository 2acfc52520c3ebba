// Shared fixture of the client-loop and session set-up tests: the channel
// fixture's packet layer on one end of a socket pair and the scripted peer
// (the server) on the other, the client's dispatch table for the server's
// messages, a fresh configuration record, and a server thread that runs a
// script against the real loop.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/clientloop.h"
#include "client/clientstate.h"
#include "client/readconf.h"
#include "protocol/channels.h"
#include "tests/client/options_reset.h"
#include "tests/protocol/channel_fixture.h"

namespace velk::clienttest {

using chantest::Body;
using chantest::Reader;
using testpeer::Bytes;
using testpeer::Frame;

inline Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

inline std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// The scripted server while the loop runs in the test's thread: it owns the
// peer's end and its framing; the packet layer stays with the loop.
class ServerThread {
public:
    explicit ServerThread(testpeer::Peer* peer) : peer_(peer) {}
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;
    ~ServerThread() {
        join();
    }

    // Runs script in a thread that takes no signals (they go to the loop).
    void start(std::function<void(ServerThread&)> script) {
        thread_ = std::thread([this, script]() {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            script(*this);
        });
    }

    void join() {
        if (thread_.joinable()) thread_.join();
    }

    void send(uint8_t type, const Body& body) {
        peer_->send(type, body.b);
    }

    // The next frame from the client, waiting up to the limit; false when
    // none came or the client closed its end.
    bool next(Frame* f, int timeout_ms = 20000) {
        for (;;) {
            if (!queue_.empty()) {
                *f = queue_.front();
                queue_.erase(queue_.begin());
                received.push_back(*f);
                return true;
            }
            struct pollfd pfd = {peer_->fd, POLLIN, 0};
            if (poll(&pfd, 1, timeout_ms) <= 0) return false;
            size_t before = peer_->pending.size();
            std::vector<Frame> got = peer_->recv();
            queue_.insert(queue_.end(), got.begin(), got.end());
            if (got.empty() && peer_->pending.size() == before && eof()) return false;
        }
    }

    // Frames until one of the type arrives (it is returned); false on none.
    bool until(uint8_t type, Frame* f, int timeout_ms = 20000) {
        while (next(f, timeout_ms))
            if (f->type == type) return true;
        return false;
    }

    // Everything the client sends until it closes its end or goes quiet.
    void drain_all(int quiet_ms = 2000) {
        Frame f;
        while (next(&f, quiet_ms)) continue;
    }

    std::vector<Frame> received;

private:
    bool eof() {
        char c;
        ssize_t n = recv(peer_->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0;
    }

    testpeer::Peer* peer_;
    std::thread thread_;
    std::vector<Frame> queue_;
};

// Collects what the process writes to descriptor 2 while it lives.
class StderrCapture {
public:
    StderrCapture() {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        set_nonblock(p[0]);
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        dup2(p[1], STDERR_FILENO);
        close(p[1]);
        read_end_ = p[0];
    }
    ~StderrCapture() {
        restore();
        close(read_end_);
    }
    std::string restore() {
        if (saved_ != -1) {
            fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
        text_ += chantest::read_now(read_end_);
        return text_;
    }

private:
    int saved_ = -1;
    int read_end_ = -1;
    std::string text_;
};

class ClientFixture : public chantest::ChannelFixture {
protected:
    void SetUp() override {
        chantest::ChannelFixture::SetUp();
        reset_options(&options);
        fill_default_options(&options);
        options.loglevel = SYSLOG_LEVEL_DEBUG3;
        unsetenv("VELK_AUTH_SOCK");
        static char testhost[] = "testhost";
        host = testhost;
        session_ident = -1;
        exit_status = -1;
        quit_pending = 0;
        session_closed = 0;
        x11_refuse_time = 0;
        last_was_cr = 1;
        no_shell_flag = 0;
        tty_flag = 0;
        stdin_null_flag = 0;
        subsystem_flag = 0;
        fork_after_authentication_flag = 0;
        use_client_dispatch();
    }

    void TearDown() override {
        drain_global_confirms();
        // The loop makes these; freeing is harmless when it did not run.
        buffer_free(&stdin_buffer);
        buffer_free(&stdout_buffer);
        buffer_free(&stderr_buffer);
        channel_clear_permitted_opens();
        reset_options(&options);
        chantest::ChannelFixture::TearDown();
    }

    // The slots the client's loop fills for the server's initiatives.
    void use_client_dispatch() {
        use_protocol2();
        dispatch_set(SSH2_MSG_GLOBAL_REQUEST, client_input_global_request);
        dispatch_set(SSH2_MSG_REQUEST_SUCCESS, global_request_reply);
        dispatch_set(SSH2_MSG_REQUEST_FAILURE, global_request_reply);
        dispatch_set(SSH2_MSG_CHANNEL_OPEN, client_input_channel_open);
        dispatch_set(SSH2_MSG_CHANNEL_REQUEST, client_input_channel_req);
    }

    // Leaves the reply queue empty: an entry that is there takes a reply and
    // resets the unanswered-probe count, an empty queue does not.
    static void drain_global_confirms() {
        for (;;) {
            packet_set_alive_timeouts(5);
            global_request_reply(SSH2_MSG_REQUEST_FAILURE, 0, nullptr);
            if (packet_inc_alive_timeouts() == 6) break;
        }
        packet_set_alive_timeouts(0);
    }

    // A pipe with the test's end non-blocking.
    struct Pipe {
        int r = -1;
        int w = -1;
    };
    static Pipe make_pipe(bool test_reads) {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        set_nonblock(test_reads ? p[0] : p[1]);
        return {p[0], p[1]};
    }

    // A session channel as its open confirmation leaves it, on three pipes:
    // the test writes what the session reads and reads what it writes.
    struct Session {
        ChannelRecord* c;
        Pipe in, out, err;
    };
    Session open_session(uint32_t window = 1 << 20) {
        Session s;
        s.in = make_pipe(false);
        s.out = make_pipe(true);
        s.err = make_pipe(true);
        s.c = open_channel(s.in.r, s.out.w, s.err.w, CHANNEL_EXT_WRITE, window, 32768, window, 32768);
        return s;
    }
};

}  // namespace velk::clienttest

// Exact-length transfer: end of file, errors, retries, callbacks, vectors, and
// waiting on non-blocking descriptors in the right direction.
#include "support/atomicio.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velk {
namespace {

// Each end can be closed early to produce an end of file. The close functions mark the end as -1,
// so calling them again, as the destructor does, has no effect.
struct Pipe {
    int r = -1;
    int w = -1;
    Pipe() {
        int p[2];
        EXPECT_EQ(0, pipe(p));
        r = p[0];
        w = p[1];
    }
    ~Pipe() {
        close_r();
        close_w();
    }
    void close_r() {
        if (r != -1) close(r);
        r = -1;
    }
    void close_w() {
        if (w != -1) close(w);
        w = -1;
    }
};

struct SocketPair {
    int s[2] = {-1, -1};
    SocketPair() {
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, s));
    }
    ~SocketPair() {
        for (int fd : s)
            if (fd != -1) close(fd);
    }
};

void set_nonblock(int fd) {
    // The flags are read first so that the ones already set survive. A failed assertion here only
    // leaves this helper; the calling test goes on.
    ASSERT_EQ(0, fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK));
}

// Writes until the descriptor would block; returns the bytes it took.
size_t fill_until_full(int fd) {
    char chunk[4096];
    memset(chunk, 'f', sizeof(chunk));
    size_t total = 0;
    for (;;) {
        // The descriptor must already be non-blocking, or this write would hang once the buffer is
        // full. Partial writes count with the bytes they really took.
        ssize_t r = write(fd, chunk, sizeof(chunk));
        if (r > 0) {
            total += static_cast<size_t>(r);
            continue;
        }
        EXPECT_TRUE(r == -1 && errno == EAGAIN);
        return total;
    }
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    // Stepping by 7 gives a cycle of 26 letters, and i / 251 shifts it by one letter every 251
    // bytes, so misplaced data is likely to show. Index 0 gives 'a' and index 1 gives 'h'; index
    // 251 gives (1757 + 1) % 26 = 16, a 'q'.
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Lets a peer thread start only once the code under test reached a point.
struct Latch {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        // The flag is set under the lock and stays set. A wait that starts after the release
        // therefore returns at once, and releasing twice does no harm.
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(m);
        // The predicate guards against spurious wake-ups and against a release that came before
        // the wait.
        cv.wait(lock, [this] { return open; });
    }
};

// Scripted transfer function: each call plays the next step. A step with a
// positive result takes that many bytes (of what was offered) into the sink.
struct Step {
    // A negative result makes the call fail with err as errno, 0 plays an end of file, and a
    // positive value is the number of bytes claimed as moved.
    ssize_t ret;
    int err;
};
// The transfer function's signature has no room for a context pointer, so the script, its position
// and the collected bytes are globals. Each test must call reset_script first.
std::vector<Step> script;
size_t script_calls;
std::string sink;

void reset_script(std::vector<Step> steps) {
    script = std::move(steps);
    script_calls = 0;
    sink.clear();
}

ssize_t scripted(int, void* buf, size_t n) {
    // at() throws when the code under test makes more calls than the script has steps, so an extra
    // call cannot go unnoticed.
    Step s = script.at(script_calls++);
    if (s.ret < 0) {
        errno = s.err;
        return -1;
    }
    // The copy is limited to the n bytes offered, yet the scripted result is returned unchanged.
    sink.append(static_cast<const char*>(buf), std::min(static_cast<size_t>(s.ret), n));
    return s.ret;
}

ssize_t scripted_v(int fd, const struct iovec* iov, int iovcnt) {
    Step s = script.at(script_calls++);
    if (s.ret < 0) {
        errno = s.err;
        return -1;
    }
    // A step may claim more than all buffers hold. The loop copies only what exists, but the full
    // claim is returned, and the EFAULT cases rely on that.
    size_t want = static_cast<size_t>(s.ret);
    for (int i = 0; i < iovcnt && want > 0; i++) {
        // Empty buffers contribute 0 bytes and are simply passed over.
        size_t k = std::min(want, iov[i].iov_len);
        sink.append(static_cast<const char*>(iov[i].iov_base), k);
        want -= k;
    }
    (void)fd;
    return s.ret;
}

struct CallbackLog {
    std::vector<size_t> seen;
    size_t stop_at = 0;  // 1-based call that answers -1; 0 never
};

int record_progress(void* ctx, size_t moved) {
    auto* log = static_cast<CallbackLog*>(ctx);
    log->seen.push_back(moved);
    // The call is recorded before the comparison, so the size is at least 1 and a stop_at of 0
    // never matches.
    return log->seen.size() == log->stop_at ? -1 : 0;
}

TEST(Atomicio, ReadFromPipeStopsAtEndOfFile) {
    struct Case {
        size_t available;
    };
    // The buffer holds 10 bytes. With fewer available the read meets the end of file and gives the
    // partial count with EPIPE; with exactly 10 it finishes first, so errno is not checked then.
    const Case cases[] = {{0}, {3}, {9}, {10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.available);
        Pipe p;
        std::string data = pattern(c.available);
        ASSERT_EQ(static_cast<ssize_t>(data.size()), write(p.w, data.data(), data.size()));
        // Without closing the write end, a read of the missing bytes would block instead of seeing
        // the end of file.
        p.close_w();
        char buf[10];
        errno = 0;
        size_t got = atomicio(read, p.r, buf, sizeof(buf));
        // errno is saved right after the call, because the checks that follow may change it.
        int err = errno;
        EXPECT_EQ(c.available, got);
        if (c.available < sizeof(buf)) {
            EXPECT_EQ(EPIPE, err);
        }
        EXPECT_EQ(data, std::string(buf, got));
    }
}

// One table walks every branch of the loop with a scripted function; the
// descriptor is a writable pipe end, so a wait for output returns at once.
TEST(Atomicio, ResultsOfTheTransferFunction) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        size_t want;
        int want_errno;  // 0: not checked
        size_t want_sunk;
    };
    // End of file and errors are treated differently: after 4 bytes an end of file returns 4,
    // while an error after 3 bytes returns 0 although those 3 were already moved. A caller must
    // therefore not take 0 as "nothing was transferred".
    const Case cases[] = {
        {"short transfers add up", {{3, 0}, {5, 0}, {2, 0}}, 10, 0, 10},
        {"EINTR is retried", {{3, 0}, {-1, EINTR}, {7, 0}}, 10, 0, 10},
        {"EAGAIN waits and retries", {{-1, EAGAIN}, {4, 0}, {-1, EWOULDBLOCK}, {6, 0}}, 10, 0, 10},
        {"an error after progress gives 0", {{3, 0}, {-1, EIO}}, 0, EIO, 3},
        {"an error at once gives 0", {{-1, EBADF}}, 0, EBADF, 0},
        {"end of file gives the position", {{4, 0}, {0, 0}}, 4, EPIPE, 4},
        {"end of file at once gives 0 with EPIPE", {{0, 0}}, 0, EPIPE, 0},
    };
    Pipe p;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_script(c.steps);
        std::string data = pattern(10);
        errno = 0;
        size_t got = atomicio(scripted, p.w, data.data(), data.size());
        int err = errno;
        EXPECT_EQ(c.want, got);
        if (c.want_errno != 0) {
            EXPECT_EQ(c.want_errno, err);
        }
        // The number of calls has to match too, so stopping early or trying once more is caught
        // even when the result looks right.
        EXPECT_EQ(c.steps.size(), script_calls);
        EXPECT_EQ(data.substr(0, c.want_sunk), sink);
    }
}

TEST(Atomicio, ProgressCallback) {
    struct Case {
        const char* name;
        size_t stop_at;
        size_t want;
        std::vector<size_t> want_seen;
    };
    // The callback gets the size of each chunk, not a running total, and the scripted EINTR
    // between 3 and 5 is not reported to it. A stop returns the bytes moved so far with errno
    // EINTR, even when it comes on the last chunk and all 10 have moved.
    const Case cases[] = {
        {"sees every chunk", 0, 10, {3, 5, 2}},
        {"stop after the first chunk", 1, 3, {3}},
        {"stop after the last chunk", 3, 10, {3, 5, 2}},
    };
    Pipe p;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_script({{3, 0}, {-1, EINTR}, {5, 0}, {2, 0}});
        CallbackLog log;
        log.stop_at = c.stop_at;
        std::string data = pattern(10);
        errno = 0;
        size_t got = atomicio6(scripted, p.w, data.data(), data.size(), record_progress, &log);
        int err = errno;
        EXPECT_EQ(c.want, got);
        EXPECT_EQ(c.want_seen, log.seen);
        if (c.stop_at != 0) {
            EXPECT_EQ(EINTR, err);
        }
    }
}

// A write that meets a full non-blocking descriptor must wait for output and
// finish. The reader starts draining only after the first EAGAIN, so the wait
// is certain; on a pipe a wait for input on the write end would never end.
std::atomic<int> eagain_seen;
// Points to the latch of the current round, which lives on the test's stack. It must be set before
// the first write through the function below.
Latch* drain_latch;

ssize_t write_noting_eagain(int fd, void* buf, size_t n) {
    ssize_t r = write(fd, buf, n);
    // The counter's old value is 0 only at the first EAGAIN, so the latch is released once while
    // later ones are still counted.
    if (r == -1 && errno == EAGAIN && eagain_seen++ == 0) drain_latch->release();
    return r;
}

void drain_exactly(int fd, size_t n, std::string* out) {
    out->resize(n);
    size_t pos = 0;
    while (pos < n) {
        ssize_t r = read(fd, out->data() + pos, n - pos);
        // An end of file or an error ends the loop early. The string is then cut to what arrived,
        // so the caller's size check fails instead of comparing filler bytes.
        if (r <= 0) break;
        pos += static_cast<size_t>(r);
    }
    out->resize(pos);
}

TEST(Atomicio, WriteToFullNonBlockingDescriptorWaitsForDrain) {
    for (bool use_socket : {true, false}) {
        SCOPED_TRACE(use_socket ? "socketpair" : "pipe");
        SocketPair sp;
        Pipe p;
        int wfd = use_socket ? sp.s[0] : p.w;
        int rfd = use_socket ? sp.s[1] : p.r;
        set_nonblock(wfd);
        // Filling the descriptor first makes the very first payload write fail with EAGAIN,
        // whatever the buffer's capacity is.
        size_t prefill = fill_until_full(wfd);
        ASSERT_GT(prefill, 0u);

        std::string payload = pattern(1 << 20);
        Latch latch;
        // The latch and the counter are prepared before the reader thread and the transfer start,
        // since both sides depend on them.
        drain_latch = &latch;
        eagain_seen = 0;
        std::string drained;
        std::thread reader([&] {
            latch.wait();
            // The write end stays open, so there is no end of file to stop at; the reader has to
            // know the exact total.
            drain_exactly(rfd, prefill + payload.size(), &drained);
        });
        size_t got = atomicio(write_noting_eagain, wfd, payload.data(), payload.size());
        // Joining before the checks ensures that the drained string is complete and no longer
        // being written.
        reader.join();
        EXPECT_EQ(payload.size(), got);
        EXPECT_GT(eagain_seen.load(), 0);
        ASSERT_EQ(prefill + payload.size(), drained.size());
        // The filler was written first and comes out first, so the payload starts at offset
        // prefill.
        EXPECT_TRUE(drained.compare(prefill, std::string::npos, payload) == 0);
    }
}

// Reading a non-blocking pipe waits for input: the writer sends the second
// part only after the first was taken, and keeps its end open, so a wait for
// output on the read end would hang.
TEST(Atomicio, ReadFromEmptyNonBlockingPipeWaitsForInput) {
    Pipe p;
    set_nonblock(p.r);
    std::string data = pattern(64);
    Latch second_part;
    Latch finished;
    std::thread writer([&] {
        EXPECT_EQ(16, write(p.w, data.data(), 16));
        second_part.wait();
        EXPECT_EQ(48, write(p.w, data.data() + 16, 48));
        finished.wait();
    });
    struct Ctx {
        Latch* second;
    } ctx{&second_part};
    // A lambda without captures converts to the plain function pointer the call expects, so the
    // latch has to travel through the context. It is released for each chunk that arrives; only
    // the first release matters. Returning 0 lets the transfer go on.
    auto cb = [](void* c, size_t) {
        static_cast<Ctx*>(c)->second->release();
        return 0;
    };
    std::string buf(64, '\0');
    size_t got = atomicio6(read, p.r, buf.data(), buf.size(), cb, &ctx);
    // This must come before the join, because the writer thread waits for it before it ends.
    finished.release();
    writer.join();
    EXPECT_EQ(64u, got);
    EXPECT_EQ(data, buf);
}

TEST(Atomiciov, RefusesMoreThanSixteenBuffers) {
    char bytes[17];
    memset(bytes, 'v', sizeof(bytes));
    struct iovec iov[17];
    for (int i = 0; i < 17; i++) iov[i] = {bytes + i, 1};

    // With an empty script any call to the transfer function would throw, so the refusal must come
    // before the first transfer.
    reset_script({});
    errno = 0;
    size_t got = atomiciov(scripted_v, 0, iov, 17);
    int err = errno;
    EXPECT_EQ(0u, got);
    EXPECT_EQ(EINVAL, err);
    EXPECT_EQ(0u, script_calls);

    // Sixteen buffers are the largest accepted number, and here a single step moves all of them.
    reset_script({{16, 0}});
    EXPECT_EQ(16u, atomiciov(scripted_v, 0, iov, 16));
    EXPECT_EQ(std::string(16, 'v'), sink);
}

// Short transfers of every size walk across the buffers (including an empty
// one in the middle), and the caller's array is left alone.
TEST(Atomiciov, ShortTransfersAdvanceAcrossBuffers) {
    // The lengths 3, 0, 5, 1 and 8 add up to the 17 characters of whole.
    std::string parts[] = {"abc", "", "defgh", "i", "jklmnopq"};
    const std::string whole = "abcdefghijklmnopq";
    for (size_t chunk : {1u, 2u, 3u, 4u, 6u, 17u}) {
        SCOPED_TRACE(chunk);
        struct iovec iov[5];
        for (int i = 0; i < 5; i++) iov[i] = {parts[i].data(), parts[i].size()};
        struct iovec before[5];
        // The copy is compared with the array after the call, to show that advancing through the
        // buffers did not change the caller's pointers or lengths.
        memcpy(before, iov, sizeof(iov));

        std::vector<Step> steps;
        // Builds full chunks and a shorter last one. A chunk of 6 gives steps of 6, 6 and 5, and
        // the first of them ends inside "defgh", after "def".
        for (size_t left = whole.size(); left > 0; left -= std::min(left, chunk))
            steps.push_back({static_cast<ssize_t>(std::min(left, chunk)), 0});
        reset_script(steps);
        CallbackLog log;
        EXPECT_EQ(whole.size(), atomiciov6(scripted_v, 0, iov, 5, record_progress, &log));
        EXPECT_EQ(whole, sink);
        EXPECT_EQ(steps.size(), script_calls);
        // Each step moves some bytes, so the callback must have run exactly once per step.
        EXPECT_EQ(steps.size(), log.seen.size());
        for (size_t s : log.seen) EXPECT_LE(s, chunk);
        EXPECT_EQ(0, memcmp(before, iov, sizeof(iov)));
    }
}

TEST(Atomiciov, ResultsOfTheTransferFunction) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        size_t stop_at;
        size_t want;
        int want_errno;
        size_t want_calls;
    };
    // The two buffers hold 3 + 5 = 8 bytes. A claim of 9 at once, or of 2 when only 1 is left
    // after 7, is refused with EFAULT and a result of 0. In the last case the second step is never
    // played, as the callback stops after 2 bytes.
    const Case cases[] = {
        {"EINTR and EAGAIN are retried", {{-1, EINTR}, {2, 0}, {-1, EAGAIN}, {6, 0}}, 0, 8, 0, 4},
        {"an error after progress gives 0", {{5, 0}, {-1, EIO}}, 0, 0, EIO, 2},
        {"end of file gives the total", {{5, 0}, {0, 0}}, 0, 5, EPIPE, 2},
        {"more than the buffers hold is EFAULT", {{9, 0}}, 0, 0, EFAULT, 1},
        {"overshoot after progress is EFAULT", {{7, 0}, {2, 0}}, 0, 0, EFAULT, 2},
        {"the callback stops it", {{2, 0}, {6, 0}}, 1, 2, EINTR, 1},
    };
    // The writable end is passed as the descriptor, so the wait after a scripted EAGAIN returns
    // immediately.
    Pipe p;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char a[3] = {'a', 'b', 'c'};
        char b[5] = {'d', 'e', 'f', 'g', 'h'};
        struct iovec iov[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
        reset_script(c.steps);
        CallbackLog log;
        log.stop_at = c.stop_at;
        errno = 0;
        size_t got = atomiciov6(scripted_v, p.w, iov, 2, record_progress, &log);
        int err = errno;
        EXPECT_EQ(c.want, got);
        if (c.want_errno != 0) {
            EXPECT_EQ(c.want_errno, err);
        }
        EXPECT_EQ(c.want_calls, script_calls);
    }
}

TEST(Atomiciov, EmptyFirstBufferEndsAtOnce) {
    char a[3] = {'x', 'y', 'z'};
    // An empty buffer in front ends the transfer with 0, although the second one has room for 3
    // bytes. An empty buffer in the middle, as in the test of short transfers, is skipped instead.
    struct iovec iov[2] = {{a, 0}, {a, sizeof(a)}};
    reset_script({});
    EXPECT_EQ(0u, atomiciov(scripted_v, 0, iov, 2));
    EXPECT_EQ(0u, script_calls);
}

TEST(Atomiciov, ReadvFromPipeSplitsAndStopsAtEndOfFile) {
    Pipe p;
    ASSERT_EQ(4, write(p.w, "wxyz", 4));
    // With the write end closed, the read after these 4 bytes reports the end of file, so the call
    // returns 4 with EPIPE instead of waiting for the remaining 4.
    p.close_w();
    char a[3] = {};
    char b[5] = {};
    struct iovec iov[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
    errno = 0;
    size_t got = atomiciov(readv, p.r, iov, 2);
    int err = errno;
    EXPECT_EQ(4u, got);
    EXPECT_EQ(EPIPE, err);
    // The first buffer is filled completely before the second gets its single byte.
    EXPECT_EQ("wxy", std::string(a, 3));
    EXPECT_EQ('z', b[0]);
}

}  // namespace
}  // namespace velk

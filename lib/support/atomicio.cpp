/*
 * Repeats a read or write call until the requested bytes have moved, retrying after interruptions
 * and waiting in poll when the descriptor is not ready. The single-buffer loop advances an offset,
 * while the vector loop trims a local copy of the buffer array. In both, an optional callback sees
 * each transfer and can stop the loop.
 */
#include "support/atomicio.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velk {

namespace {

constexpr int ATOMICIOV_MAX = 16;

// Blocks until fd is ready; the caller retries its call whatever poll says.
void wait_ready(int fd, bool reading) {
    struct pollfd pfd = {};
    pfd.fd = fd;
    pfd.events = reading ? POLLIN : POLLOUT;
    (void)poll(&pfd, 1, -1);
}

}  // namespace

ssize_t vwrite(int fd, void* buf, size_t n) {
    return write(fd, buf, n);
}

size_t atomicio6(AtomicioFn f, int fd, void* buf, size_t n, AtomicioCallback cb, void* ctx) {
    char* s = static_cast<char*>(buf);
    // The wait direction comes from comparing the function pointer, so a wrapper around read would
    // wait for output instead.
    const bool reading = f == read;
    size_t pos = 0;

    while (pos < n) {
        ssize_t res = f(fd, s + pos, n - pos);
        if (res == -1) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_ready(fd, reading);
                continue;
            }
            // Bytes moved by earlier rounds are not reported on an error, so the caller cannot
            // tell how far the transfer got.
            return 0;
        }
        if (res == 0) {
            errno = EPIPE;
            return pos;
        }
        pos += static_cast<size_t>(res);
        // The callback also runs after the last transfer, so a stop there returns the full n with
        // errno set to EINTR.
        if (cb != nullptr && cb(ctx, static_cast<size_t>(res)) == -1) {
            errno = EINTR;
            return pos;
        }
    }
    return pos;
}

size_t atomicio(AtomicioFn f, int fd, void* buf, size_t n) {
    return atomicio6(f, fd, buf, n, nullptr, nullptr);
}

size_t atomiciov6(AtomiciovFn f, int fd, const struct iovec* iov_in, int iovcnt, AtomicioCallback cb,
                  void* ctx) {
    struct iovec iov_array[ATOMICIOV_MAX];
    const bool reading = f == readv;
    size_t pos = 0;

    // The count is checked before the copy because the local array has a fixed size.
    if (iovcnt < 0 || iovcnt > ATOMICIOV_MAX) {
        errno = EINVAL;
        return 0;
    }
    // Work on a copy: the caller's array stays as it was.
    if (iovcnt > 0) memcpy(iov_array, iov_in, static_cast<size_t>(iovcnt) * sizeof(*iov_in));
    struct iovec* iov = iov_array;

    while (iovcnt > 0 && iov[0].iov_len > 0) {
        ssize_t res = f(fd, iov, iovcnt);
        if (res == -1) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_ready(fd, reading);
                continue;
            }
            return 0;
        }
        if (res == 0) {
            errno = EPIPE;
            return pos;
        }
        size_t rem = static_cast<size_t>(res);
        pos += rem;
        // Drop the buffers this call finished, then advance into the next.
        while (iovcnt > 0 && rem >= iov[0].iov_len) {
            rem -= iov[0].iov_len;
            iov++;
            iovcnt--;
        }
        // With buffers of 4 and 6 bytes and 7 moved, the first is dropped and the second advances
        // by 3, leaving 3.
        if (rem > 0) {
            // Reached only if f reports more bytes than the remaining buffers can hold.
            if (iovcnt == 0 || rem > iov[0].iov_len) {
                errno = EFAULT;
                return 0;
            }
            iov[0].iov_base = static_cast<char*>(iov[0].iov_base) + rem;
            iov[0].iov_len -= rem;
        }
        if (cb != nullptr && cb(ctx, static_cast<size_t>(res)) == -1) {
            errno = EINTR;
            return pos;
        }
    }
    return pos;
}

size_t atomiciov(AtomiciovFn f, int fd, const struct iovec* iov, int iovcnt) {
    return atomiciov6(f, fd, iov, iovcnt, nullptr, nullptr);
}

}  // namespace velk

// Exact-length reads and writes that ride over EINTR and over non-blocking
// descriptors that are not ready yet.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

namespace velk {

using AtomicioFn = ssize_t (*)(int fd, void* buf, size_t n);
using AtomiciovFn = ssize_t (*)(int fd, const struct iovec* iov, int iovcnt);
// Called after each successful transfer with the bytes it moved; -1 stops.
using AtomicioCallback = int (*)(void* ctx, size_t moved);

// write(2) with the signature of read(2), so both fit AtomicioFn.
ssize_t vwrite(int fd, void* buf, size_t n);

// f is read (waits for input) or any other function (waits for output).
// Returns n on success; less means EOF (errno EPIPE), an error (0, errno of
// the failing call) or a stop by the callback (errno EINTR).
size_t atomicio6(AtomicioFn f, int fd, void* buf, size_t n, AtomicioCallback cb, void* ctx);
size_t atomicio(AtomicioFn f, int fd, void* buf, size_t n);

// Same for a vector of at most 16 buffers; f is readv or a writing function.
size_t atomiciov6(AtomiciovFn f, int fd, const struct iovec* iov, int iovcnt, AtomicioCallback cb, void* ctx);
size_t atomiciov(AtomiciovFn f, int fd, const struct iovec* iov, int iovcnt);

}  // namespace velk

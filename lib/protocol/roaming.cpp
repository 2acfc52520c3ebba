/*
 * Keeps enough state about a connection's byte stream to continue it after the connection breaks.
 * Reads and writes go through wrappers that total the bytes moved, and roaming_write also copies
 * what the descriptor accepted into a ring buffer. When a wrapper sees a lost connection and the
 * ring exists, it calls wait_for_roaming_reconnect. resend_bytes then replays the tail of the ring
 * from the offset it is given. The ring must be allocated by set_out_buffer_size first; without it
 * the wrappers only count.
 */
#include "protocol/roaming.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "crypto/providers.h"
#include "protocol/packet.h"
#include "support/bufaux.h"
#include "support/buffer.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

// While this is nonzero, the three I/O wrappers leave the byte totals alone, so resume traffic
// does not shift the stream offsets.
int resume_in_progress = 0;

namespace {

uint64_t read_bytes = 0;
uint64_t write_bytes = 0;

// out_last is the next position to write and stays below out_buf_size; the newest sent byte sits
// just before it, wrapping to the end of the ring.
unsigned char* out_buf = nullptr;
uint64_t out_buf_size = 0;
uint64_t out_start = 0;
uint64_t out_last = 0;
// How many bytes of the ring hold sent data: a resend never reaches past them.
uint64_t out_used = 0;

// A result of 0 counts as broken whatever err holds; err matters only when ret is -1.
bool broken_connection(ssize_t ret, int err) {
    return ret == 0 || (ret == -1 && (err == ECONNRESET || err == ECONNABORTED || err == ETIMEDOUT ||
                                      err == EHOSTUNREACH));
}

int socket_buf_size(int fd, int option) {
    int size = 0;
    socklen_t optlen = sizeof(size);
    if (getsockopt(fd, SOL_SOCKET, option, &size, &optlen) == 0) return size;
    return ROAMING_DEFAULT_BUF_SIZE;
}

}  // namespace

void set_out_buffer_size(uint64_t size) {
    if (size == 0 || size > ROAMING_MAX_OUT_BUF)
        fatal("%s: bad buffer size %lu", "set_out_buffer_size", static_cast<unsigned long>(size));
    // The first size wins: a later call keeps the existing ring and its contents.
    if (out_buf != nullptr) return;
    out_buf_size = size;
    // Zero-filled, so that nothing but sent data can ever be in it.
    out_buf = static_cast<unsigned char*>(xcalloc(1, size));
    out_start = 0;
    out_last = 0;
    out_used = 0;
}

int get_snd_buf_size() {
    return socket_buf_size(packet_get_connection_out(), SO_SNDBUF);
}

int get_recv_buf_size() {
    return socket_buf_size(packet_get_connection_in(), SO_RCVBUF);
}

uint64_t get_recv_bytes() {
    return read_bytes;
}

uint64_t get_sent_bytes() {
    return write_bytes;
}

void add_recv_bytes(uint64_t num) {
    read_bytes += num;
}

void roam_set_bytes(uint64_t sent, uint64_t recvd) {
    read_bytes = recvd;
    write_bytes = sent;
}

void roaming_ring_append(const void* buf, size_t count) {
    if (out_buf_size == 0) return;
    const unsigned char* bytes = static_cast<const unsigned char*>(buf);
    // Only the last out_buf_size bytes can survive, so skip the rest: with a ring of 10 and 25 new
    // bytes, copying starts at byte 15.
    if (count > out_buf_size) {
        bytes += count - out_buf_size;
        count = out_buf_size;
    }
    if (count < out_buf_size - out_last) {
        memcpy(out_buf + out_last, bytes, count);
        if (out_start > out_last) out_start += count;
        out_last += count;
    } else {
        // Fill to the end, then wrap. With size 10, out_last 7 and 5 bytes, 3 go to positions 7-9,
        // 2 to positions 0-1, and out_last becomes 2. An exact fit also lands here and leaves
        // out_last at 0.
        uint64_t chunk = out_buf_size - out_last;
        memcpy(out_buf + out_last, bytes, chunk);
        memcpy(out_buf, bytes + chunk, count - chunk);
        out_last = count - chunk;
        out_start = out_last + 1;
    }
    out_used = out_used + count > out_buf_size ? out_buf_size : out_used + count;
}

RoamingRingInfo roaming_ring_info() {
    return RoamingRingInfo{out_buf_size, out_start, out_last, out_used};
}

ssize_t roaming_write(int fd, const void* buf, size_t count, int* cont) {
    ssize_t ret = write(fd, buf, count);
    // The packets of a resume itself are neither counted nor kept: a resend
    // must replay the bytes of the session stream only.
    if (ret > 0 && !resume_in_progress) {
        // A short write adds just the ret bytes accepted, keeping the total and the ring in step.
        write_bytes += static_cast<uint64_t>(ret);
        if (out_buf_size > 0) roaming_ring_append(buf, static_cast<size_t>(ret));
    }
    // A reset or an unreachable peer loses the connection as a closed pipe does.
    if (out_buf_size > 0 && (broken_connection(ret, errno) || (ret == -1 && errno == EPIPE))) {
        if (wait_for_roaming_reconnect() != 0) {
            ret = 0;
            *cont = 1;
        } else {
            ret = -1;
            errno = EAGAIN;
        }
    }
    return ret;
}

ssize_t roaming_read(int fd, void* buf, size_t count, int* cont) {
    ssize_t ret = read(fd, buf, count);
    if (ret > 0) {
        if (!resume_in_progress) read_bytes += static_cast<uint64_t>(ret);
        return ret;
    }
    if (out_buf_size > 0 && broken_connection(ret, errno)) {
        debug("roaming_read failed for %d  ret=%ld  errno=%d", fd, static_cast<long>(ret), errno);
        ret = 0;
        if (wait_for_roaming_reconnect() == 0) *cont = 1;
    }
    return ret;
}

size_t roaming_atomicio(AtomicioFn f, int fd, void* buf, size_t count) {
    size_t ret = atomicio(f, fd, buf, count);
    // atomicio can stop early and still return a partial count, which is added too.
    if (ret > 0 && !resume_in_progress) {
        if (f == vwrite)
            write_bytes += ret;
        else if (f == read)
            read_bytes += ret;
    }
    return ret;
}

void resend_bytes(int fd, const uint64_t* offset) {
    // An offset beyond write_bytes wraps to a huge unsigned value, which the out_used check below
    // rejects.
    uint64_t needed = write_bytes - *offset;
    debug3("resend_bytes: resend %lu bytes from %llu", static_cast<unsigned long>(needed),
           static_cast<unsigned long long>(*offset));
    if (needed > out_used) fatal("Needed to resend more data than in the cache");
    if (out_last < needed) {
        // The wanted bytes straddle the wrap, so the older part goes first. With size 10, out_last
        // 2 and needed 4, positions 8-9 are sent, then 0-1. Plain atomicio keeps replayed bytes
        // from being counted or stored again.
        uint64_t chunk = needed - out_last;
        atomicio(vwrite, fd, out_buf + out_buf_size - chunk, chunk);
        atomicio(vwrite, fd, out_buf, out_last);
    } else {
        atomicio(vwrite, fd, out_buf + (out_last - needed), needed);
    }
}

void calculate_new_key(uint64_t* key, uint64_t cookie, uint64_t challenge) {
    unsigned char in[24];
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    // The three values are packed big-endian in fixed order, so equal inputs give the same key on
    // any host; the first 8 digest bytes replace *key.
    put_u64(in, *key);
    put_u64(in + 8, cookie);
    put_u64(in + 16, challenge);
    const EVP_MD* sha1 = crypto_digest("SHA1");
    if (sha1 == nullptr || EVP_Digest(in, sizeof(in), digest, &dlen, sha1, nullptr) != 1 || dlen < 8)
        fatal("%s: SHA1 failed", "calculate_new_key");
    *key = get_u64(digest);
    explicit_bzero(in, sizeof(in));
    explicit_bzero(digest, sizeof(digest));
}

}  // namespace velk

// ByteBuffer storage: append at the end, read from the front, bounded growth.
#include "support/buffer.h"

#include <cstdio>
#include <cstring>

#include <strings.h>

#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

uint32_t round_up_alloc(uint32_t n) {
    // Rounds up to a multiple of BUFFER_ALLOCSZ; an exact multiple stays as it is.
    return (n + BUFFER_ALLOCSZ - 1) / BUFFER_ALLOCSZ * BUFFER_ALLOCSZ;
}

// Moves the unread bytes to the front, but only in buffers past 1 MiB whose
// reader has gone beyond that, so ordinary packet buffers never pay for it.
bool buffer_reclaim(ByteBuffer* buffer) {
    // In a buffer smaller than BUFFER_MAX_CHUNK the limit is alloc itself, which offset cannot
    // exceed, so nothing is moved there.
    uint32_t limit = buffer->alloc < BUFFER_MAX_CHUNK ? buffer->alloc : BUFFER_MAX_CHUNK;
    if (buffer->offset <= limit) return false;
    memmove(buffer->data, buffer->data + buffer->offset, buffer->end - buffer->offset);
    buffer->end -= buffer->offset;
    buffer->offset = 0;
    return true;
}

void reset_if_empty(ByteBuffer* buffer) {
    // With nothing unread, both positions can go back to the start without moving a byte.
    if (buffer->offset == buffer->end) {
        buffer->offset = 0;
        buffer->end = 0;
    }
}

}  // namespace

void buffer_init(ByteBuffer* buffer) {
    buffer->alloc = BUFFER_INITIAL_SIZE;
    buffer->data = static_cast<unsigned char*>(xmalloc(buffer->alloc));
    buffer->offset = 0;
    buffer->end = 0;
}

void buffer_free(ByteBuffer* buffer) {
    // alloc 0 marks a released buffer, which makes a second call do nothing.
    if (buffer->alloc == 0) return;
    // Wipes the whole allocation, since bytes already read are still in it.
    explicit_bzero(buffer->data, buffer->alloc);
    buffer->alloc = 0;
    xfree(buffer->data);
}

void buffer_clear(ByteBuffer* buffer) {
    // Keeps the allocation and does not wipe the old bytes.
    buffer->offset = 0;
    buffer->end = 0;
}

void buffer_append(ByteBuffer* buffer, const void* data, uint32_t len) {
    // Making room may move the storage, so data must not point into this same buffer.
    void* p = buffer_append_space(buffer, len);
    if (len > 0) memcpy(p, data, len);
}

// Returns len uninitialized bytes already counted as content, which the caller must fill. The
// pointer holds until the storage next moves.
void* buffer_append_space(ByteBuffer* buffer, uint32_t len) {
    if (len > BUFFER_MAX_CHUNK) fatal("buffer_append_space: len %u not supported", len);
    reset_if_empty(buffer);
    for (;;) {
        // Strict: one spare byte always stays at the end.
        if (buffer->end + len < buffer->alloc) {
            void* p = buffer->data + buffer->end;
            buffer->end += len;
            return p;
        }
        // After a reclaim offset is 0, so a second attempt returns false and the loop goes on to
        // grow.
        if (buffer_reclaim(buffer)) continue;
        // Grows from alloc rather than end; as end stays below alloc, the next pass is sure to
        // fit.
        uint32_t newlen = round_up_alloc(buffer->alloc + len);
        if (newlen > BUFFER_MAX_LEN) fatal("buffer_append_space: alloc %u not supported", newlen);
        buffer->data = static_cast<unsigned char*>(xrealloc(buffer->data, 1, newlen));
        buffer->alloc = newlen;
    }
}

// Answers whether an append would fit within BUFFER_MAX_LEN without growing anything. It may still
// shift the unread bytes, so pointers from buffer_ptr can go stale.
int buffer_check_alloc(ByteBuffer* buffer, uint32_t len) {
    reset_if_empty(buffer);
    for (;;) {
        if (buffer->end + len < buffer->alloc) return 1;
        if (buffer_reclaim(buffer)) continue;
        return round_up_alloc(buffer->alloc + len) <= BUFFER_MAX_LEN ? 1 : 0;
    }
}

// Unlike buffer_reclaim, moves the unread bytes at any size, so that they start at data.
void buffer_compact(ByteBuffer* buffer) {
    if (buffer->offset == 0) return;
    memmove(buffer->data, buffer->data + buffer->offset, buffer->end - buffer->offset);
    buffer->end -= buffer->offset;
    buffer->offset = 0;
}

uint32_t buffer_len(const ByteBuffer* buffer) {
    return buffer->end - buffer->offset;
}

void* buffer_ptr(const ByteBuffer* buffer) {
    return buffer->data + buffer->offset;
}

int buffer_get_ret(ByteBuffer* buffer, void* buf, uint32_t len) {
    // Subtracting, instead of adding len to offset, keeps a huge len from wrapping round.
    if (len > buffer->end - buffer->offset) {
        error("buffer_get_ret: trying to get more bytes %d than in buffer %d", static_cast<int>(len),
              static_cast<int>(buffer->end - buffer->offset));
        return -1;
    }
    if (len > 0) memcpy(buf, buffer->data + buffer->offset, len);
    buffer->offset += len;
    return 0;
}

void buffer_get(ByteBuffer* buffer, void* buf, uint32_t len) {
    if (buffer_get_ret(buffer, buf, len) == -1) fatal("buffer_get: buffer error");
}

int buffer_consume_ret(ByteBuffer* buffer, uint32_t bytes) {
    if (bytes > buffer->end - buffer->offset) {
        error("buffer_consume_ret: trying to get more bytes than in buffer");
        return -1;
    }
    buffer->offset += bytes;
    return 0;
}

void buffer_consume(ByteBuffer* buffer, uint32_t bytes) {
    if (buffer_consume_ret(buffer, bytes) == -1) fatal("buffer_consume: buffer error");
}

int buffer_consume_end_ret(ByteBuffer* buffer, uint32_t bytes) {
    if (bytes > buffer->end - buffer->offset) return -1;
    // Drops bytes from the tail, the ones appended last; the read position stays.
    buffer->end -= bytes;
    return 0;
}

void buffer_consume_end(ByteBuffer* buffer, uint32_t bytes) {
    if (buffer_consume_end_ret(buffer, bytes) == -1)
        fatal("buffer_consume_end: trying to get more bytes than in buffer");
}

void buffer_dump(const ByteBuffer* buffer) {
    const unsigned char* ucp = buffer->data + buffer->offset;
    uint32_t n = buffer->end - buffer->offset;
    for (uint32_t i = 0; i < n; i++) {
        fprintf(stderr, "%02x", ucp[i]);
        // Sixteen bytes to a row, in pairs: a space follows each odd index except 15, which ends
        // the row.
        if (i % 16 == 15)
            fprintf(stderr, "\r\n");
        else if (i % 2 == 1)
            fprintf(stderr, " ");
    }
    fprintf(stderr, "\r\n");
}

}  // namespace velk

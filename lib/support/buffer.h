// ByteBuffer: the growable byte container every message is built and parsed in.
#pragma once

#include <cstdint>

namespace velk {

struct ByteBuffer {
    unsigned char* data = nullptr;
    uint32_t alloc = 0;
    uint32_t offset = 0;
    uint32_t end = 0;
};

constexpr uint32_t BUFFER_INITIAL_SIZE = 4096;
constexpr uint32_t BUFFER_ALLOCSZ = 0x8000;
constexpr uint32_t BUFFER_MAX_CHUNK = 0x100000;
constexpr uint32_t BUFFER_MAX_LEN = 0xa00000;

void buffer_init(ByteBuffer* buffer);
void buffer_free(ByteBuffer* buffer);
void buffer_clear(ByteBuffer* buffer);
void buffer_append(ByteBuffer* buffer, const void* data, uint32_t len);
void* buffer_append_space(ByteBuffer* buffer, uint32_t len);
int buffer_check_alloc(ByteBuffer* buffer, uint32_t len);
// Moves the unread bytes to the front, so a buffer read through again and
// again stays in the same (cache-warm) memory.
void buffer_compact(ByteBuffer* buffer);
uint32_t buffer_len(const ByteBuffer* buffer);
void* buffer_ptr(const ByteBuffer* buffer);
int buffer_get_ret(ByteBuffer* buffer, void* buf, uint32_t len);
void buffer_get(ByteBuffer* buffer, void* buf, uint32_t len);
int buffer_consume_ret(ByteBuffer* buffer, uint32_t bytes);
void buffer_consume(ByteBuffer* buffer, uint32_t bytes);
int buffer_consume_end_ret(ByteBuffer* buffer, uint32_t bytes);
void buffer_consume_end(ByteBuffer* buffer, uint32_t bytes);
void buffer_dump(const ByteBuffer* buffer);

// A working buffer released (and so wiped) on every path out of its scope.
struct ScopedBuffer {
    ByteBuffer b;
    ScopedBuffer() {
        buffer_init(&b);
    }
    ~ScopedBuffer() {
        buffer_free(&b);
    }
    ScopedBuffer(const ScopedBuffer&) = delete;
    ScopedBuffer& operator=(const ScopedBuffer&) = delete;
};

}  // namespace velk

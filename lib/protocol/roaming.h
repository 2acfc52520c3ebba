// Byte counters of the connection and the read/write wrappers that keep
// them, the optional ring of recently sent bytes with its resend, and the key
// update of a roaming resume.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "support/atomicio.h"

namespace velk {

// Set by the client while it performs a resume: I/O is then not counted.
extern int resume_in_progress;

// Largest resend ring.
constexpr uint64_t ROAMING_MAX_OUT_BUF = 2 * 1024 * 1024;
// Socket buffer size assumed when the query fails.
constexpr int ROAMING_DEFAULT_BUF_SIZE = 65536;

// Supplied by each program that links the counters: waits for a roaming
// reconnect; 0 when the connection was resumed.
int wait_for_roaming_reconnect();

ssize_t roaming_read(int fd, void* buf, size_t count, int* cont);
ssize_t roaming_write(int fd, const void* buf, size_t count, int* cont);
// atomicio, counting what the read (read) or write (vwrite) function moved.
size_t roaming_atomicio(AtomicioFn f, int fd, void* buf, size_t count);

uint64_t get_recv_bytes();
uint64_t get_sent_bytes();
void add_recv_bytes(uint64_t num);
void roam_set_bytes(uint64_t sent, uint64_t recvd);

// Creates the resend ring once; 0 or more than ROAMING_MAX_OUT_BUF is fatal.
void set_out_buffer_size(uint64_t size);
int get_snd_buf_size();
int get_recv_buf_size();
// Records sent bytes in the ring (no-op without a ring).
void roaming_ring_append(const void* buf, size_t count);
// Writes again the bytes sent after offset; fatal when the ring does not
// hold all of them.
void resend_bytes(int fd, const uint64_t* offset);
// The next roaming key: the first 8 bytes of SHA-1(key, cookie, challenge).
void calculate_new_key(uint64_t* key, uint64_t cookie, uint64_t challenge);

// Ring positions, for inspection: out_last is where the next byte goes,
// out_start the oldest byte once the ring has wrapped; used is how many
// bytes it holds.
struct RoamingRingInfo {
    uint64_t size;
    uint64_t start;
    uint64_t last;
    uint64_t used;
};
RoamingRingInfo roaming_ring_info();

}  // namespace velk

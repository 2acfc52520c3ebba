/*
 * Scans the encrypted blocks for repeats and tests whether the positions of a repeated block make
 * the attack's CRC cancel to zero. detect_attack compares short inputs pairwise and finds repeats
 * in longer ones through a hash table of block indexes. The table h and its size n last for the
 * life of the process and only grow, so calls must not overlap.
 */
#include "protocol/deattack.h"

#include <cstring>

#include "protocol/crc32.h"
#include "support/bufaux.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

constexpr uint32_t SSH_BLOCKSIZE = 8;
constexpr uint32_t SSH_MAXBLOCKS = DEATTACK_MAX_LEN / SSH_BLOCKSIZE;
constexpr uint32_t HASH_MINSIZE = 8 * 512;  // 4096 entries
constexpr uint32_t HASH_FACTOR_NUM = 3;     // table >= blocks * 3 / 2
constexpr uint32_t HASH_FACTOR_DEN = 2;
// The highest block index is 32768 (262152 / 8 - 1), so 0xffff cannot be a stored one.
constexpr uint16_t HASH_UNUSED = 0xffff;
// Inputs of at most this many bytes are compared pairwise.
constexpr uint32_t HASH_MINBLOCKS = 7 * SSH_BLOCKSIZE;
// More repeated blocks than this in one packet is a denial-of-service attempt.
constexpr uint32_t MAX_IDENTICAL = 32;

uint16_t* h = nullptr;
uint32_t n = HASH_MINSIZE;

bool same_block(const uint8_t* a, const uint8_t* b) {
    return memcmp(a, b, SSH_BLOCKSIZE) == 0;
}

// Makes the table hold at least 1.5 entries per block, growing by fours.
void size_table(uint32_t len) {
    // The size stays 4096 times a power of four, so n - 1 works as a mask; the longest input asks
    // for 49153 entries and gets 65536.
    uint32_t want = n;
    while (want < (len / SSH_BLOCKSIZE) * HASH_FACTOR_NUM / HASH_FACTOR_DEN) want <<= 2;
    if (h == nullptr) {
        debug("Installing crc compensation attack detector.");
        h = static_cast<uint16_t*>(xcalloc(want, sizeof(uint16_t)));
    } else if (want > n) {
        h = static_cast<uint16_t*>(xrealloc(h, want, sizeof(uint16_t)));
    }
    n = want;
}

int check_pairwise(const uint8_t* buf, uint32_t len) {
    for (const uint8_t* c = buf; c < buf + len; c += SSH_BLOCKSIZE) {
        for (const uint8_t* d = buf; d < c; d += SSH_BLOCKSIZE) {
            if (!same_block(c, d)) continue;
            if (deattack_check_crc(c, buf, len)) return DEATTACK_DETECTED;
            break;
        }
    }
    return DEATTACK_OK;
}

}  // namespace

void deattack_crc_update(uint32_t* crc, uint32_t value) {
    uint8_t b[4];
    put_u32(b, value ^ *crc);
    *crc = velk_crc32(b, 4);
}

// S should be a block of buf: with no match the crc stays 0 throughout, and 0 counts as the
// pattern.
int deattack_check_crc(const uint8_t* S, const uint8_t* buf, uint32_t len) {
    uint32_t crc = 0;
    for (const uint8_t* c = buf; c < buf + len; c += SSH_BLOCKSIZE) {
        if (same_block(c, S)) {
            deattack_crc_update(&crc, 1);
            deattack_crc_update(&crc, 0);
        } else {
            deattack_crc_update(&crc, 0);
            deattack_crc_update(&crc, 0);
        }
    }
    return crc == 0;
}

int detect_attack(const uint8_t* buf, uint32_t len) {
    if (len > SSH_MAXBLOCKS * SSH_BLOCKSIZE || len % SSH_BLOCKSIZE != 0)
        fatal("detect_attack: bad length %d", static_cast<int>(len));
    size_table(len);
    if (len <= HASH_MINBLOCKS) return check_pairwise(buf, len);

    for (uint32_t i = 0; i < n; i++) h[i] = HASH_UNUSED;
    uint32_t same = 0;
    uint32_t j = 0;
    for (const uint8_t* c = buf; c < buf + len; c += SSH_BLOCKSIZE, j++) {
        uint32_t i = get_u32(c) & (n - 1);
        // Probing always ends, because the table has more entries than buf has blocks.
        for (; h[i] != HASH_UNUSED; i = (i + 1) & (n - 1)) {
            if (!same_block(buf + static_cast<uint32_t>(h[i]) * SSH_BLOCKSIZE, c)) continue;
            // A repeat costs a scan of the whole input, so the 33rd ends the call before a 33rd
            // scan.
            if (++same > MAX_IDENTICAL) return DEATTACK_DOS_DETECTED;
            if (deattack_check_crc(c, buf, len)) return DEATTACK_DETECTED;
            break;
        }
        h[i] = static_cast<uint16_t>(j);
    }
    return DEATTACK_OK;
}

uint32_t deattack_table_size() {
    return h == nullptr ? 0 : n;
}

}  // namespace velk

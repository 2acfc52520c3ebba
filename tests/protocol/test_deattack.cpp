#include "protocol/deattack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "protocol/crc32.h"

namespace velk {
namespace {

using Bytes = std::vector<uint8_t>;

// Distinct blocks: block i holds i in every byte pair, with a varying first
// word so the hash spreads them.
Bytes distinct_blocks(uint32_t nblocks) {
    Bytes b(nblocks * 8);
    for (uint32_t i = 0; i < nblocks; i++) {
        uint32_t v = i * 2654435761u + 1;
        for (int k = 0; k < 4; k++) b[i * 8 + k] = static_cast<uint8_t>(v >> (8 * k));
        b[i * 8 + 4] = static_cast<uint8_t>(i);
        b[i * 8 + 5] = static_cast<uint8_t>(i >> 8);
        b[i * 8 + 6] = static_cast<uint8_t>(i >> 16);
        b[i * 8 + 7] = 0x5a;
    }
    return b;
}

void copy_block(Bytes& b, uint32_t to, uint32_t from) {
    memcpy(&b[to * 8], &b[from * 8], 8);
}

// Places copies of block 0 so that the detector's CRC over the equal-block
// pattern comes out 0. That CRC is linear in the pattern, so it is the xor of
// one syndrome per copy: find copies (positions 1..63) whose syndromes xor to
// block 0's own, by elimination over GF(2). Empty when none exist.
Bytes attack_pattern(uint32_t nblocks) {
    auto syndrome = [&](uint32_t p) {
        uint32_t crc = 0;
        for (uint32_t i = 0; i < nblocks; i++) {
            deattack_crc_update(&crc, i == p ? 1 : 0);
            deattack_crc_update(&crc, 0);
        }
        return crc;
    };
    uint32_t basis[32] = {};
    uint64_t masks[32] = {};
    for (uint32_t p = 1; p < nblocks && p < 64; p++) {
        uint32_t v = syndrome(p);
        uint64_t m = 1ULL << p;
        for (int bit = 31; bit >= 0 && v != 0; bit--) {
            if (!(v >> bit & 1)) continue;
            if (basis[bit] == 0) {
                basis[bit] = v;
                masks[bit] = m;
                v = 0;
                break;
            }
            v ^= basis[bit];
            m ^= masks[bit];
        }
    }
    uint32_t v = syndrome(0);
    uint64_t m = 0;
    for (int bit = 31; bit >= 0 && v != 0; bit--) {
        if (!(v >> bit & 1)) continue;
        if (basis[bit] == 0) return {};
        v ^= basis[bit];
        m ^= masks[bit];
    }
    Bytes b = distinct_blocks(nblocks);
    for (uint32_t p = 1; p < 64; p++)
        if (m >> p & 1) copy_block(b, p, 0);
    return b;
}

TEST(Deattack, CrcUpdateIsCrcOfTheWord) {
    uint32_t crc = 0x12345678;
    deattack_crc_update(&crc, 0x9abcdef0);
    uint8_t w[4] = {0x88, 0x88, 0x88, 0x88};  // 0x12345678 ^ 0x9abcdef0
    EXPECT_EQ(crc, velk_crc32(w, 4));
}

TEST(Deattack, Results) {
    Bytes small = distinct_blocks(7);
    Bytes small_dup = small;
    copy_block(small_dup, 5, 2);
    Bytes large = distinct_blocks(300);
    Bytes large_dup = large;
    copy_block(large_dup, 200, 3);
    Bytes dos = distinct_blocks(300);
    for (uint32_t i = 1; i <= 33; i++) copy_block(dos, i * 7, 0);  // 34 copies
    Bytes almost_dos = distinct_blocks(300);
    for (uint32_t i = 1; i <= 32; i++) copy_block(almost_dos, i * 7, 0);  // 33 copies
    Bytes attack = attack_pattern(300);
    ASSERT_FALSE(attack.empty());

    struct {
        const char* name;
        const Bytes* in;
        int want;
    } const cases[] = {
        {"56 bytes, no repeat", &small, DEATTACK_OK},
        {"56 bytes, one harmless repeat", &small_dup, DEATTACK_OK},
        {"300 blocks, no repeat", &large, DEATTACK_OK},
        {"300 blocks, one harmless repeat", &large_dup, DEATTACK_OK},
        {"33 copies of a block", &almost_dos, DEATTACK_OK},
        {"34 copies of a block", &dos, DEATTACK_DOS_DETECTED},
        {"attack pattern", &attack, DEATTACK_DETECTED},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detect_attack(c.in->data(), static_cast<uint32_t>(c.in->size())), c.want) << c.name;
}

TEST(Deattack, LengthEdgesAndTableGrowth) {
    Bytes tiny = distinct_blocks(2);
    EXPECT_EQ(detect_attack(tiny.data(), 16), DEATTACK_OK);
    EXPECT_EQ(deattack_table_size(), 4096u);
    // The longest padded packet (length field 262144) is taken whole.
    Bytes big = distinct_blocks(DEATTACK_MAX_LEN / 8);
    EXPECT_EQ(detect_attack(big.data(), DEATTACK_MAX_LEN), DEATTACK_OK);
    EXPECT_EQ(deattack_table_size(), 65536u);
    Bytes more = distinct_blocks(DEATTACK_MAX_LEN / 8 + 1);
    EXPECT_EXIT(detect_attack(more.data(), DEATTACK_MAX_LEN + 8), ::testing::ExitedWithCode(255),
                "detect_attack: bad length 262160");
    EXPECT_EXIT(detect_attack(big.data(), 20), ::testing::ExitedWithCode(255),
                "detect_attack: bad length 20");
}

}  // namespace
}  // namespace velk

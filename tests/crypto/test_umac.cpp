#include "crypto/umac.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace velk {
namespace {

const uint8_t kKey[16] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'};
const uint8_t kNonce[8] = {'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'};

std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02X", p[i]);
        s += b;
    }
    return s;
}

std::vector<uint8_t> repeat(const std::string& unit, size_t times) {
    std::vector<uint8_t> m;
    m.reserve(unit.size() * times);
    for (size_t i = 0; i < times; i++) m.insert(m.end(), unit.begin(), unit.end());
    return m;
}

// Feeds msg in pieces of the given size (0: one call).
template <typename Ctx, typename Upd>
void feed(Ctx* ctx, Upd upd, const std::vector<uint8_t>& msg, size_t piece) {
    if (piece == 0) piece = msg.size() + 1;
    for (size_t off = 0; off < msg.size(); off += piece)
        upd(ctx, msg.data() + off, std::min(piece, msg.size() - off));
}

std::string umac64(const std::vector<uint8_t>& msg, size_t piece, const uint8_t* nonce = kNonce) {
    UmacContext* ctx = umac_new(kKey);
    feed(ctx, umac_update, msg, piece);
    uint8_t tag[8];
    umac_final(ctx, tag, nonce);
    umac_delete(ctx);
    return hex(tag, sizeof(tag));
}

std::string umac128(const std::vector<uint8_t>& msg, size_t piece, const uint8_t* nonce = kNonce) {
    Umac128Context* ctx = umac128_new(kKey);
    feed(ctx, umac128_update, msg, piece);
    uint8_t tag[16];
    umac128_final(ctx, tag, nonce);
    umac128_delete(ctx);
    return hex(tag, sizeof(tag));
}

struct RfcVector {
    const char* unit;
    size_t times;
    const char* tag64;
    const char* tag128;
};

// RFC 4418, appendix: key "abcdefghijklmnop", nonce "bcdefghi". For "abc" and
// "a" x 2^25 the RFC prints UMAC-128 tags whose last four bytes differ from
// what its own algorithm gives; these two are the algorithm's values, on which
// independent implementations agree.
const RfcVector kRfc[] = {
    {"", 0, "6E155FAD26900BE1", "32FEDB100C79AD58F07FF7643CC60465"},
    {"a", 3, "44B5CB542F220104", "185E4FE905CBA7BD85E4C2DC3D117D8D"},
    {"a", 1 << 10, "26BF2F5D60118BD9", "7A54ABE04AF82D60FB298C3CBD195BCB"},
    {"a", 1 << 15, "27F8EF643B0D118D", "7B136BD911E4B734286EF2BE501F2C3C"},
    {"a", 1 << 20, "A4477E87E9F55853", "F8ACFA3AC31CFEEA047F7B115B03BEF5"},
    {"a", 1 << 25, "FACA46F856E9B45F", "A621C2457C0012E64F3FDAE9E7E1870C"},
    {"abc", 1, "D4D7B9F6BD4FBFCF", "883C3D4B97A61976FFCF232308CBA5A5"},
    {"abc", 500, "D4CF26DDEFD5C01A", "8824A260C53C66A36C9260A62CB83AA1"},
};

TEST(Umac, RfcVectorsInOneCall) {
    for (const auto& v : kRfc) {
        auto msg = repeat(v.unit, v.times);
        SCOPED_TRACE(std::string(v.unit) + " x " + std::to_string(v.times));
        EXPECT_EQ(umac64(msg, 0), v.tag64);
        EXPECT_EQ(umac128(msg, 0), v.tag128);
    }
}

TEST(Umac, RfcVectorsInPieces) {
    const size_t pieces[] = {1, 3, 31, 32, 33, 64, 65, 1000, 1023, 1024, 1025, 4096 + 7};
    for (const auto& v : kRfc) {
        if (v.times > (1 << 15)) continue;  // the long ones take too long byte by byte
        auto msg = repeat(v.unit, v.times);
        for (size_t piece : pieces) {
            SCOPED_TRACE(std::string(v.unit) + " x " + std::to_string(v.times) + " in " + std::to_string(piece));
            EXPECT_EQ(umac64(msg, piece), v.tag64);
            EXPECT_EQ(umac128(msg, piece), v.tag128);
        }
    }
}

TEST(Umac, ContextIsReadyForTheNextMessage) {
    // One context over a sequence of messages and nonces gives what fresh contexts give,
    // including the nonce pairs that share one block of the pseudorandom function.
    UmacContext* c64 = umac_new(kKey);
    Umac128Context* c128 = umac128_new(kKey);
    const uint64_t nonces[] = {0, 1, 5, 4, 5, 6, 6, 0, 0xfffffffe, 0xffffffff, 2};
    size_t len = 0;
    for (uint64_t n : nonces) {
        uint8_t nonce[8];
        for (int i = 0; i < 8; i++) nonce[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
        auto msg = repeat("x", len);
        len = len * 3 + 200;  // 0, 200, 800, 2600, ...: both the short and the long path
        uint8_t t64[8], t128[16];
        umac_update(c64, msg.data(), msg.size());
        umac_final(c64, t64, nonce);
        umac128_update(c128, msg.data(), msg.size());
        umac128_final(c128, t128, nonce);
        SCOPED_TRACE("nonce " + std::to_string(n));
        EXPECT_EQ(hex(t64, 8), umac64(msg, 0, nonce));
        EXPECT_EQ(hex(t128, 16), umac128(msg, 0, nonce));
    }
    umac_delete(c64);
    umac128_delete(c128);
}

TEST(Umac, TwoFinalsInARowGiveTheEmptyMessage) {
    UmacContext* ctx = umac_new(kKey);
    auto msg = repeat("abc", 500);
    umac_update(ctx, msg.data(), msg.size());
    uint8_t tag[8];
    umac_final(ctx, tag, kNonce);
    umac_final(ctx, tag, kNonce);
    EXPECT_EQ(hex(tag, 8), "6E155FAD26900BE1");
    umac_delete(ctx);
}

TEST(Umac, DeleteOfNoneIsHarmless) {
    EXPECT_EQ(umac_delete(nullptr), 1);
    EXPECT_EQ(umac128_delete(nullptr), 1);
}

}  // namespace
}  // namespace velk

// UMAC against an independent implementation (libnettle, linked only here),
// over many lengths fed in random chunk sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "crypto/umac.h"

#include <nettle/umac.h>

// nettle renames its functions with macros, one of which is also our name.
#undef umac128_update

namespace velk {
namespace {

struct Case {
    size_t len;
    uint32_t seed;
};

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Feeds msg to update() in random pieces.
template <typename F>
void feed(std::mt19937& rng, const std::vector<uint8_t>& msg, F&& update) {
    size_t off = 0;
    while (off < msg.size()) {
        size_t n = std::min<size_t>(msg.size() - off, 1 + rng() % 1500);
        update(msg.data() + off, n);
        off += n;
    }
}

TEST(UmacNettle, LengthsZeroToFiveThousandInRandomChunks) {
    std::mt19937 rng(4418);
    auto key = random_bytes(rng, 16);
    UmacContext* ours64 = umac_new(key.data());
    Umac128Context* ours128 = umac128_new(key.data());
    umac64_ctx n64;
    umac128_ctx n128;
    umac64_set_key(&n64, key.data());
    umac128_set_key(&n128, key.data());

    for (size_t len = 0; len <= 5000; len += (len < 300 ? 1 : 37)) {
        auto msg = random_bytes(rng, len);
        uint8_t nonce[8];
        for (auto& b : nonce) b = static_cast<uint8_t>(rng());

        uint8_t a64[8], b64[8], a128[16], b128[16];
        feed(rng, msg, [&](const uint8_t* p, size_t n) { umac_update(ours64, p, n); });
        umac_final(ours64, a64, nonce);
        feed(rng, msg, [&](const uint8_t* p, size_t n) { umac128_update(ours128, p, n); });
        umac128_final(ours128, a128, nonce);

        // nettle advances its nonce after each digest: set it every time.
        umac64_set_nonce(&n64, sizeof(nonce), nonce);
        if (!msg.empty()) umac64_update(&n64, msg.size(), msg.data());
        umac64_digest(&n64, sizeof(b64), b64);
        umac128_set_nonce(&n128, sizeof(nonce), nonce);
        if (!msg.empty()) nettle_umac128_update(&n128, msg.size(), msg.data());
        umac128_digest(&n128, sizeof(b128), b128);

        ASSERT_EQ(0, memcmp(a64, b64, 8)) << "umac-64 length " << len;
        ASSERT_EQ(0, memcmp(a128, b128, 16)) << "umac-128 length " << len;
    }
    umac_delete(ours64);
    umac128_delete(ours128);
}

}  // namespace
}  // namespace velk

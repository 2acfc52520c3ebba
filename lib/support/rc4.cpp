#include "support/rc4.h"

#include <cstring>
#include <utility>

namespace velk {

void rc4_init(Rc4State* st, const uint8_t* key, size_t keylen) {
    for (int i = 0; i < 256; i++) st->s[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    for (int i = 0; i < 256; i++) {
        j = static_cast<uint8_t>(j + st->s[i] + key[i % keylen]);
        std::swap(st->s[i], st->s[j]);
    }
    st->x = 0;
    st->y = 0;
}

// Works on local copies of the indexes and table: byte stores into the state
// would otherwise alias everything and keep the loop out of registers.
static void rc4_run(Rc4State* st, uint8_t* dst, const uint8_t* src, size_t len) {
    uint8_t x = st->x;
    uint8_t y = st->y;
    uint8_t s[256];
    std::memcpy(s, st->s, sizeof(s));
    for (size_t i = 0; i < len; i++) {
        x = static_cast<uint8_t>(x + 1);
        uint8_t sx = s[x];
        y = static_cast<uint8_t>(y + sx);
        uint8_t sy = s[y];
        s[x] = sy;
        s[y] = sx;
        uint8_t k = s[static_cast<uint8_t>(sx + sy)];
        if (dst != nullptr) dst[i] = src[i] ^ k;
    }
    std::memcpy(st->s, s, sizeof(s));
    explicit_bzero(s, sizeof(s));
    st->x = x;
    st->y = y;
}

void rc4_crypt(Rc4State* st, uint8_t* dst, const uint8_t* src, size_t len) {
    rc4_run(st, dst, src, len);
}

void rc4_skip(Rc4State* st, size_t len) {
    rc4_run(st, nullptr, nullptr, len);
}

}  // namespace velk

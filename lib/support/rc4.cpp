#include "support/rc4.h"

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

static inline uint8_t rc4_next(Rc4State* st) {
    st->x = static_cast<uint8_t>(st->x + 1);
    st->y = static_cast<uint8_t>(st->y + st->s[st->x]);
    std::swap(st->s[st->x], st->s[st->y]);
    return st->s[static_cast<uint8_t>(st->s[st->x] + st->s[st->y])];
}

void rc4_crypt(Rc4State* st, uint8_t* dst, const uint8_t* src, size_t len) {
    for (size_t i = 0; i < len; i++) dst[i] = src[i] ^ rc4_next(st);
}

void rc4_skip(Rc4State* st, size_t len) {
    for (size_t i = 0; i < len; i++) rc4_next(st);
}

}  // namespace velk

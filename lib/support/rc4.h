// RC4 keystream with plain, exportable state: the random generator and the
// arcfour ciphers both run on it, and cipher state must move between processes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk {

struct Rc4State {
    uint8_t x = 0;
    uint8_t y = 0;
    uint8_t s[256] = {};
};

void rc4_init(Rc4State* st, const uint8_t* key, size_t keylen);
// XORs len keystream bytes into src, writing dst (dst may equal src).
void rc4_crypt(Rc4State* st, uint8_t* dst, const uint8_t* src, size_t len);
// Advances the keystream by len bytes without output.
void rc4_skip(Rc4State* st, size_t len);

}  // namespace velk

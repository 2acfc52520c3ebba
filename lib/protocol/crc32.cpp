#include "protocol/crc32.h"

#include <array>

namespace velk {

namespace {

// crc32tab[0] is the standard byte table; rows 1..7 advance a byte's
// contribution by 1..7 more bytes, so eight bytes go through in one step.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_crc32tab() {
    Tables t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; i++)
        for (int r = 1; r < 8; r++) t[r][i] = t[0][t[r - 1][i] & 0xff] ^ (t[r - 1][i] >> 8);
    return t;
}

constexpr Tables crc32tab = make_crc32tab();

}  // namespace

uint32_t velk_crc32(const uint8_t* buf, uint32_t size) {
    uint32_t crc = 0;
    for (; size >= 8; size -= 8, buf += 8) {
        uint32_t lo = crc ^ (static_cast<uint32_t>(buf[0]) | static_cast<uint32_t>(buf[1]) << 8 |
                             static_cast<uint32_t>(buf[2]) << 16 | static_cast<uint32_t>(buf[3]) << 24);
        crc = crc32tab[7][lo & 0xff] ^ crc32tab[6][(lo >> 8) & 0xff] ^ crc32tab[5][(lo >> 16) & 0xff] ^
              crc32tab[4][lo >> 24] ^ crc32tab[3][buf[4]] ^ crc32tab[2][buf[5]] ^ crc32tab[1][buf[6]] ^
              crc32tab[0][buf[7]];
    }
    for (; size > 0; size--) crc = crc32tab[0][(crc ^ *buf++) & 0xff] ^ (crc >> 8);
    return crc;
}

}  // namespace velk

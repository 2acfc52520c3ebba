// The CRC-32 of protocol-1 packets: the IEEE 802.3 polynomial, bit-reversed,
// started at 0 and not complemented at the end.
#pragma once

#include <cstdint>

namespace velk {

uint32_t velk_crc32(const uint8_t* buf, uint32_t size);

}  // namespace velk

// The detector of the CRC-32 compensation attack on protocol-1 packets: it
// looks for repeated cipher blocks that form the attack's pattern before a
// packet is decrypted.
#pragma once

#include <cstdint>

namespace velk {

constexpr int DEATTACK_OK = 0;
constexpr int DEATTACK_DETECTED = 1;
constexpr int DEATTACK_DOS_DETECTED = 2;

// Largest input: the longest padded protocol-1 packet (a length field of
// 262144 pads to 262152 bytes), 32769 blocks whose indexes still fit 16 bits.
constexpr uint32_t DEATTACK_MAX_LEN = 262144 + 8;

// buf: len encrypted bytes, a multiple of 8 and at most DEATTACK_MAX_LEN
// (fatal otherwise). DEATTACK_OK, DEATTACK_DETECTED or DEATTACK_DOS_DETECTED.
int detect_attack(const uint8_t* buf, uint32_t len);

// crc = the CRC-32 of the four bytes of (value ^ crc), most significant first.
void deattack_crc_update(uint32_t* crc, uint32_t value);
// 1 when the blocks of buf equal to S form the attack pattern.
int deattack_check_crc(const uint8_t* S, const uint8_t* buf, uint32_t len);

// Entries of the detector's table (0 before its first use); for tests.
uint32_t deattack_table_size();

}  // namespace velk

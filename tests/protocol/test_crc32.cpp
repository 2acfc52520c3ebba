#include "protocol/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace velk {
namespace {

uint32_t crc_of(const std::string& s) {
    return velk_crc32(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
}

// zlib's CRC-32 started from all ones and complemented back is the same
// polynomial without the initial and final complements.
uint32_t reference(const std::vector<uint8_t>& d) {
    return static_cast<uint32_t>(crc32(0xffffffffUL, d.data(), static_cast<uInt>(d.size()))) ^ 0xffffffffU;
}

TEST(Crc32, KnownValues) {
    struct {
        const char* in;
        uint32_t crc;
    } const cases[] = {{"", 0}, {"abc", 0xCA6598D0U}, {"123456789", 0x2DFD2D88U}};
    for (const auto& c : cases) EXPECT_EQ(crc_of(c.in), c.crc) << c.in;
}

TEST(Crc32, AgreesWithZlibFormula) {
    uint32_t x = 7;
    for (size_t len : {1u, 3u, 8u, 255u, 4096u, 65537u}) {
        std::vector<uint8_t> d(len);
        for (auto& b : d) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
        EXPECT_EQ(velk_crc32(d.data(), static_cast<uint32_t>(d.size())), reference(d)) << len;
    }
}

}  // namespace
}  // namespace velk

// The peer-compatibility flag word and its bits. Signatures and key blobs
// follow it; the protocol's compatibility table sets it from the peer's
// software version.
#pragma once

#include <cstdint>

namespace velk {

constexpr uint32_t VELK_BUG_DSA_RAWSIG = 0x1;
constexpr uint32_t VELK_BUG_PK_FIXED_SERVICE = 0x2;
constexpr uint32_t VELK_BUG_MAC_KEY16 = 0x4;
constexpr uint32_t VELK_BUG_X11_NO_PORT = 0x8;
constexpr uint32_t VELK_BUG_RAW_SESSION_ID = 0x10;
constexpr uint32_t VELK_BUG_PKAUTH = 0x20;
constexpr uint32_t VELK_BUG_NO_DEBUG_MSG = 0x40;
constexpr uint32_t VELK_BUG_NO_BANNER = 0x80;
constexpr uint32_t VELK_BUG_NO_TTY_INPUT = 0x100;
constexpr uint32_t VELK_BUG_PKOK = 0x200;
constexpr uint32_t VELK_BUG_PLAIN_PASSWORD = 0x400;
constexpr uint32_t VELK_BUG_SCANNER = 0x800;
constexpr uint32_t VELK_BUG_NO_AES = 0x1000;
constexpr uint32_t VELK_BUG_RSA_MD5 = 0x2000;
constexpr uint32_t VELK_BUG_OLD_GEX_REQUEST = 0x4000;
constexpr uint32_t VELK_BUG_NO_REKEY = 0x8000;
constexpr uint32_t VELK_BUG_HB_FIXED_SERVICE = 0x10000;
constexpr uint32_t VELK_BUG_SHORT_OPEN_FAILURE = 0x20000;
constexpr uint32_t VELK_BUG_KEX_WITHOUT_K = 0x40000;
constexpr uint32_t VELK_BUG_NEEDS_SESSION = 0x100000;
constexpr uint32_t VELK_BUG_EXT_AFTER_EOF = 0x200000;
constexpr uint32_t VELK_BUG_PROBE = 0x400000;
constexpr uint32_t VELK_BUG_KEEP_GUESSED_KEX = 0x800000;
constexpr uint32_t VELK_BUG_ZERO_ADDR_WILDCARD = 0x1000000;
constexpr uint32_t VELK_BUG_NUMERIC_RFWD_ADDR = 0x2000000;
constexpr uint32_t VELK_PEER_CURRENT = 0x4000000;
constexpr uint32_t VELK_BUG_NO_DYNAMIC_RPORT = 0x8000000;

// The connection's peer's flags.
extern uint32_t datafellows;

}  // namespace velk

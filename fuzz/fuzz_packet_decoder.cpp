// The protocol-2 packet decoder on bytes from the peer, with the transport
// messages it answers itself: under no keys, under fixed keys of each kind of
// framing (encrypt-then-MAC, MAC over plaintext with CBC, AEAD), and with
// zlib on. The first byte picks the framing, the second the size of the
// pieces the bytes arrive in.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/common/fuzz_exit.h"
#include "protocol/compat.h"
#include "protocol/kex.h"
#include "protocol/packet.h"
#include "protocol/roaming.h"
#include "support/config.h"
#include "support/log.h"
#include "support/xmalloc.h"


namespace {

using namespace velk;

struct Framing {
    const char* cipher;
    const char* mac;
    int comp;
};

const Framing kFramings[] = {
    {nullptr, nullptr, COMP_NONE},          {"aes128-ctr", "hmac-sha2-256-etm" VELK_AT, COMP_NONE},
    {"aes128-cbc", "hmac-sha1", COMP_NONE}, {"aes128-gcm" VELK_AT, nullptr, COMP_NONE},
    {"none", nullptr, COMP_ZLIB},
};
constexpr size_t kNumFramings = sizeof(kFramings) / sizeof(kFramings[0]);

// Key bytes 0x01.., IV bytes 0x11.., MAC key bytes 0x21.. (the seeds use the same).
uint8_t* counting(uint32_t n, uint8_t first) {
    auto* p = static_cast<uint8_t*>(xmalloc(n ? n : 1));
    for (uint32_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(first + i);
    return p;
}

DirectionKeys* fixed_keys(const Framing& f) {
    auto* k = static_cast<DirectionKeys*>(xcalloc(1, sizeof(DirectionKeys)));
    const CipherDescriptor* c = cipher_by_name(f.cipher);
    k->enc.name = xstrdup(f.cipher);
    k->enc.cipher = c;
    k->enc.key_len = cipher_keylen(c);
    k->enc.iv_len = cipher_ivlen(c);
    k->enc.block_size = cipher_blocksize(c);
    k->enc.key = counting(k->enc.key_len, 0x01);
    k->enc.iv = counting(k->enc.iv_len, 0x11);
    if (f.mac != nullptr) {
        mac_setup(&k->mac, f.mac);
        k->mac.name = xstrdup(f.mac);
        k->mac.key = counting(k->mac.key_len, 0x21);
    } else {
        // Key derivation makes a MAC key even when no MAC is used.
        k->mac.key = counting(32, 0x21);
        k->mac_key_size = 32;
    }
    k->comp.type = f.comp;
    k->comp.name = xstrdup(f.comp == COMP_ZLIB ? "zlib" : "none");
    return k;
}

int null_fd = -1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool initialised = false;
    if (!initialised) {
        // VELK_FUZZ_DEBUG shows what the decoder makes of an input.
        log_init("fuzz_packet_decoder", getenv("VELK_FUZZ_DEBUG") ? SYSLOG_LEVEL_DEBUG3 : SYSLOG_LEVEL_QUIET,
                 SYSLOG_FACILITY_USER, 1);
        initialised = true;
    }
    if (size < 2) return 0;
    const Framing& framing = kFramings[data[0] % kNumFramings];
    const size_t piece = 1 + data[1];
    data += 2;
    size -= 2;

    VELK_FUZZ_GUARD();
    // A fresh connection each run: the end of the last one may have been an
    // exit in the middle of decoding.
    if (active_state != nullptr) packet_close();
    for (auto& k : current_keys) k = nullptr;
    null_fd = open("/dev/null", O_RDWR);
    compat20 = 1;
    packet_set_connection(null_fd, null_fd);
    if (framing.cipher != nullptr) {
        current_keys[MODE_IN] = fixed_keys(framing);
        set_newkeys(MODE_IN);
    }
    for (size_t off = 0; off < size; off += piece) {
        size_t n = size - off < piece ? size - off : piece;
        packet_process_incoming(reinterpret_cast<const char*>(data + off), static_cast<uint32_t>(n));
        uint32_t seqnr = 0;
        while (packet_read_poll_seqnr(&seqnr) != SSH_MSG_NONE) {
            uint32_t len = 0;
            packet_get_raw(&len);
            if (len >= 4) packet_get_int();
        }
    }
    return 0;
}

// The protocol-1 packet decoder on bytes from the peer, with the transport
// messages it answers itself: in clear, under a fixed 3DES key (where the
// attack detector runs before each decryption), and with zlib on. The first
// byte picks the framing, the second the size of the pieces the bytes
// arrive in.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "crypto/cipher.h"
#include "fuzz/common/fuzz_exit.h"
#include "protocol/compat.h"
#include "protocol/packet.h"
#include "support/log.h"

namespace {

using namespace velk;

struct Framing {
    int cipher;  // -1: none
    bool zlib;
};

const Framing kFramings[] = {{-1, false}, {SSH_CIPHER_3DES, false}, {-1, true}};
constexpr size_t kNumFramings = sizeof(kFramings) / sizeof(kFramings[0]);

int null_fd = -1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool initialised = false;
    if (!initialised) {
        log_init("fuzz_packet_read_poll1",
                 getenv("VELK_FUZZ_DEBUG") ? SYSLOG_LEVEL_DEBUG3 : SYSLOG_LEVEL_QUIET, SYSLOG_FACILITY_USER,
                 1);
        initialised = true;
    }
    if (size < 2) return 0;
    const Framing& framing = kFramings[data[0] % kNumFramings];
    const size_t piece = 1 + data[1];
    data += 2;
    size -= 2;

    VELK_FUZZ_GUARD();
    if (active_state != nullptr) packet_close();
    null_fd = open("/dev/null", O_RDWR);
    compat20 = 0;
    packet_set_connection(null_fd, null_fd);
    if (framing.cipher >= 0) {
        // Key bytes 0x01.. (the seeds use the same).
        uint8_t key[32];
        for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(1 + i);
        packet_set_encryption_key(key, sizeof(key), framing.cipher);
    }
    if (framing.zlib) packet_start_compression(6);
    for (size_t off = 0; off < size; off += piece) {
        size_t n = size - off < piece ? size - off : piece;
        packet_process_incoming(reinterpret_cast<const char*>(data + off), static_cast<uint32_t>(n));
        while (packet_read_poll_seqnr(nullptr) != SSH_MSG_NONE) {
            uint32_t len = 0;
            packet_get_raw(&len);
            if (len >= 4) packet_get_int();
        }
    }
    return 0;
}

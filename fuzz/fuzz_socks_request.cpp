// SOCKS requests of a dynamic forward from outside bytes: the first byte
// chooses how the rest arrives (all at once or in pieces of 1 to 16 bytes),
// and the decoders run after every piece as the pre-select handler would,
// until they decode, refuse or wait for more. No packet is sent here.
#include <cstdint>
#include <cstring>

#include "fuzz/common/fuzz_exit.h"
#include "protocol/channels.h"
#include "protocol/roaming.h"
#include "support/buffer.h"
#include "support/log.h"
#include "support/xmalloc.h"


using namespace velk;

namespace {

ChannelRecord* dyn = nullptr;

// 1 decoded, 0 more data, -1 refused.
int decode(ChannelRecord* c) {
    if (buffer_len(&c->input) < 3) return 0;
    switch (static_cast<const unsigned char*>(buffer_ptr(&c->input))[0]) {
        case 4:
            return dynamic_decode_socks4(c, nullptr, nullptr);
        case 5:
            return dynamic_decode_socks5(c, nullptr, nullptr);
        default:
            return -1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_init("fuzz_socks_request", SYSLOG_LEVEL_QUIET, SYSLOG_FACILITY_AUTH, 1);
    dyn = channel_new("dynamic-tcpip", VELK_CHANNEL_DYNAMIC, -1, -1, -1, CHAN_TCP_WINDOW_DEFAULT,
                      CHAN_TCP_PACKET_DEFAULT, 0, "dynamic-tcpip", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    buffer_clear(&dyn->input);
    buffer_clear(&dyn->output);
    dyn->flags = 0;
    dyn->host_port = 0;
    if (dyn->path != nullptr) xfree(dyn->path);
    dyn->path = nullptr;
    if (size == 0) return 0;
    size_t piece = data[0] & 0x0f;  // 0: everything at once
    const uint8_t* p = data + 1;
    size_t left = size - 1;

    VELK_FUZZ_GUARD();
    while (left > 0) {
        size_t n = piece == 0 ? left : (piece < left ? piece : left);
        buffer_append(&dyn->input, p, static_cast<uint32_t>(n));
        p += n;
        left -= n;
        // A SOCKS 5 method selection answered leaves the request to the
        // next pass; passes go on while they consume input.
        int r;
        for (;;) {
            uint32_t before = buffer_len(&dyn->input);
            r = decode(dyn);
            if (r != 0 || buffer_len(&dyn->input) == before) break;
        }
        if (r != 0) break;
    }
    return 0;
}

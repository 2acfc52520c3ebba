// The daemon's side of a connection up to its first NEWKEYS, on bytes from
// the peer: the identification line, KEXINIT and its negotiation (a guessed
// first method packet included) and each method's messages (DH e, ECDH
// points, group-exchange requests). Input: the first byte picks the daemon's
// compression setting; then the client's identification line as sent (up to
// its line end); then messages, each a two-byte big-endian length and the
// payload, framed as unencrypted packets. Host keys of every plain type are
// made once.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/key.h"
#include "fuzz/common/fuzz_exit.h"
#include "fuzz/common/fuzz_frames.h"
#include "protocol/compat.h"
#include "protocol/dispatch.h"
#include "protocol/kex.h"
#include "protocol/packet.h"
#include "server/base/hostkeys.h"
#include "server/base/identification.h"
#include "server/base/kex_server.h"
#include "server/base/servconf.h"
#include "support/buffer.h"
#include "support/log.h"
#include "support/xmalloc.h"

using namespace velk;

namespace {

// A refused identification closes both sides.
constexpr int kConnIn = 900;
constexpr int kConnOut = 901;

ByteBuffer stream;

const int kCompression[] = {COMP_NONE, COMP_DELAYED, COMP_ZLIB};

void add_host_key(int type, uint32_t bits) {
    KeyRecord* k = key_generate(type, bits);
    if (k == nullptr) abort();
    int n = sensitive_data.num_host_keys;
    sensitive_data.host_keys =
        static_cast<KeyRecord**>(xrealloc(sensitive_data.host_keys, static_cast<size_t>(n) + 2, sizeof(KeyRecord*)));
    sensitive_data.host_certs =
        static_cast<KeyRecord**>(xrealloc(sensitive_data.host_certs, static_cast<size_t>(n) + 2, sizeof(KeyRecord*)));
    sensitive_data.host_keys[n] = k;
    sensitive_data.host_certs[n] = nullptr;
    sensitive_data.host_keys[n + 1] = nullptr;
    sensitive_data.host_certs[n + 1] = nullptr;
    sensitive_data.num_host_keys = n + 1;
    sensitive_data.has_v2_key = 1;
}

// The identification line goes as it stands; the messages are framed.
void build_stream(const uint8_t* data, size_t size) {
    buffer_clear(&stream);
    const void* nl = memchr(data, '\n', size);
    size_t ident = nl != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - data) + 1 : size;
    buffer_append(&stream, data, static_cast<uint32_t>(ident));
    data += ident;
    size -= ident;
    FuzzMessage msg;
    while (fuzz_next_message(&data, &size, &msg)) fuzz_frame_plain(&stream, msg);
}

void forget_connection() {
    if (active_state != nullptr) packet_close();
    if (xxx_kex != nullptr) {
        kex_free(xxx_kex);
        xxx_kex = nullptr;
    }
    for (auto& k : current_keys) k = nullptr;
    if (client_version_string != nullptr) xfree(client_version_string);
    if (server_version_string != nullptr) xfree(server_version_string);
    client_version_string = server_version_string = nullptr;
    datafellows = 0;
    compat20 = compat13 = 0;
    dispatch_init(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // VELK_FUZZ_DEBUG shows what the daemon makes of an input.
    log_init("fuzz_kex_server", getenv("VELK_FUZZ_DEBUG") ? SYSLOG_LEVEL_DEBUG3 : SYSLOG_LEVEL_QUIET,
             SYSLOG_FACILITY_AUTH, 1);
    initialize_server_options(&options);
    fill_default_server_options(&options);
    options.protocol = VELK_PROTO_2;
    use_privsep = 0;
    add_host_key(KEY_ECDSA, 256);
    add_host_key(KEY_ECDSA, 384);
    add_host_key(KEY_ECDSA, 521);
    add_host_key(KEY_RSA, 1024);
    add_host_key(KEY_DSA, 1024);
    buffer_init(&stream);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    forget_connection();
    fuzz_check_descriptors();
    if (size < 1 || size > 65536) return 0;
    options.compression = kCompression[data[0] % 3];
    build_stream(data + 1, size - 1);
    fuzz_stream_connection(&stream, kConnIn, kConnOut);

    VELK_FUZZ_GUARD();
    packet_set_connection(kConnIn, kConnOut);
    packet_set_server();
    exchange_version_banners(kConnIn, kConnOut);
    packet_set_nonblocking();
    if (!compat20) return 0;
    run_velk2_kex();
    return 0;
}

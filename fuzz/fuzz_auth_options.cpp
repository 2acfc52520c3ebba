// The restrictions a login takes on: the options field of an authorized-keys
// or principals line (from=, permitopen=, environment=, command=, tunnel=,
// principals= and the no-* flags), then the critical options and extensions
// of a user certificate as the daemon applies them on top. Input: the first
// byte picks the certificate format (bit 0: legacy, both lists in one) and
// whether user environments are permitted (bit 1) and local forwarding
// allowed (bit 2); then the options text up to a line end; then the critical
// list as a two-byte big-endian length and its bytes; the rest is the
// extensions list. The connection is a loopback socket, so address checks
// see 127.0.0.1.
#include <pwd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/key.h"
#include "fuzz/common/fuzz_exit.h"
#include "fuzz/common/fuzz_frames.h"
#include "protocol/channels.h"
#include "protocol/packet.h"
#include "server/auth/auth.h"
#include "server/auth/auth_options.h"
#include "server/base/servconf.h"
#include "support/buffer.h"
#include "support/log.h"

using namespace velk;

namespace {

KeyRecord* certs[2];  // current format, legacy format
std::string opts;
struct passwd pw;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_init("fuzz_auth_options", getenv("VELK_FUZZ_DEBUG") ? SYSLOG_LEVEL_DEBUG3 : SYSLOG_LEVEL_QUIET,
             SYSLOG_FACILITY_AUTH, 1);
    initialize_server_options(&options);
    fill_default_server_options(&options);
    options.use_dns = 0;
    use_privsep = 0;
    int fd = -1, client = -1;
    fuzz_loopback_pair(&fd, &client);
    packet_set_connection(fd, fd);
    certs[0] = key_new(KEY_ECDSA_CERT);
    certs[1] = key_new(KEY_RSA_CERT_V00);
    pw.pw_name = const_cast<char*>("alice");
    pw.pw_dir = const_cast<char*>("/nonexistent");
    pw.pw_shell = const_cast<char*>("/bin/sh");
    pw.pw_uid = 4242;
    pw.pw_gid = 4242;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auth_clear_options();
    auth_debug_reset();
    if (size < 1 || size > 65536) return 0;
    KeyRecord* k = certs[data[0] & 1];
    options.permit_user_environment = (data[0] & 2) != 0;
    options.allow_tcp_forwarding = (data[0] & 4) != 0 ? FORWARD_ALLOW : FORWARD_DENY;
    data++;
    size--;
    const void* nl = memchr(data, '\n', size);
    size_t n = nl != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - data) : size;
    opts.assign(reinterpret_cast<const char*>(data), n);
    n = nl != nullptr ? n + 1 : n;
    data += n;
    size -= n;
    size_t crit_len = 0;
    if (size >= 2) {
        crit_len = (static_cast<size_t>(data[0]) << 8) | data[1];
        data += 2;
        size -= 2;
        if (crit_len > size) crit_len = size;
    }
    buffer_clear(&k->cert->critical);
    buffer_clear(&k->cert->extensions);
    buffer_append(&k->cert->critical, data, static_cast<uint32_t>(crit_len));
    buffer_append(&k->cert->extensions, data + crit_len, static_cast<uint32_t>(size - crit_len));

    // Nothing here may end the daemon's child: a fatal error is a fault.
    if (auth_parse_options(&pw, opts.c_str(), "fuzz", 1) != 1) return 0;
    auth_cert_options(k, &pw);
    return 0;
}

// The protocol-1 session key as the daemon takes it from a client: the
// encrypted integer decrypted with the server and host keys (the larger
// modulus first), then the session key made from the result or, on any
// failure, the fake key; and the derivation once more on the integer as
// given, as though both decryptions had passed. Input: the integer's bytes,
// big-endian; the first 16 bytes of the input also serve as the session id.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <openssl/bn.h>

#include "crypto/key.h"
#include "fuzz/common/fuzz_exit.h"
#include "server/base/hostkeys.h"
#include "server/base/kex1_server.h"
#include "support/log.h"

using namespace velk;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_init("fuzz_velk1_session_key", getenv("VELK_FUZZ_DEBUG") ? SYSLOG_LEVEL_DEBUG3 : SYSLOG_LEVEL_QUIET,
             SYSLOG_FACILITY_AUTH, 1);
    sensitive_data.ephemeral_key = key_generate(KEY_RSA1, 768);
    sensitive_data.v1_host_key = key_generate(KEY_RSA1, 1024);
    if (sensitive_data.ephemeral_key == nullptr || sensitive_data.v1_host_key == nullptr) abort();
    for (size_t i = 0; i < sizeof(sensitive_data.v1_secret); i++)
        sensitive_data.v1_secret[i] = static_cast<uint8_t>(i);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024) return 0;
    BIGNUM* given = BN_bin2bn(data, static_cast<int>(size), nullptr);
    BIGNUM* v = BN_dup(given);
    if (given == nullptr || v == nullptr) abort();
    uint8_t sid[16] = {};
    memcpy(sid, data, size < sizeof(sid) ? size : sizeof(sid));
    uint8_t key[32], sid_out[16];
    // Nothing here may end the daemon (the monitor decrypts for its child).
    int failures = velk1_session_key(v);
    velk1_derive_session_key(v, failures, sid, key, sid_out);
    velk1_derive_session_key(given, 0, sid, key, sid_out);
    BN_clear_free(v);
    BN_clear_free(given);
    return 0;
}

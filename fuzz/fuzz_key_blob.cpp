// Key blobs and certificates from outside data: decode, re-encode, check the
// certificate's authority and verify a signature over the input.
#include <cstdint>
#include <cstring>

#include "crypto/fingerprint.h"
#include "crypto/key.h"
#include "crypto/providers.h"
#include "fuzz/common/fuzz_exit.h"
#include "support/log.h"
#include "support/xmalloc.h"

using namespace velk;

// Decodes the input as a key and runs the encoding, fingerprint, certificate and signature code on
// the result. Each run arms the guard before decoding, so a fatal error in any later step ends
// that run and not the process.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_init("fuzz_key_blob", SYSLOG_LEVEL_QUIET, SYSLOG_FACILITY_AUTH, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VELK_FUZZ_GUARD();
    KeyRecord* k = key_from_blob(data, static_cast<uint32_t>(size));
    if (k == nullptr) return 0;
    if (k->type != KEY_UNSPEC) {
        unsigned char* blob = nullptr;
        uint32_t len = 0;
        // A nonzero result counts as success, and only then is there a blob to free.
        if (key_to_blob(k, &blob, &len) != 0) xfree(blob);
        char* fp = key_fingerprint(k, FP_SHA256, FP_HEX);
        if (fp != nullptr) xfree(fp);
        if (key_is_cert(k)) {
            const char* reason = nullptr;
            key_cert_check_authority(k, 1, 0, "host.example", &reason);
            key_cert_check_authority(k, 0, 1, "user", &reason);
        }
        // The input serves as both signature and signed data, and either verdict is accepted.
        key_verify(k, data, static_cast<uint32_t>(size), data, static_cast<uint32_t>(size));
    }
    key_free(k);
    return 0;
}

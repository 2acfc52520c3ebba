// Key revocation lists from outside data: read, check keys against what was
// read, and write it back.
#include <cstdint>

#include "crypto/key.h"
#include "crypto/krl.h"
#include "fuzz/common/fuzz_exit.h"
#include "support/buffer.h"
#include "support/log.h"

using namespace velk;

namespace {

// Parses the input as a revocation list, looks keys up in it and serialises it again. The probe
// key is a function static that the initialiser creates, so runs share one key and none pays for
// generating it.
KeyRecord* probe_key() {
    static KeyRecord* k = key_generate(KEY_ECDSA, 256);
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_init("fuzz_krl_blob", SYSLOG_LEVEL_QUIET, SYSLOG_FACILITY_AUTH, 1);
    probe_key();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VELK_FUZZ_GUARD();
    ScopedBuffer in;
    buffer_append(&in.b, data, static_cast<uint32_t>(size));
    RevocationList* krl = nullptr;
    if (velk_krl_from_blob(&in.b, &krl, nullptr, 0) != 0 || krl == nullptr) return 0;
    velk_krl_check_key(krl, probe_key());
    // The list's own CA keys are looked up too, so the check also meets keys the input chose.
    for (const auto& rc : krl->ca_entries) velk_krl_check_key(krl, rc->ca.get());
    ScopedBuffer out;
    velk_krl_to_blob(krl, &out.b, nullptr, 0);
    velk_krl_free(krl);
    return 0;
}

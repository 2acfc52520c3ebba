#include "client/pkcs11_stub.h"

#include "support/log.h"

namespace velk {

// stub: replaced when PKCS#11 provider access lands.
int pkcs11_init(int) {
    return 0;
}

// stub: replaced when PKCS#11 provider access lands; no token keys yet.
int pkcs11_add_provider(char* provider_id, char*, KeyRecord*** keysp) {
    *keysp = nullptr;
    error("%s: PKCS#11 support is not available in this build yet (%s)", "pkcs11_add_provider", provider_id);
    return 0;
}

// stub: replaced when PKCS#11 provider access lands.
void pkcs11_terminate() {}

}  // namespace velk

#include "agent/pkcs11_client.h"

#include "support/log.h"

namespace velk {

// stub: replaced when the helper client lands.
int pkcs11_init(int) {
    return 0;
}

// stub: replaced when the helper client lands.
int pkcs11_add_provider(char* provider_id, char*, KeyRecord*** keysp) {
    *keysp = nullptr;
    error("%s: PKCS#11 support is not available in this build yet (%s)", "pkcs11_add_provider", provider_id);
    return -1;
}

// stub: replaced when the helper client lands.
int pkcs11_del_provider(char*) {
    return -1;
}

// stub: replaced when the helper client lands.
void pkcs11_terminate() {}

}  // namespace velk

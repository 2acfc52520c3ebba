// Keys on PKCS#11 tokens for the client's identities.
// stub: replaced when PKCS#11 provider access lands.
#pragma once

#include "crypto/key.h"

namespace velk {

int pkcs11_init(int interactive);
// Number of keys found; *keysp holds them (none yet).
int pkcs11_add_provider(char* provider_id, char* pin, KeyRecord*** keysp);
void pkcs11_terminate();

}  // namespace velk

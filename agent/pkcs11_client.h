// The agent's access to keys on PKCS#11 tokens: it loads no provider itself
// but asks velk-pkcs11-helper, started on a socket pair at the first token
// request, and forwards the private-key operations of those keys to it.
#pragma once

#include "crypto/key.h"

namespace velk {

int pkcs11_init(int interactive);
// The number of keys of the provider, with a new array of new keys whose
// signatures the helper makes; -1 on failure.
int pkcs11_add_provider(char* provider_id, char* pin, KeyRecord*** keysp);
// 0 when the helper unloaded the provider, else -1.
int pkcs11_del_provider(char* provider_id);
// Ends the helper (it stops at the end of its input).
void pkcs11_terminate();

}  // namespace velk

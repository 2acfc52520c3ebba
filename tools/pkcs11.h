// RSA keys on PKCS#11 tokens, reached by loading the provider library
// directly: velk (-I), velk-keygen (-D) and velk-pkcs11-helper use it. Each
// process keeps its own list of loaded providers; the keys handed out sign
// through the token.
#pragma once

#include "crypto/key.h"

namespace velk {

// Whether a PIN may be asked for on the terminal at the first signature.
int pkcs11_init(int interactive);
// Loads the provider: the number of RSA keys on its tokens (at least 1)
// with a new array of new keys, or -1 with nothing loaded. pin may be null
// (login then waits for the first signature).
int pkcs11_add_provider(char* provider_id, char* pin, KeyRecord*** keysp);
// Unloads the provider of that path: 0, or -1 when none is loaded. Its keys
// stay valid objects that can no longer sign.
int pkcs11_del_provider(char* provider_id);
// Unloads every provider.
void pkcs11_terminate();

// A blank-padded fixed-width text field as a terminated string, in place;
// the last byte of the field is always cleared.
void trim_padded_field(unsigned char* field, size_t width);

}  // namespace velk

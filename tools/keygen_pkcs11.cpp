// velk-keygen's token jobs: listing the public keys of a PKCS#11 provider
// (-D) and finding the token key that certifies (-s with -D).
#include <pwd.h>

#include <cstdio>
#include <cstdlib>

#include "crypto/authfile.h"
#include "crypto/fingerprint.h"
#include "support/log.h"
#include "support/xmalloc.h"
#include "tools/keygen.h"
#include "tools/pkcs11.h"

namespace velk {

// Loads the keys that a PKCS#11 provider offers and either prints them or picks out the one that
// matches a given public key. Both functions own the array from pkcs11_add_provider and its keys,
// so they free the unused keys one by one and then the array itself. Listing ends the process,
// while the lookup returns to its caller.
void list_token_keys(struct passwd*) {
    pkcs11_init(0);
    KeyRecord** keys = nullptr;
    int nkeys = pkcs11_add_provider(keygen.pkcs11provider, nullptr, &keys);
    if (nkeys <= 0) fatal("cannot read public key from pkcs11");
    for (int i = 0; i < nkeys; i++) {
        if (keygen.print_fingerprint) {
            char* fp = key_fingerprint(keys[i], keygen_fingerprint_digest(), keygen_fingerprint_format());
            printf("%u %s %s (PKCS11 key)\n", key_size(keys[i]), fp, key_type(keys[i]));
            xfree(fp);
            print_randomart_if_verbose(keys[i]);
        } else {
            key_write(keys[i], stdout);
            fprintf(stdout, "\n");
        }
        key_free(keys[i]);
    }
    xfree(keys);
    pkcs11_terminate();
    exit(0);
}

// Returns null when no token key matches the public key read from path. Otherwise the caller owns
// the returned key.
KeyRecord* load_pkcs11_key(const char* path) {
    KeyRecord* public_key = key_load_public(path, nullptr);
    if (public_key == nullptr) fatal("Couldn't load CA public key \"%s\"", path);
    KeyRecord** keys = nullptr;
    int nkeys = pkcs11_add_provider(keygen.pkcs11provider, keygen.identity_passphrase, &keys);
    debug3("%s: %d keys", "load_pkcs11_key", nkeys);
    if (nkeys <= 0) fatal("cannot read public key from pkcs11");
    KeyRecord* private_key = nullptr;
    for (int i = 0; i < nkeys; i++) {
        // The first match is kept out of the key_free below. A second equal key fails the null
        // test and is freed like the rest.
        if (private_key == nullptr && key_equal_public(public_key, keys[i])) {
            private_key = keys[i];
            continue;
        }
        key_free(keys[i]);
    }
    xfree(keys);
    key_free(public_key);
    return private_key;
}

}  // namespace velk

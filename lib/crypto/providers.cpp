#include "crypto/providers.h"

#include <cstring>

#include <openssl/provider.h>

#include "crypto/cipher.h"
#include "crypto/mac.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// Fetched objects live until the process ends: plain arrays, so nothing is
// released behind the library's back during exit.
constexpr int FETCH_CACHE_SIZE = 64;

template <typename T>
struct FetchCache {
    const char* names[FETCH_CACHE_SIZE];
    T* objects[FETCH_CACHE_SIZE];
    int count;
};

FetchCache<EVP_CIPHER> cipher_cache;
FetchCache<EVP_MD> digest_cache;
EVP_MAC* hmac_object = nullptr;
bool providers_loaded = false;

template <typename T, typename Fetch>
T* cached_fetch(FetchCache<T>* cache, const char* name, Fetch fetch) {
    for (int i = 0; i < cache->count; i++)
        if (strcmp(cache->names[i], name) == 0) return cache->objects[i];
    crypto_load_providers();
    T* obj = fetch(name);
    if (obj == nullptr) return nullptr;
    if (cache->count == FETCH_CACHE_SIZE) fatal("%s: too many algorithms", __func__);
    cache->names[cache->count] = xstrdup(name);
    cache->objects[cache->count] = obj;
    cache->count++;
    return obj;
}

}  // namespace

// Held for the life of the process; visible names, so that the handles are
// kept rather than optimised away and leak checkers see them held.
OSSL_PROVIDER* crypto_default_provider = nullptr;
OSSL_PROVIDER* crypto_legacy_provider = nullptr;

void crypto_load_providers() {
    if (providers_loaded) return;
    providers_loaded = true;
    crypto_default_provider = OSSL_PROVIDER_load(nullptr, "default");
    if (crypto_default_provider == nullptr) fatal("%s: cannot load the default provider", __func__);
    crypto_legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
    if (crypto_legacy_provider == nullptr)
        error("%s: cannot load the legacy provider: DES, Blowfish, CAST and RC4 unavailable", __func__);
}

const EVP_CIPHER* crypto_cipher(const char* name) {
    return cached_fetch(&cipher_cache, name,
                        [](const char* n) { return EVP_CIPHER_fetch(nullptr, n, nullptr); });
}

const EVP_MD* crypto_digest(const char* name) {
    return cached_fetch(&digest_cache, name, [](const char* n) { return EVP_MD_fetch(nullptr, n, nullptr); });
}

EVP_MAC* crypto_hmac() {
    if (hmac_object == nullptr) {
        crypto_load_providers();
        hmac_object = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    }
    return hmac_object;
}

void crypto_prefetch() {
    crypto_load_providers();
    cipher_fetch_all();
    mac_fetch_all();
}

}  // namespace velk

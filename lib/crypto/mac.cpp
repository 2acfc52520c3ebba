/*
 * Looks up a MAC by name in a fixed table, keys it and computes the MAC of each packet, with HMAC
 * done by OpenSSL and UMAC by the project's own code. mac_setup copies a row's type and sizes into
 * a MacSpec, the caller puts the key in place, and mac_init then builds the keyed context that
 * mac_compute reuses packet after packet until mac_clear drops it. Scans of the table stop at its
 * null-named last row, so that row must stay last.
 */
#include "crypto/mac.h"

#include <cstring>

#include <openssl/core_names.h>

#include "crypto/providers.h"
#include "support/bufaux.h"
#include "support/config.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

// clang-format off
constexpr MacAlgorithm macs[] = {
    {"hmac-sha1",                   SSH_EVP,     "SHA1",      0,   0,   0, 0},
    {"hmac-sha1-96",                SSH_EVP,     "SHA1",      96,  0,   0, 0},
    {"hmac-sha2-256",               SSH_EVP,     "SHA2-256",  0,   0,   0, 0},
    {"hmac-sha2-512",               SSH_EVP,     "SHA2-512",  0,   0,   0, 0},
    {"hmac-md5",                    SSH_EVP,     "MD5",       0,   0,   0, 0},
    {"hmac-md5-96",                 SSH_EVP,     "MD5",       96,  0,   0, 0},
    {"hmac-ripemd160",              SSH_EVP,     "RIPEMD160", 0,   0,   0, 0},
    {"hmac-ripemd160" VELK_AT,      SSH_EVP,     "RIPEMD160", 0,   0,   0, 0},
    {"umac-64" VELK_AT,             SSH_UMAC,    nullptr,     0, 128,  64, 0},
    {"umac-128" VELK_AT,            SSH_UMAC128, nullptr,     0, 128, 128, 0},
    {"hmac-sha1-etm" VELK_AT,       SSH_EVP,     "SHA1",      0,   0,   0, 1},
    {"hmac-sha1-96-etm" VELK_AT,    SSH_EVP,     "SHA1",      96,  0,   0, 1},
    {"hmac-sha2-256-etm" VELK_AT,   SSH_EVP,     "SHA2-256",  0,   0,   0, 1},
    {"hmac-sha2-512-etm" VELK_AT,   SSH_EVP,     "SHA2-512",  0,   0,   0, 1},
    {"hmac-md5-etm" VELK_AT,        SSH_EVP,     "MD5",       0,   0,   0, 1},
    {"hmac-md5-96-etm" VELK_AT,     SSH_EVP,     "MD5",       96,  0,   0, 1},
    {"hmac-ripemd160-etm" VELK_AT,  SSH_EVP,     "RIPEMD160", 0,   0,   0, 1},
    {"umac-64-etm" VELK_AT,         SSH_UMAC,    nullptr,     0, 128,  64, 1},
    {"umac-128-etm" VELK_AT,        SSH_UMAC128, nullptr,     0, 128, 128, 1},
    {nullptr,                       0,           nullptr,     0,   0,   0, 0},
};
// clang-format on

static void mac_fill_from_row(MacSpec* mac, const MacAlgorithm* row) {
    // HMAC rows take both lengths from the digest, so SHA2-256 gives a 32-byte key and a 32-byte
    // tag. UMAC rows carry theirs in bits: umac-64 gets 64 / 8 = 8 tag bytes and 128 / 8 = 16 key
    // bytes.
    mac->type = row->type;
    if (row->type == SSH_EVP) {
        mac->evp_md = crypto_digest(row->digest_name);
        int s = mac->evp_md != nullptr ? EVP_MD_get_size(mac->evp_md) : 0;
        // A known name whose digest cannot be fetched ends the process here; mac_setup returns -1
        // only for names that are not in the table.
        if (s <= 0) fatal("mac %s len %d", row->name, s);
        mac->mac_len = mac->key_len = static_cast<uint32_t>(s);
    } else {
        mac->mac_len = static_cast<uint32_t>(row->tag_bits) / 8;
        mac->key_len = static_cast<uint32_t>(row->key_bits) / 8;
        mac->umac_ctx = nullptr;
        mac->umac128_ctx = nullptr;
    }
    // Must follow the branches above, which set the full length. Only the tag shrinks:
    // hmac-sha1-96 sends 96 / 8 = 12 bytes but keeps its 20-byte key.
    if (row->trunc_bits != 0) mac->mac_len = static_cast<uint32_t>(row->trunc_bits) / 8;
    mac->etm = row->etm;
}

int mac_setup(MacSpec* mac, const char* name) {
    for (const MacAlgorithm* row = macs; row->name != nullptr; row++) {
        if (strcmp(name, row->name) != 0) continue;
        // A null mac turns the call into a plain name test that fetches no digest; mac_valid
        // depends on this.
        if (mac != nullptr) mac_fill_from_row(mac, row);
        debug2("mac_setup: found %s", name);
        return 0;
    }
    debug2("mac_setup: unknown %s", name);
    return -1;
}

static int hmac_init(MacSpec* mac) {
    EVP_MAC* hmac = crypto_hmac();
    if (hmac == nullptr) return -1;
    // Overwrites the pointer without freeing an earlier context, so a spec must go through
    // mac_clear before it is keyed again.
    mac->hmac_ctx = EVP_MAC_CTX_new(hmac);
    if (mac->hmac_ctx == nullptr) return -1;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                         const_cast<char*>(EVP_MD_get0_name(mac->evp_md)), 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_init(mac->hmac_ctx, mac->key, mac->key_len, params) != 1) {
        EVP_MAC_CTX_free(mac->hmac_ctx);
        // With the pointer null, a later mac_clear has nothing to free twice and mac_compute stops
        // fatally instead of using a dead context.
        mac->hmac_ctx = nullptr;
        return -1;
    }
    return 0;
}

int mac_init(MacSpec* mac) {
    if (mac->key == nullptr) fatal("mac_init: no key");
    switch (mac->type) {
        case SSH_EVP:
            // Null before mac_setup and again after mac_clear, so a cleared HMAC spec needs
            // mac_setup before it can be keyed.
            if (mac->evp_md == nullptr) return -1;
            return hmac_init(mac);
        case SSH_UMAC:
            mac->umac_ctx = umac_new(mac->key);
            return 0;
        case SSH_UMAC128:
            mac->umac128_ctx = umac128_new(mac->key);
            return 0;
        default:
            return -1;
    }
}

uint8_t* mac_compute(MacSpec* mac, uint32_t seqno, const uint8_t* data, int datalen) {
    static uint8_t m[MAC_MAX_LEN];
    uint8_t b[8];

    // Checked before anything is written to the static buffer, which an untruncated SHA2-512 tag
    // of 64 bytes fills exactly.
    if (mac->mac_len > sizeof(m))
        fatal("mac_compute: mac too long %u %lu", mac->mac_len, static_cast<unsigned long>(sizeof(m)));
    // A zero or negative length counts as no data, and the MAC then covers the sequence number
    // alone.
    size_t len = datalen > 0 ? static_cast<size_t>(datalen) : 0;
    switch (mac->type) {
        case SSH_EVP: {
            // HMAC takes the sequence number as four bytes hashed ahead of the data, whereas the
            // UMAC cases pass it as an eight-byte value to the final call.
            put_u32(b, seqno);
            size_t outl = 0;
            // Restarting keeps the key and digest: one packet's MAC leaves nothing behind.
            if (mac->hmac_ctx == nullptr || EVP_MAC_init(mac->hmac_ctx, nullptr, 0, nullptr) != 1 ||
                EVP_MAC_update(mac->hmac_ctx, b, 4) != 1 || EVP_MAC_update(mac->hmac_ctx, data, len) != 1 ||
                EVP_MAC_final(mac->hmac_ctx, m, &outl, sizeof(m)) != 1)
                fatal("mac_compute: HMAC failed");
            break;
        }
        case SSH_UMAC:
            put_u64(b, seqno);
            umac_update(mac->umac_ctx, data, len);
            umac_final(mac->umac_ctx, m, b);
            break;
        case SSH_UMAC128:
            put_u64(b, seqno);
            umac128_update(mac->umac128_ctx, data, len);
            umac128_final(mac->umac128_ctx, m, b);
            break;
        default:
            fatal("mac_compute: unknown MAC type");
    }
    // The buffer holds the digest's whole output even for truncated rows: hmac-sha1-96 leaves 20
    // bytes here, of which mac_len covers 12.
    return m;
}

// The type picks which context to free, so it must not change between mac_init and this call.
// Nulling the pointers makes a second call harmless; the key is left to its owner, and the digest
// stays in the process-wide cache.
void mac_clear(MacSpec* mac) {
    if (mac->type == SSH_UMAC) {
        if (mac->umac_ctx != nullptr) umac_delete(mac->umac_ctx);
    } else if (mac->type == SSH_UMAC128) {
        if (mac->umac128_ctx != nullptr) umac128_delete(mac->umac128_ctx);
    } else if (mac->hmac_ctx != nullptr) {
        EVP_MAC_CTX_free(mac->hmac_ctx);
    }
    mac->hmac_ctx = nullptr;
    mac->evp_md = nullptr;
    mac->umac_ctx = nullptr;
    mac->umac128_ctx = nullptr;
}

int mac_valid(const char* names) {
    if (names == nullptr || *names == '\0') return 0;
    // strsep writes terminators into the string and moves cp along, so it works on a copy, and the
    // copy pointer keeps the start for xfree.
    char* copy = xstrdup(names);
    char* cp = copy;
    for (char* p = strsep(&cp, ","); p != nullptr && *p != '\0'; p = strsep(&cp, ",")) {
        if (mac_setup(nullptr, p) < 0) {
            debug("bad mac %s [%s]", p, names);
            xfree(copy);
            return 0;
        }
        debug3("mac ok: %s [%s]", p, names);
    }
    debug3("macs ok: [%s]", names);
    xfree(copy);
    return 1;
}

void mac_fetch_all() {
    // Digest names repeat across rows, but the cache fetches each one that is available only once.
    // Results are ignored, so a missing digest shows up only when mac_setup picks its row.
    for (const MacAlgorithm* row = macs; row->name != nullptr; row++)
        if (row->digest_name != nullptr) crypto_digest(row->digest_name);
    crypto_hmac();
    crypto_cipher("AES-128-ECB");
}

}  // namespace velk

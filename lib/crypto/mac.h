// The MAC table and the MAC driver: HMAC over the library's digests and our
// own UMAC, keyed per direction, computing the MAC of one packet from its
// sequence number and bytes.
#pragma once

#include <cstdint>

#include <openssl/evp.h>

#include "crypto/umac.h"

namespace velk {

constexpr int32_t SSH_EVP = 1;
constexpr int32_t SSH_UMAC = 2;
constexpr int32_t SSH_UMAC128 = 3;

// Longest MAC output mac_compute can produce.
constexpr uint32_t MAC_MAX_LEN = 64;

struct MacAlgorithm {
    const char* name;  // null in the end row
    int32_t type;
    const char* digest_name;  // the library's digest, HMAC rows only
    int32_t trunc_bits;
    int32_t key_bits;
    int32_t tag_bits;
    int32_t etm;
};

// The MAC of one direction. Embedded in its owner and zero-initialised there;
// mac_clear releases the keyed context.
struct MacSpec {
    char* name;
    int32_t enabled;
    uint32_t mac_len;
    uint8_t* key;  // owned by key exchange
    uint32_t key_len;
    int32_t type;
    int32_t etm;
    const EVP_MD* evp_md;
    EVP_MAC_CTX* hmac_ctx;
    UmacContext* umac_ctx;
    Umac128Context* umac128_ctx;
};

extern const MacAlgorithm macs[];

int mac_setup(MacSpec* mac, const char* name);
int mac_init(MacSpec* mac);
// Valid until the next call; the caller takes the first mac_len bytes.
uint8_t* mac_compute(MacSpec* mac, uint32_t seqno, const uint8_t* data, int datalen);
void mac_clear(MacSpec* mac);
int mac_valid(const char* names);

// Fetches the library objects every row needs (see crypto/providers.h).
void mac_fetch_all();

}  // namespace velk

// Key fingerprints: raw digests of the public blob and their printed forms
// (colon-separated hex, Bubble Babble, the random-art picture).
#pragma once

#include <cstdint>

#include "crypto/key.h"

namespace velk {

enum FingerprintDigest : int32_t {
    FP_SHA1 = 0,
    FP_MD5 = 1,
    FP_SHA256 = 2,
};

enum FingerprintFormat : int32_t {
    FP_HEX = 0,
    FP_BUBBLEBABBLE = 1,
    FP_RANDOMART = 2,
};

// New digest (release with xfree), null with *dgst_raw_length 0 for a key of
// unspecified type.
unsigned char* key_fingerprint_raw(const KeyRecord* k, FingerprintDigest dgst_type,
                                   uint32_t* dgst_raw_length);
// New text (release with xfree).
char* key_fingerprint(const KeyRecord* k, FingerprintDigest dgst_type, FingerprintFormat dgst_rep);
char* fingerprint_to_hex(const unsigned char* dgst_raw, uint32_t dgst_raw_len);
char* fingerprint_to_bubblebabble(const unsigned char* dgst_raw, uint32_t dgst_raw_len);
char* fingerprint_to_randomart(const unsigned char* dgst_raw, uint32_t dgst_raw_len, const KeyRecord* k);

}  // namespace velk

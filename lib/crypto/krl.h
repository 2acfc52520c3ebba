// Key revocation lists: revoked certificate serials and key ids per
// certificate authority, revoked plain keys and key digests; the test of a
// key against a list, and the list's file format with its writer and reader.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "crypto/key.h"
#include "support/buffer.h"

namespace velk {

// An inclusive range of certificate serials, 1 <= first <= last.
struct RevokedSerialRange {
    uint64_t first;
    uint64_t last;
};

// Ranges that overlap compare equal; a set never holds two that overlap or touch.
struct KrlRangeOrder {
    bool operator()(const RevokedSerialRange& a, const RevokedSerialRange& b) const {
        return a.last < b.first;
    }
};

using RevokedBlob = std::vector<unsigned char>;

// Byte-wise over the shorter length, then the shorter first.
struct KrlBlobOrder {
    bool operator()(const RevokedBlob& a, const RevokedBlob& b) const {
        size_t n = a.size() < b.size() ? a.size() : b.size();
        int r = n == 0 ? 0 : memcmp(a.data(), b.data(), n);
        return r != 0 ? r < 0 : a.size() < b.size();
    }
};
using RevokedBlobSet = std::set<RevokedBlob, KrlBlobOrder>;

struct KeyFreeDeleter {
    void operator()(KeyRecord* k) const {
        if (k != nullptr) key_free(k);
    }
};

struct RevokedCertsForCa {
    std::unique_ptr<KeyRecord, KeyFreeDeleter> ca;  // a public copy
    std::set<RevokedSerialRange, KrlRangeOrder> serial_ranges;
    std::set<std::string> key_ids;
};

struct RevocationList {
    uint64_t version = 0;
    uint64_t date = 0;  // 0 until written or read
    uint64_t flags = 0;
    char* comment = nullptr;
    RevokedBlobSet explicit_keys;                                // plain public blobs
    RevokedBlobSet key_digests;                                  // SHA-1 of plain public blobs
    std::vector<std::unique_ptr<RevokedCertsForCa>> ca_entries;  // in order of first use
};

// A new empty list, or null when memory is exhausted.
RevocationList* velk_krl_init();
void velk_krl_free(RevocationList* krl);
void velk_krl_set_version(RevocationList* krl, uint64_t version);
void velk_krl_set_comment(RevocationList* krl, const char* comment);

// Each 0, or -1 (a serial range with first 0 or last < first, a blob or
// digest that cannot be made).
int velk_krl_revoke_cert_by_serial(RevocationList* krl, const KeyRecord* ca_key, uint64_t serial);
int velk_krl_revoke_cert_by_serial_range(RevocationList* krl, const KeyRecord* ca_key, uint64_t lo,
                                         uint64_t hi);
int velk_krl_revoke_cert_by_key_id(RevocationList* krl, const KeyRecord* ca_key, const char* key_id);
int velk_krl_revoke_key_explicit(RevocationList* krl, const KeyRecord* key);
int velk_krl_revoke_key_sha1(RevocationList* krl, const KeyRecord* key);
// A plain key by digest; a certificate by serial (v01, serial set) or key id.
int velk_krl_revoke_key(RevocationList* krl, const KeyRecord* key);

// 0 when neither the key nor (for a certificate) its authority is revoked,
// -1 when one is or the test cannot be made.
int velk_krl_check_key(const RevocationList* krl, const KeyRecord* key);

// Appends the encoded list, signed by each of the (private) keys in order:
// 0, or -1 (the buffer then holds a partial encoding), also when the
// encoding would pass MAX_KEY_FILE_SIZE, the most a reader loads. Sections
// and subsections are split where they would pass the string limit, bitmaps
// where their integer would pass the mpint limit. A date of 0 becomes now.
int velk_krl_to_blob(RevocationList* krl, ByteBuffer* buf, KeyRecord** sign_keys, unsigned int nsign_keys);
// 0 with *krlp a new list; 0 with *krlp null when buf does not start with the
// magic; -1 with *krlp null on any error. With trusted keys given, one of
// them must have signed the list. buf is not consumed.
int velk_krl_from_blob(ByteBuffer* buf, RevocationList** krlp, const KeyRecord** sign_ca_keys,
                       unsigned int nsign_ca_keys);
// 0 not revoked (or no path), -1 revoked or the file unusable, -2 the file
// is not a revocation list.
int velk_krl_file_contains_key(const char* path, const KeyRecord* key);

}  // namespace velk

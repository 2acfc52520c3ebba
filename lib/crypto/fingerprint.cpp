// Fingerprints of public keys and their printed forms.
#include "crypto/fingerprint.h"

#include <cstring>

#include <openssl/core_names.h>

#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// The random-art field, its start cell and its symbols by counter value.
constexpr int FLDSIZE_X = 17;
constexpr int FLDSIZE_Y = 9;
constexpr int FLDBASE_X = 8;
constexpr int FLDBASE_Y = 4;
// A counter value is used directly as an index here, so the order runs from unvisited (0, a blank)
// up to the densest cell, with the two marks last.
constexpr char augmentation_string[] = " .o+=*BOX@%&#/^SE";
constexpr int AUGMENT_LAST = sizeof(augmentation_string) - 2;  // 16, the end mark
constexpr int AUGMENT_START = AUGMENT_LAST - 1;                // 15, the start mark
constexpr int AUGMENT_MAX_COUNT = AUGMENT_LAST - 2;            // 14, where counters stop

// The digests returned are constant library objects, so callers don't free them. An unknown type
// goes to fatal rather than to a default digest.
const EVP_MD* digest_of(FingerprintDigest dgst_type) {
    switch (dgst_type) {
        case FP_SHA1:
            return EVP_sha1();
        case FP_MD5:
            return EVP_md5();
        case FP_SHA256:
            return EVP_sha256();
        default:
            fatal("key_fingerprint_raw: bad digest type %d", static_cast<int>(dgst_type));
    }
}

// n then e as unsigned big-endian bytes, the protocol-1 key's digested form.
unsigned char* rsa1_digest_input(const KeyRecord* k, uint32_t* len) {
    // Nothing separates the two numbers: a 128-byte n and e = 65537 (3 bytes) give 131 bytes. If
    // either number is missing the result is null and *len stays as it was; key_fingerprint_raw
    // turns that into a fatal error.
    BIGNUM* n = key_pkey_get_bn(k->rsa, OSSL_PKEY_PARAM_RSA_N);
    BIGNUM* e = key_pkey_get_bn(k->rsa, OSSL_PKEY_PARAM_RSA_E);
    unsigned char* blob = nullptr;
    if (n != nullptr && e != nullptr) {
        int nlen = BN_num_bytes(n);
        int elen = BN_num_bytes(e);
        *len = static_cast<uint32_t>(nlen + elen);
        blob = static_cast<unsigned char*>(xmalloc(*len > 0 ? *len : 1));
        BN_bn2bin(n, blob);
        BN_bn2bin(e, blob + nlen);
    }
    BN_free(n);
    BN_free(e);
    return blob;
}

}  // namespace

unsigned char* key_fingerprint_raw(const KeyRecord* k, FingerprintDigest dgst_type,
                                   uint32_t* dgst_raw_length) {
    // Picked before the key type is looked at, so a bad digest type is fatal even for a KEY_UNSPEC
    // key.
    const EVP_MD* md = digest_of(dgst_type);
    *dgst_raw_length = 0;
    unsigned char* blob = nullptr;
    uint32_t len = 0;
    switch (k->type) {
        case KEY_RSA1:
            blob = rsa1_digest_input(k, &len);
            break;
        case KEY_RSA:
        case KEY_DSA:
        case KEY_ECDSA:
        case KEY_RSA_CERT:
        case KEY_DSA_CERT:
        case KEY_ECDSA_CERT:
        case KEY_RSA_CERT_V00:
        case KEY_DSA_CERT_V00:
            // A certificate has the fingerprint of its key.
            key_blob_encode(k, &blob, &len, 1);
            break;
        case KEY_UNSPEC:
            return nullptr;
        default:
            fatal("key_fingerprint_raw: bad key type %d", static_cast<int>(k->type));
    }
    // Catches both a protocol-1 key without its numbers and an encoding that left no blob.
    if (blob == nullptr) fatal("key_fingerprint_raw: blob is null");
    // EVP_MAX_MD_SIZE has room for whichever digest was chosen; only the first dlen bytes are
    // filled, so callers must go by *dgst_raw_length.
    auto* retval = static_cast<unsigned char*>(xmalloc(EVP_MAX_MD_SIZE));
    unsigned int dlen = 0;
    if (EVP_Digest(blob, len, retval, &dlen, md, nullptr) != 1) fatal("key_fingerprint_raw: digest failed");
    explicit_bzero(blob, len);
    xfree(blob);
    *dgst_raw_length = dlen;
    return retval;
}

char* fingerprint_to_hex(const unsigned char* dgst_raw, uint32_t dgst_raw_len) {
    // Three characters per byte plus the terminator. The bytes ab 01 take 7: "ab:01:" is written,
    // then index 5, the last colon, becomes the end, leaving "ab:01". An empty digest gives an
    // empty string.
    size_t size = static_cast<size_t>(dgst_raw_len) * 3 + 1;
    char* retval = static_cast<char*>(xcalloc(1, size));
    // Each write puts its terminator where the next one starts; the last terminator lands on the
    // final byte of the buffer.
    for (uint32_t i = 0; i < dgst_raw_len; i++) snprintf(retval + 3 * i, 4, "%02x:", dgst_raw[i]);
    // The last colon gives way to the end of the text.
    if (dgst_raw_len > 0) retval[3 * dgst_raw_len - 1] = '\0';
    return retval;
}

char* fingerprint_to_bubblebabble(const unsigned char* dgst_raw, uint32_t dgst_raw_len) {
    static constexpr char vowels[] = "aeiouy";
    static constexpr char consonants[] = "bcdfghklmnprstvzx";
    // One round for each byte pair and a closing round for the odd byte or the filler, so there is
    // a round even for an empty digest, which prints as "xexax".
    uint32_t rounds = dgst_raw_len / 2 + 1;
    // Six per round is exact: full rounds write 6 characters, the closing one 3, and the two x
    // marks and the terminator fill the rest. A 20-byte digest has 11 rounds and takes 66 bytes,
    // 65 of them text.
    char* retval = static_cast<char*>(xcalloc(rounds, 6));
    uint32_t seed = 1;
    size_t j = 0;
    retval[j++] = 'x';
    for (uint32_t i = 0; i < rounds; i++) {
        if (i + 1 < rounds || dgst_raw_len % 2 != 0) {
            uint32_t b1 = dgst_raw[2 * i];
            // The byte is split into 2, 4 and 2 bits, and the seed shifts both vowels. With seed
            // 1, 0x31 gives 0+1, 12 and 1+0, which is "ese"; a following 0x32 adds "f-d".
            retval[j++] = vowels[(((b1 >> 6) & 3) + seed) % 6];
            retval[j++] = consonants[(b1 >> 2) & 15];
            retval[j++] = vowels[((b1 & 3) + seed / 6) % 6];
            if (i + 1 < rounds) {
                uint32_t b2 = dgst_raw[2 * i + 1];
                retval[j++] = consonants[(b2 >> 4) & 15];
                retval[j++] = '-';
                retval[j++] = consonants[b2 & 15];
                // The checksum carries each pair into the vowels of the next round. Seed 1 with
                // 0x31 and 0x32 gives (5 + 343 + 50) % 36 = 2.
                seed = (seed * 5 + b1 * 7 + b2) % 36;
            }
        } else {
            retval[j++] = vowels[seed % 6];
            retval[j++] = consonants[16];
            // The seed stays below 36, so seed / 6 is at most 5 and needs no modulo to index the
            // six vowels.
            retval[j++] = vowels[seed / 6];
        }
    }
    retval[j++] = 'x';
    retval[j] = '\0';
    return retval;
}

// The digest alone drives the walk; k supplies just the type and size in the header.
char* fingerprint_to_randomart(const unsigned char* dgst_raw, uint32_t dgst_raw_len, const KeyRecord* k) {
    unsigned char field[FLDSIZE_X][FLDSIZE_Y] = {};
    int x = FLDBASE_X;
    int y = FLDBASE_Y;
    for (uint32_t i = 0; i < dgst_raw_len; i++) {
        unsigned input = dgst_raw[i];
        // Four moves per byte, least significant bit pair first.
        for (int b = 0; b < 4; b++) {
            // Bit 0 chooses right or left and bit 1 down or up, so steps are diagonal. Byte 0x1B
            // goes from (8,4) to (9,5), (8,6), (9,5) and back to (8,4).
            x += (input & 0x1) ? 1 : -1;
            y += (input & 0x2) ? 1 : -1;
            // At a wall the blocked coordinate stays put while the other still moves, so the walk
            // slides along the edge and the indices stay inside the field.
            x = x < 0 ? 0 : (x > FLDSIZE_X - 1 ? FLDSIZE_X - 1 : x);
            y = y < 0 ? 0 : (y > FLDSIZE_Y - 1 ? FLDSIZE_Y - 1 : y);
            // Stopping at 14 keeps a busy cell from turning into the start or end mark, and keeps
            // the value inside the symbol string.
            if (field[x][y] < AUGMENT_MAX_COUNT) field[x][y]++;
            input >>= 2;
        }
    }
    // The order matters: when the walk ends where it began, as for an empty digest, the end mark
    // replaces the start mark.
    field[FLDBASE_X][FLDBASE_Y] = AUGMENT_START;
    field[x][y] = AUGMENT_LAST;

    // 11 lines of 20 characters, 220 bytes: frame, 17 cells, frame, newline. The last line has no
    // newline, and its place holds the terminator.
    size_t size = (FLDSIZE_X + 3) * (FLDSIZE_Y + 2);
    char* retval = static_cast<char*>(xcalloc(1, size));
    // Header cut to 16 characters, then dashes to the frame's width.
    snprintf(retval, FLDSIZE_X, "+--[%4s %4u]", key_type(k), key_size(k));
    char* p = strchr(retval, '\0');
    // The top line must reach 18 characters before its corner. A header such as "+--[ RSA 2048]"
    // has 14 and gets 4 dashes.
    for (int i = static_cast<int>(p - retval); i < FLDSIZE_X + 1; i++) *p++ = '-';
    *p++ = '+';
    *p++ = '\n';
    for (int row = 0; row < FLDSIZE_Y; row++) {
        *p++ = '|';
        // The field is indexed column first, while the picture is written row by row.
        for (int col = 0; col < FLDSIZE_X; col++) *p++ = augmentation_string[field[col][row]];
        *p++ = '|';
        *p++ = '\n';
    }
    *p++ = '+';
    for (int i = 0; i < FLDSIZE_X; i++) *p++ = '-';
    *p++ = '+';
    *p = '\0';
    return retval;
}

char* key_fingerprint(const KeyRecord* k, FingerprintDigest dgst_type, FingerprintFormat dgst_rep) {
    uint32_t dgst_raw_len = 0;
    unsigned char* dgst_raw = key_fingerprint_raw(k, dgst_type, &dgst_raw_len);
    // A key of unspecified type, for which the raw function returns null, is a fatal error here,
    // so callers of this function don't get null for it.
    if (dgst_raw == nullptr) fatal("key_fingerprint: null from key_fingerprint_raw()");
    char* retval = nullptr;
    switch (dgst_rep) {
        case FP_HEX:
            retval = fingerprint_to_hex(dgst_raw, dgst_raw_len);
            break;
        case FP_BUBBLEBABBLE:
            retval = fingerprint_to_bubblebabble(dgst_raw, dgst_raw_len);
            break;
        case FP_RANDOMART:
            retval = fingerprint_to_randomart(dgst_raw, dgst_raw_len, k);
            break;
        default:
            fatal("key_fingerprint: bad digest representation %d", static_cast<int>(dgst_rep));
    }
    // Wiped before release, and only after the text has been made from it; the length is the
    // digest's, not that of the larger allocation.
    explicit_bzero(dgst_raw, dgst_raw_len);
    xfree(dgst_raw);
    return retval;
}

}  // namespace velk

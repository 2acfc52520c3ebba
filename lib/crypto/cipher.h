// The cipher table and the cipher driver: every symmetric cipher usable on
// the wire (both protocol versions) or for protocol-1 key files, keyed per
// direction, with the running state exportable so that a live connection can
// move to another process.
#pragma once

#include <cstdint>

#include <openssl/evp.h>

#include "crypto/cipher_ssh1.h"
#include "support/rc4.h"

namespace velk {

// Protocol-1 cipher numbers, and the markers of the table.
constexpr int32_t SSH_CIPHER_NOT_SET = -1;
constexpr int32_t SSH_CIPHER_NONE = 0;
constexpr int32_t SSH_CIPHER_DES = 2;
constexpr int32_t SSH_CIPHER_3DES = 3;
constexpr int32_t SSH_CIPHER_BLOWFISH = 6;
constexpr int32_t SSH_CIPHER_SSH2 = -3;     // every protocol-2 row
constexpr int32_t SSH_CIPHER_ILLEGAL = -2;  // the end row

constexpr int CIPHER_ENCRYPT = 1;
constexpr int CIPHER_DECRYPT = 0;

// How the driver runs a row: through a library context, or with state of our
// own where the library has no such cipher or its state must be exported.
enum class CipherKind : int32_t {
    null_cipher,
    evp,         // library cipher, running IV read from the context
    evp_gcm,     // library AES-GCM with our own copy of the running nonce
    rc4,         // our own RC4 (support/rc4.h)
    velk1_3des,  // three inner-CBC DES stages
    velk1_bf,    // byte-swapped Blowfish-CBC
};

struct CipherDescriptor {
    const char* name;  // null in the end row
    int32_t number;
    uint32_t block_size;
    uint32_t key_len;
    uint32_t iv_len;  // 0: the block size
    uint32_t auth_len;
    uint32_t discard_bytes;
    int32_t is_cbc;
    CipherKind kind;
    const char* evp_name;  // the library's name of the cipher, or null
};

// One direction of one connection, or one key-file operation. Embedded in its
// owner and zero-initialised there; cipher_cleanup releases what it holds.
struct CipherState {
    int32_t is_none;
    int32_t direction;  // CIPHER_ENCRYPT or CIPHER_DECRYPT
    EVP_CIPHER_CTX* lib_ctx;
    const CipherDescriptor* row;
    Velk1DesTriple* des3;
    Rc4State rc4;
    uint8_t gcm_nonce[12];  // nonce of the next packet
};

// Size of an exported RC4 key context: positions x and y, then the table.
constexpr int CIPHER_RC4_CONTEXT_SIZE = 2 + 256;

extern const CipherDescriptor ciphers[];

uint32_t cipher_blocksize(const CipherDescriptor* c);
uint32_t cipher_keylen(const CipherDescriptor* c);
uint32_t cipher_authlen(const CipherDescriptor* c);
uint32_t cipher_ivlen(const CipherDescriptor* c);
int32_t cipher_get_number(const CipherDescriptor* c);
int32_t cipher_is_cbc(const CipherDescriptor* c);
uint32_t cipher_mask_velk1(int client);
const CipherDescriptor* cipher_by_name(const char* name);
const CipherDescriptor* cipher_by_number(int32_t number);
int32_t cipher_number(const char* name);
const char* cipher_name(int32_t number);
int ciphers_valid(const char* names);

void cipher_init(CipherState* cc, const CipherDescriptor* cipher, const uint8_t* key, uint32_t keylen,
                 const uint8_t* iv, uint32_t ivlen, int direction);
void cipher_crypt(CipherState* cc, uint8_t* dest, const uint8_t* src, uint32_t len, uint32_t aadlen,
                  uint32_t authlen);
void cipher_cleanup(CipherState* cc);
void cipher_set_key_string(CipherState* cc, const CipherDescriptor* cipher, const char* passphrase,
                           int direction);
int cipher_get_keyiv_len(const CipherState* cc);
void cipher_get_keyiv(CipherState* cc, uint8_t* iv, uint32_t len);
void cipher_set_keyiv(CipherState* cc, const uint8_t* iv);
int cipher_get_keycontext(const CipherState* cc, uint8_t* dat);
void cipher_set_keycontext(CipherState* cc, const uint8_t* dat);

// Fetches the library objects of every row (see crypto/providers.h).
void cipher_fetch_all();

}  // namespace velk

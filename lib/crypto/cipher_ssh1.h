// The two protocol-1 ciphers the crypto library lacks as they stand:
// Blowfish-CBC read and written as little-endian words, and triple DES made
// of three DES-CBC passes (inner CBC), each with its own IV chain.
#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>

namespace velk {

// Three DES-CBC stages, each with its own key and running IV.
struct Velk1DesTriple {
    EVP_CIPHER_CTX* k1;
    EVP_CIPHER_CTX* k2;
    EVP_CIPHER_CTX* k3;
};

// For each whole 4-byte group of n bytes, writes the group reversed to the same
// place in dst; a tail shorter than 4 bytes is left alone. dst may equal src.
void reverse_word_bytes(const void* src, void* dst, size_t n);

// Blowfish variant: ctx is a keyed Blowfish-CBC context. 1 success, 0 failure.
int velk1_bf_crypt(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, uint32_t len);

// Keys (allocating on first use) the three stages from keylen key bytes; a key
// of 24 bytes or more gives three keys, a shorter one (at least 16) two.
// encrypt is 1 or 0. 1 success; 0 failure, with the triple released.
int velk1_3des_setkey(Velk1DesTriple** triple, const uint8_t* key, uint32_t keylen, int encrypt);
// Runs the three stages over len bytes. 1 success, 0 failure.
int velk1_3des_cbc(Velk1DesTriple* triple, uint8_t* out, const uint8_t* in, uint32_t len);
// Releases and wipes the triple and sets *triple to null.
void velk1_3des_release(Velk1DesTriple** triple);
// mode 1 installs, mode 0 reads the three running IVs (24 bytes, k1 first).
void velk1_3des_iv(Velk1DesTriple* triple, int mode, uint8_t* iv, uint32_t len);

}  // namespace velk

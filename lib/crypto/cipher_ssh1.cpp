/*
 * Builds the protocol-1 Blowfish and triple DES transforms from the library's ordinary CBC
 * contexts. Blowfish data has the bytes of each 4-byte word swapped before and after the library
 * call. Triple DES passes the data through three separately keyed contexts that each keep a chain
 * value, so velk1_3des_setkey must supply a key before velk1_3des_cbc or velk1_3des_iv is called.
 */
#include "crypto/cipher_ssh1.h"

#include <cstring>

#include "crypto/providers.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

// The four bytes of a group are read before any is written, which is what lets dst equal src. With
// n = 10, bytes 0 to 7 are handled and the last two skipped.
void reverse_word_bytes(const void* src, void* dst, size_t n) {
    const auto* s = static_cast<const uint8_t*>(src);
    auto* d = static_cast<uint8_t*>(dst);
    for (size_t i = 0; i + 4 <= n; i += 4) {
        uint8_t b0 = s[i], b1 = s[i + 1], b2 = s[i + 2], b3 = s[i + 3];
        d[i] = b3;
        d[i + 1] = b2;
        d[i + 2] = b1;
        d[i + 3] = b0;
    }
}

int velk1_bf_crypt(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, uint32_t len) {
    reverse_word_bytes(in, out, len);
    int ret = EVP_Cipher(ctx, out, out, len) >= 0 ? 1 : 0;
    reverse_word_bytes(out, out, len);
    return ret;
}

static void free_stages(Velk1DesTriple* t) {
    EVP_CIPHER_CTX_free(t->k1);
    EVP_CIPHER_CTX_free(t->k2);
    EVP_CIPHER_CTX_free(t->k3);
    t->k1 = t->k2 = t->k3 = nullptr;
}

static int key_stage(EVP_CIPHER_CTX** stage, const uint8_t* key, int encrypt) {
    const EVP_CIPHER* des = crypto_cipher("DES-CBC");
    if (*stage == nullptr) *stage = EVP_CIPHER_CTX_new();
    if (*stage == nullptr || des == nullptr) return 0;
    return EVP_CipherInit_ex(*stage, des, nullptr, key, nullptr, encrypt) == 1;
}

// The middle stage runs in the opposite direction. With 24 bytes, encryption takes its stage keys
// at offsets 0, 8 and 16; decryption takes 16, 8 and 0 to undo the stages in reverse. A 16-byte
// key needs no swap, as the outer stages share offset 0. A null key only allocates.
int velk1_3des_setkey(Velk1DesTriple** triple, const uint8_t* key, uint32_t keylen, int encrypt) {
    if (*triple == nullptr) *triple = static_cast<Velk1DesTriple*>(xcalloc(1, sizeof(Velk1DesTriple)));
    if (key == nullptr) return 1;
    const uint8_t* k1 = key;
    const uint8_t* k2 = key + 8;
    const uint8_t* k3 = key;
    if (keylen >= 24) {
        if (encrypt)
            k3 = key + 16;
        else
            k1 = key + 16;
    }
    Velk1DesTriple* t = *triple;
    if (!key_stage(&t->k1, k1, encrypt) || !key_stage(&t->k2, k2, !encrypt) ||
        !key_stage(&t->k3, k3, encrypt)) {
        velk1_3des_release(triple);
        return 0;
    }
    return 1;
}

int velk1_3des_cbc(Velk1DesTriple* triple, uint8_t* out, const uint8_t* in, uint32_t len) {
    if (triple == nullptr || triple->k1 == nullptr) {
        error("velk1_3des_cbc: no context");
        return 0;
    }
    // The first pass moves the data to out and the other two work there in place.
    if (EVP_Cipher(triple->k1, out, in, len) < 0 || EVP_Cipher(triple->k2, out, out, len) < 0 ||
        EVP_Cipher(triple->k3, out, out, len) < 0)
        return 0;
    return 1;
}

void velk1_3des_release(Velk1DesTriple** triple) {
    if (*triple == nullptr) return;
    free_stages(*triple);
    explicit_bzero(*triple, sizeof(**triple));
    xfree(*triple);
    *triple = nullptr;
}

// Slots follow processing order: bytes 8 to 15 belong to the middle stage in either direction.
void velk1_3des_iv(Velk1DesTriple* triple, int mode, uint8_t* iv, uint32_t len) {
    if (len != 24) fatal("%s: bad 3des iv length: %d", __func__, static_cast<int>(len));
    if (triple == nullptr || triple->k1 == nullptr) fatal("%s: no 3des context", __func__);
    EVP_CIPHER_CTX* stages[3] = {triple->k1, triple->k2, triple->k3};
    if (mode) {
        debug3("%s: Installed 3DES IV", __func__);
        for (int i = 0; i < 3; i++)
            if (EVP_CipherInit_ex(stages[i], nullptr, nullptr, nullptr, iv + 8 * i, -1) != 1)
                fatal("%s: cannot install the IV", __func__);
    } else {
        debug3("%s: Copying 3DES IV", __func__);
        for (int i = 0; i < 3; i++)
            if (EVP_CIPHER_CTX_get_updated_iv(stages[i], iv + 8 * i, 8) != 1)
                fatal("%s: cannot read the IV", __func__);
    }
}

}  // namespace velk

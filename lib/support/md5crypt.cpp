/*
 * Computes the "$1$" MD5 password hash with OpenSSL digests and returns it as printable text.
 * md5_crypt checks the salt, builds a first digest from password, magic and salt, stirs it through
 * 1000 rounds, and encodes the 16 bytes with put_triple and to64. Salt copy, encoder scratch and
 * result are static, so calls must not overlap and each successful call overwrites the previous
 * result.
 */
#include "support/md5crypt.h"

#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "support/log.h"

namespace velk {

namespace {

constexpr char md5_magic[] = "$1$";
constexpr size_t md5_magic_len = sizeof(md5_magic) - 1;
constexpr char itoa64[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr size_t md5_salt_max = 8;
constexpr int md5_rounds = 1000;

// Ample for the longest result: 3 characters of magic, 8 of salt, one '$' and 22 of digest make
// 34.
char passwd[120];
char salt_copy[md5_salt_max + 1];
char encode_buf[5];

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

void md_init(EVP_MD_CTX* ctx) {
    if (EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) fatal("md5_crypt: MD5 is not available");
}

void md_update(EVP_MD_CTX* ctx, const void* data, size_t len) {
    if (EVP_DigestUpdate(ctx, data, len) != 1) fatal("md5_crypt: digest update failed");
}

void md_final(EVP_MD_CTX* ctx, unsigned char* out) {
    if (EVP_DigestFinal_ex(ctx, out, nullptr) != 1) fatal("md5_crypt: digest final failed");
}

// Appends n characters of the 6-bit encoding of v, low bits first.
void to64(unsigned long v, int n) {
    char* s = encode_buf;
    while (--n >= 0) {
        *s++ = itoa64[v & 0x3f];
        v >>= 6;
    }
    *s = '\0';
    strncat(passwd, encode_buf, sizeof(passwd) - strlen(passwd) - 1);
}

// Packs three digest bytes into 24 bits, written as four characters with f[c] lowest. Bytes 0, 0,
// 1 give the value 1 and so "/...".
void put_triple(const unsigned char* f, int a, int b, int c) {
    to64((static_cast<unsigned long>(f[a]) << 16) | (static_cast<unsigned long>(f[b]) << 8) | f[c], 4);
}

}  // namespace

// Tests the prefix only; md5_crypt may still reject the rest of the salt.
int is_md5_salt(const char* salt) {
    return strncmp(salt, md5_magic, md5_magic_len) == 0 ? 1 : 0;
}

char* md5_crypt(const char* pw, const char* salt) {
    const char* sp = salt;
    if (strncmp(sp, md5_magic, md5_magic_len) == 0) sp += md5_magic_len;

    // The salt must be ended by '$' within its first 9 characters.
    size_t sl = 0;
    while (sl <= md5_salt_max && sp[sl] != '\0' && sp[sl] != '$') sl++;
    // An 8-character salt stops with sl at 8 on its '$' and passes; a ninth character takes sl to
    // 9 and gives null, as does a salt that ends without '$'.
    if (sl > md5_salt_max || sp[sl] != '$') return nullptr;
    memcpy(salt_copy, sp, sl);
    salt_copy[sl] = '\0';

    MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    MdCtx ctx1(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (ctx == nullptr || ctx1 == nullptr) fatal("md5_crypt: out of memory");
    size_t pwlen = strlen(pw);
    unsigned char final[16];

    md_init(ctx.get());
    md_update(ctx.get(), pw, pwlen);
    md_update(ctx.get(), md5_magic, md5_magic_len);
    md_update(ctx.get(), salt_copy, sl);

    md_init(ctx1.get());
    md_update(ctx1.get(), pw, pwlen);
    md_update(ctx1.get(), salt_copy, sl);
    md_update(ctx1.get(), pw, pwlen);
    md_final(ctx1.get(), final);
    // Feeds as many digest bytes as the password is long, repeating the 16: a length of 20 adds 16
    // and then 4.
    for (size_t pl = pwlen; pl > 0; pl -= pl > 16 ? 16 : pl) md_update(ctx.get(), final, pl > 16 ? 16 : pl);

    // The odd-looking bits: a zero byte for each set bit, else the first
    // character of the password.
    explicit_bzero(final, sizeof(final));
    // Length 5 is binary 101, so it adds a zero byte, the first password character and a zero
    // byte. This relies on final having just been zeroed.
    for (size_t i = pwlen; i != 0; i >>= 1)
        md_update(ctx.get(), (i & 1) != 0 ? final : reinterpret_cast<const unsigned char*>(pw), 1);
    md_final(ctx.get(), final);

    // Inputs vary with the round number: round 0 hashes digest then password, round 1 hashes
    // password, salt, password, digest. Changing any order or condition would make stored hashes
    // stop matching.
    for (int i = 0; i < md5_rounds; i++) {
        md_init(ctx1.get());
        if ((i & 1) != 0)
            md_update(ctx1.get(), pw, pwlen);
        else
            md_update(ctx1.get(), final, 16);
        if (i % 3 != 0) md_update(ctx1.get(), salt_copy, sl);
        if (i % 7 != 0) md_update(ctx1.get(), pw, pwlen);
        if ((i & 1) != 0)
            md_update(ctx1.get(), final, 16);
        else
            md_update(ctx1.get(), pw, pwlen);
        md_final(ctx1.get(), final);
    }

    snprintf(passwd, sizeof(passwd), "%s%s$", md5_magic, salt_copy);
    put_triple(final, 0, 6, 12);
    put_triple(final, 1, 7, 13);
    put_triple(final, 2, 8, 14);
    put_triple(final, 3, 9, 15);
    // The byte order is part of the format: this group wraps to byte 5, which leaves byte 11 to be
    // written alone as two characters.
    put_triple(final, 4, 10, 5);
    to64(final[11], 2);

    // Clears the working data; passwd stays because it is the returned result, which the caller
    // must not free.
    explicit_bzero(final, sizeof(final));
    explicit_bzero(salt_copy, sizeof(salt_copy));
    explicit_bzero(encode_buf, sizeof(encode_buf));
    return passwd;
}

}  // namespace velk

/*
 * Keys and runs the symmetric ciphers of both protocol versions from one table, whose rows choose
 * the implementation through their kind. Callers look up a row by name or number, hand it with a
 * key to cipher_init (or with a passphrase to cipher_set_key_string), then feed data through
 * cipher_crypt until cipher_cleanup. A CipherState serves one direction and carries its chain
 * value, counter or keystream position from call to call, so data must be processed in order. The
 * keyiv and keycontext functions read or replace that running state on a CipherState that is
 * already initialised.
 */
#include "crypto/cipher.h"

#include <strings.h>

#include <cstring>

#include "crypto/providers.h"
#include "support/config.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

using K = CipherKind;

// clang-format off
constexpr CipherDescriptor ciphers[] = {
    {"none",           SSH_CIPHER_NONE,     8,  0,  0,  0,    0, 0, K::null_cipher, nullptr},
    {"des",            SSH_CIPHER_DES,      8,  8,  0,  0,    0, 1, K::evp,         "DES-CBC"},
    {"3des",           SSH_CIPHER_3DES,     8, 16,  0,  0,    0, 1, K::velk1_3des,  "DES-CBC"},
    {"blowfish",       SSH_CIPHER_BLOWFISH, 8, 32,  0,  0,    0, 1, K::velk1_bf,    "BF-CBC"},
    {"3des-cbc",       SSH_CIPHER_SSH2,     8, 24,  0,  0,    0, 1, K::evp,         "DES-EDE3-CBC"},
    {"blowfish-cbc",   SSH_CIPHER_SSH2,     8, 16,  0,  0,    0, 1, K::evp,         "BF-CBC"},
    {"cast128-cbc",    SSH_CIPHER_SSH2,     8, 16,  0,  0,    0, 1, K::evp,         "CAST5-CBC"},
    {"arcfour",        SSH_CIPHER_SSH2,     8, 16,  0,  0,    0, 0, K::rc4,         nullptr},
    {"arcfour128",     SSH_CIPHER_SSH2,     8, 16,  0,  0, 1536, 0, K::rc4,         nullptr},
    {"arcfour256",     SSH_CIPHER_SSH2,     8, 32,  0,  0, 1536, 0, K::rc4,         nullptr},
    {"aes128-cbc",     SSH_CIPHER_SSH2,    16, 16,  0,  0,    0, 1, K::evp,         "AES-128-CBC"},
    {"aes192-cbc",     SSH_CIPHER_SSH2,    16, 24,  0,  0,    0, 1, K::evp,         "AES-192-CBC"},
    {"aes256-cbc",     SSH_CIPHER_SSH2,    16, 32,  0,  0,    0, 1, K::evp,         "AES-256-CBC"},
    {"rijndael-cbc@" VELK_RIJNDAEL_DOMAIN,
                       SSH_CIPHER_SSH2,    16, 32,  0,  0,    0, 1, K::evp,         "AES-256-CBC"},
    {"aes128-ctr",     SSH_CIPHER_SSH2,    16, 16,  0,  0,    0, 0, K::evp,         "AES-128-CTR"},
    {"aes192-ctr",     SSH_CIPHER_SSH2,    16, 24,  0,  0,    0, 0, K::evp,         "AES-192-CTR"},
    {"aes256-ctr",     SSH_CIPHER_SSH2,    16, 32,  0,  0,    0, 0, K::evp,         "AES-256-CTR"},
    {"aes128-gcm" VELK_AT, SSH_CIPHER_SSH2, 16, 16, 12, 16,   0, 0, K::evp_gcm,     "AES-128-GCM"},
    {"aes256-gcm" VELK_AT, SSH_CIPHER_SSH2, 16, 32, 12, 16,   0, 0, K::evp_gcm,     "AES-256-GCM"},
    {nullptr,          SSH_CIPHER_ILLEGAL,  0,  0,  0,  0,    0, 0, K::null_cipher, nullptr},
};
// clang-format on

// The DES warning is given once per process.
static int dowarn = 1;

// Default key length of the RC4 rows, as the library's RC4 has it.
constexpr uint32_t RC4_DEFAULT_KEYLEN = 16;
// The protocol-1 Blowfish variant takes a 32-byte session key by default.
constexpr uint32_t VELK1_BF_DEFAULT_KEYLEN = 32;
// Sixteen bytes hold two DES keys; velk1_3des_setkey uses the first of them again for the third
// stage.
constexpr uint32_t VELK1_3DES_DEFAULT_KEYLEN = 16;
// Four fixed bytes followed by the 8-byte counter that gcm_next_nonce advances. The value must
// agree with iv_len in the GCM rows and with the size of gcm_nonce in CipherState.
constexpr uint32_t GCM_NONCE_LEN = 12;

uint32_t cipher_blocksize(const CipherDescriptor* c) {
    return c->block_size;
}

uint32_t cipher_keylen(const CipherDescriptor* c) {
    return c->key_len;
}

uint32_t cipher_authlen(const CipherDescriptor* c) {
    return c->auth_len;
}

// The GCM rows give 12 and aes128-cbc gives its block size, 16. The RC4 rows give 8 although RC4
// takes no IV, so init_state still demands 8 bytes when a caller passes a non-null iv for them.
uint32_t cipher_ivlen(const CipherDescriptor* c) {
    return c->iv_len != 0 ? c->iv_len : c->block_size;
}

int32_t cipher_get_number(const CipherDescriptor* c) {
    return c->number;
}

int32_t cipher_is_cbc(const CipherDescriptor* c) {
    return c->is_cbc;
}

// Bit n stands for protocol-1 cipher number n: 3DES and Blowfish give 8 + 64 = 72, and a client
// adds single DES for 76.
uint32_t cipher_mask_velk1(int client) {
    uint32_t mask = (1u << SSH_CIPHER_3DES) | (1u << SSH_CIPHER_BLOWFISH);
    if (client) mask |= 1u << SSH_CIPHER_DES;
    return mask;
}

// Compares case-sensitively, unlike cipher_number, and name must not be null.
const CipherDescriptor* cipher_by_name(const char* name) {
    for (const CipherDescriptor* c = ciphers; c->name != nullptr; c++)
        if (strcmp(c->name, name) == 0) return c;
    return nullptr;
}

// Returns the first match in table order. The protocol-2 rows share one number, so SSH_CIPHER_SSH2
// finds 3des-cbc whichever row was meant; look those up by name.
const CipherDescriptor* cipher_by_number(int32_t number) {
    for (const CipherDescriptor* c = ciphers; c->name != nullptr; c++)
        if (c->number == number) return c;
    return nullptr;
}

// Ignores case and accepts null. A protocol-2 name yields SSH_CIPHER_SSH2 (-3), so callers must
// compare with -1 and not treat every negative result as unknown.
int32_t cipher_number(const char* name) {
    if (name == nullptr) return -1;
    for (const CipherDescriptor* c = ciphers; c->name != nullptr; c++)
        if (strcasecmp(c->name, name) == 0) return c->number;
    return -1;
}

const char* cipher_name(int32_t number) {
    const CipherDescriptor* c = cipher_by_number(number);
    return c == nullptr ? "<unknown>" : c->name;
}

// Checks a comma-separated list for protocol 2: the first unknown or protocol-1 name makes it
// fail, and so does a null or empty list.
int ciphers_valid(const char* names) {
    if (names == nullptr || *names == '\0') return 0;
    char* copy = xstrdup(names);
    // strsep overwrites the commas and moves cp along, so it works on a copy, whose start is kept
    // for xfree.
    char* cp = copy;
    for (char* p = strsep(&cp, ","); p != nullptr && *p != '\0'; p = strsep(&cp, ",")) {
        const CipherDescriptor* c = cipher_by_name(p);
        if (c == nullptr || c->number != SSH_CIPHER_SSH2) {
            debug("bad cipher %s [%s]", p, names);
            xfree(copy);
            return 0;
        }
        debug3("cipher ok: %s [%s]", p, names);
    }
    debug3("ciphers ok: [%s]", names);
    xfree(copy);
    return 1;
}

// Rows without a library name are passed over. MD5 is fetched as well because
// cipher_set_key_string hashes passphrases with it.
void cipher_fetch_all() {
    for (const CipherDescriptor* c = ciphers; c->name != nullptr; c++)
        if (c->evp_name != nullptr) crypto_cipher(c->evp_name);
    crypto_digest("MD5");
}

// The protocol-1 3DES row names a library cipher too, but its three contexts live in des3, so
// lib_ctx stays null for it.
static bool uses_lib_ctx(const CipherDescriptor* c) {
    return c->kind == K::evp || c->kind == K::evp_gcm || c->kind == K::velk1_bf;
}

// The transform without framing or tags: 1 success, 0 failure.
static int raw_crypt(CipherState* cc, uint8_t* dest, const uint8_t* src, uint32_t len) {
    switch (cc->row->kind) {
        case K::null_cipher:
            if (dest != src) memmove(dest, src, len);
            return 1;
        case K::rc4:
            rc4_crypt(&cc->rc4, dest, src, len);
            return 1;
        case K::velk1_3des:
            return velk1_3des_cbc(cc->des3, dest, src, len);
        case K::velk1_bf:
            return velk1_bf_crypt(cc->lib_ctx, dest, src, len);
        case K::evp:
        case K::evp_gcm:
            // EVP_Cipher can return a byte count instead of 1, so only a negative value counts as
            // failure.
            return EVP_Cipher(cc->lib_ctx, dest, src, len) >= 0;
        default:
            return 0;
    }
}

// The key length the row takes unless told otherwise.
static uint32_t default_keylen(const CipherState* cc) {
    switch (cc->row->kind) {
        case K::rc4:
            return RC4_DEFAULT_KEYLEN;
        case K::velk1_bf:
            return VELK1_BF_DEFAULT_KEYLEN;
        case K::velk1_3des:
            return VELK1_3DES_DEFAULT_KEYLEN;
        case K::evp:
        case K::evp_gcm:
            return static_cast<uint32_t>(EVP_CIPHER_CTX_get_key_length(cc->lib_ctx));
        default:
            return 0;
    }
}

// Sets up the context with cipher and direction but no key, because set_keylen may still have to
// change the key length before set_key loads the key bytes.
static void init_lib_ctx(CipherState* cc, const uint8_t* iv) {
    const CipherDescriptor* c = cc->row;
    const EVP_CIPHER* evp = crypto_cipher(c->evp_name);
    cc->lib_ctx = EVP_CIPHER_CTX_new();
    if (evp == nullptr || cc->lib_ctx == nullptr ||
        EVP_CipherInit_ex(cc->lib_ctx, evp, nullptr, nullptr, c->kind == K::evp_gcm ? nullptr : iv,
                          cc->direction == CIPHER_ENCRYPT) != 1)
        fatal("cipher_init: EVP_CipherInit failed for %s", c->name);
    if (c->kind == K::evp_gcm) {
        if (iv != nullptr)
            memcpy(cc->gcm_nonce, iv, GCM_NONCE_LEN);
        else
            memset(cc->gcm_nonce, 0, GCM_NONCE_LEN);
        // The argument -1 makes the library take the whole 12-byte nonce as given. gcm_nonce holds
        // the same value from here on, so that cipher_get_keyiv can export it.
        if (EVP_CIPHER_CTX_ctrl(cc->lib_ctx, EVP_CTRL_GCM_SET_IV_FIXED, -1, cc->gcm_nonce) != 1)
            fatal("cipher_init: EVP_CTRL_GCM_SET_IV_FIXED failed for %s", c->name);
    }
}

// default_keylen feeds only the messages; whether the library is told depends on the context's own
// length. Protocol-1 Blowfish with a 32-byte session key logs nothing, yet its BF-CBC context
// starts at 16 and is changed to 32. With a 16-byte key-file key it logs 32 -> 16 and leaves the
// context alone.
static void set_keylen(CipherState* cc, uint32_t keylen) {
    uint32_t n = default_keylen(cc);
    if (n > 0 && n != keylen)
        debug2("cipher_init: set keylen (%d -> %d)", static_cast<int>(n), static_cast<int>(keylen));
    if (cc->lib_ctx == nullptr) return;
    int cur = EVP_CIPHER_CTX_get_key_length(cc->lib_ctx);
    if (cur > 0 && static_cast<uint32_t>(cur) != keylen &&
        EVP_CIPHER_CTX_set_key_length(cc->lib_ctx, static_cast<int>(keylen)) != 1)
        fatal("cipher_init: set keylen failed (%d -> %d)", static_cast<int>(n), static_cast<int>(keylen));
}

static void set_key(CipherState* cc, const uint8_t* key, uint32_t keylen) {
    const CipherDescriptor* c = cc->row;
    int ok = 1;
    switch (c->kind) {
        case K::rc4:
            rc4_init(&cc->rc4, key, keylen);
            break;
        case K::velk1_3des:
            ok = velk1_3des_setkey(&cc->des3, key, keylen, cc->direction == CIPHER_ENCRYPT);
            break;
        case K::evp:
        case K::evp_gcm:
        case K::velk1_bf:
            // The null cipher and the direction -1 keep what init_lib_ctx installed; only the key
            // is added.
            ok = EVP_CipherInit_ex(cc->lib_ctx, nullptr, nullptr, key, nullptr, -1) == 1;
            break;
        default:
            break;
    }
    if (!ok) fatal("cipher_init: EVP_CipherInit: set key failed for %s", c->name);
}

// Runs the freshly keyed RC4 over discard_bytes zero bytes (1536 for arcfour128 and arcfour256),
// so that real data starts later in the keystream. Encrypting zeros yields the keystream itself,
// which is why that output is wiped before it is freed.
static void discard_keystream(CipherState* cc) {
    uint32_t n = cc->row->discard_bytes;
    auto* junk = static_cast<uint8_t*>(xcalloc(1, n));
    auto* discard = static_cast<uint8_t*>(xcalloc(1, n));
    if (!raw_crypt(cc, discard, junk, n)) fatal("evp_crypt: EVP_Cipher failed during discard");
    explicit_bzero(discard, n);
    xfree(junk);
    xfree(discard);
}

// The steps depend on each other: the context must exist before its key length is set, the length
// must be set before the key is loaded, and keystream can be dropped only after keying. Pointers
// already in lib_ctx and des3 are overwritten, not released, so call cipher_cleanup before
// initialising a used state again.
static void init_state(CipherState* cc, const CipherDescriptor* cipher, const uint8_t* key, uint32_t keylen,
                       const uint8_t* iv, uint32_t ivlen, int direction, bool check_keylen) {
    if (cipher->number == SSH_CIPHER_DES) {
        if (dowarn) {
            error("Warning: use of DES is strongly discouraged due to cryptographic weaknesses");
            dowarn = 0;
        }
        // Single DES takes 8 key bytes. Cutting longer input, such as a 16-byte digest, keeps
        // set_keylen from asking the library for a length DES does not have.
        if (keylen > 8) keylen = 8;
    }
    cc->is_none = cipher->number == SSH_CIPHER_NONE;
    cc->direction = direction;
    if (check_keylen && keylen < cipher->key_len)
        fatal("cipher_init: key length %d is insufficient for %s.", static_cast<int>(keylen), cipher->name);
    if (iv != nullptr && ivlen < cipher_ivlen(cipher))
        fatal("cipher_init: iv length %d is insufficient for %s.", static_cast<int>(ivlen), cipher->name);
    cc->row = cipher;
    cc->lib_ctx = nullptr;
    cc->des3 = nullptr;
    if (uses_lib_ctx(cipher)) init_lib_ctx(cc, iv);
    set_keylen(cc, keylen);
    set_key(cc, key, keylen);
    if (cipher->discard_bytes > 0) discard_keystream(cc);
}

void cipher_init(CipherState* cc, const CipherDescriptor* cipher, const uint8_t* key, uint32_t keylen,
                 const uint8_t* iv, uint32_t ivlen, int direction) {
    init_state(cc, cipher, key, keylen, iv, ivlen, direction, true);
}

// Repeats on our copy the increment the library makes at EVP_CTRL_GCM_IV_GEN. The carry ends at
// the first byte that does not wrap: 00 ff becomes 01 00. Bytes 0 to 3 never change here.
static void gcm_next_nonce(CipherState* cc) {
    // The last 8 bytes are a big-endian invocation counter.
    for (int i = GCM_NONCE_LEN - 1; i >= 4; i--)
        if (++cc->gcm_nonce[i] != 0) break;
}

// Handles one packet: aadlen clear bytes, len payload bytes and, if authlen is not 0, the tag.
// With aadlen 4, len 32 and authlen 16, the payload starts at offset 4 and the tag at 36, so
// encryption writes 52 bytes to dest. The clear bytes are copied unchanged and are authenticated
// only when authlen is set. len must be a multiple of the row's block size, which is 8 even for
// RC4.
void cipher_crypt(CipherState* cc, uint8_t* dest, const uint8_t* src, uint32_t len, uint32_t aadlen,
                  uint32_t authlen) {
    if (authlen) {
        if (authlen != cc->row->auth_len)
            fatal("%s: authlen mismatch %d", __func__, static_cast<int>(authlen));
        uint8_t lastiv[1];
        // Puts the current nonce to use and advances the library's counter. gcm_next_nonce has to
        // follow each such call, or an exported nonce would no longer match the library's.
        if (EVP_CIPHER_CTX_ctrl(cc->lib_ctx, EVP_CTRL_GCM_IV_GEN, 1, lastiv) != 1)
            fatal("%s: EVP_CTRL_GCM_IV_GEN", __func__);
        gcm_next_nonce(cc);
        // The expected tag must be in place before the final call below compares against it.
        if (cc->direction == CIPHER_DECRYPT &&
            EVP_CIPHER_CTX_ctrl(cc->lib_ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(authlen),
                                const_cast<uint8_t*>(src + aadlen + len)) != 1)
            fatal("%s: EVP_CTRL_GCM_SET_TAG", __func__);
    }
    if (aadlen) {
        if (authlen && EVP_Cipher(cc->lib_ctx, nullptr, src, aadlen) < 0)
            fatal("%s: EVP_Cipher(aad) failed", __func__);
        if (dest != src) memmove(dest, src, aadlen);
    }
    if (len % cc->row->block_size) fatal("%s: bad plaintext length %d", __func__, static_cast<int>(len));
    if (!raw_crypt(cc, dest + aadlen, src + aadlen, len)) fatal("%s: EVP_Cipher failed", __func__);
    if (authlen) {
        // A call without input finishes the packet: it computes the tag when encrypting and checks
        // it when decrypting. By then dest already holds the decrypted payload, which counts only
        // once this function has returned.
        if (EVP_Cipher(cc->lib_ctx, nullptr, nullptr, 0) < 0) {
            if (cc->direction == CIPHER_ENCRYPT) fatal("%s: EVP_Cipher(final) failed", __func__);
            fatal("Decryption integrity check failed");
        }
        if (cc->direction == CIPHER_ENCRYPT &&
            EVP_CIPHER_CTX_ctrl(cc->lib_ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(authlen),
                                dest + aadlen + len) != 1)
            fatal("%s: EVP_CTRL_GCM_GET_TAG", __func__);
    }
}

// May be called twice or on a zero-initialised state, because pointers become null once released.
void cipher_cleanup(CipherState* cc) {
    if (cc->lib_ctx != nullptr) {
        if (EVP_CIPHER_CTX_reset(cc->lib_ctx) != 1) error("cipher_cleanup: EVP_CIPHER_CTX_cleanup failed");
        EVP_CIPHER_CTX_free(cc->lib_ctx);
        cc->lib_ctx = nullptr;
    }
    velk1_3des_release(&cc->des3);
    explicit_bzero(&cc->rc4, sizeof(cc->rc4));
    explicit_bzero(cc->gcm_nonce, sizeof(cc->gcm_nonce));
}

// The key is the MD5 digest of the passphrase without its terminating zero. A null iv is passed,
// so the IV length check does not apply.
void cipher_set_key_string(CipherState* cc, const CipherDescriptor* cipher, const char* passphrase,
                           int direction) {
    uint8_t digest[16];
    unsigned int dlen = 0;
    const EVP_MD* md5 = crypto_digest("MD5");
    if (md5 == nullptr || EVP_Digest(passphrase, strlen(passphrase), digest, &dlen, md5, nullptr) != 1 ||
        dlen != sizeof(digest))
        fatal("%s: MD5 failed", __func__);
    // Key files key every cipher with the 16-byte digest, also protocol-1
    // Blowfish whose session keys are longer.
    init_state(cc, cipher, digest, sizeof(digest), nullptr, 0, direction, false);
    explicit_bzero(digest, sizeof(digest));
}

// 3DES has three stage IVs of 8 bytes, hence 24. RC4 and the null cipher have no library context
// and yield 0.
int cipher_get_keyiv_len(const CipherState* cc) {
    if (cc->row->number == SSH_CIPHER_3DES) return 24;
    if (cc->row->kind == K::evp_gcm) return GCM_NONCE_LEN;
    return cc->lib_ctx != nullptr ? EVP_CIPHER_CTX_get_iv_length(cc->lib_ctx) : 0;
}

static bool has_exportable_iv(int32_t number) {
    return number == SSH_CIPHER_DES || number == SSH_CIPHER_BLOWFISH || number == SSH_CIPHER_SSH2;
}

// Where the cipher has an IV, len must equal cipher_get_keyiv_len exactly. For RC4 this returns
// with iv untouched, since that state travels through cipher_get_keycontext; the null cipher is
// fatal.
void cipher_get_keyiv(CipherState* cc, uint8_t* iv, uint32_t len) {
    int32_t number = cc->row->number;
    if (number == SSH_CIPHER_3DES) {
        velk1_3des_iv(cc->des3, 0, iv, len);
        return;
    }
    if (!has_exportable_iv(number)) fatal("%s: bad cipher %d", __func__, number);
    int n = cipher_get_keyiv_len(cc);
    if (n <= 0) return;
    if (static_cast<uint32_t>(n) != len)
        fatal("%s: wrong iv length %d != %d", __func__, n, static_cast<int>(len));
    if (cc->row->kind == K::evp_gcm) {
        memcpy(iv, cc->gcm_nonce, GCM_NONCE_LEN);
        return;
    }
    // The updated IV is the value the next block continues from, not the one given at
    // initialisation.
    if (EVP_CIPHER_CTX_get_updated_iv(cc->lib_ctx, iv, len) != 1) fatal("%s: cannot read the IV", __func__);
}

// No length is passed, so iv must supply as many bytes as cipher_get_keyiv_len reports. The key
// loaded earlier stays in use.
void cipher_set_keyiv(CipherState* cc, const uint8_t* iv) {
    int32_t number = cc->row->number;
    if (number == SSH_CIPHER_3DES) {
        // In mode 1 velk1_3des_iv only reads the buffer, so the cast does not lead to a write
        // through iv.
        velk1_3des_iv(cc->des3, 1, const_cast<uint8_t*>(iv), 24);
        return;
    }
    if (!has_exportable_iv(number)) fatal("%s: bad cipher %d", __func__, number);
    int n = cipher_get_keyiv_len(cc);
    if (n == 0) return;
    if (cc->row->kind == K::evp_gcm) {
        memcpy(cc->gcm_nonce, iv, GCM_NONCE_LEN);
        if (EVP_CIPHER_CTX_ctrl(cc->lib_ctx, EVP_CTRL_GCM_SET_IV_FIXED, -1, cc->gcm_nonce) != 1)
            fatal("%s: EVP_CTRL_GCM_SET_IV_FIXED failed", __func__);
        return;
    }
    if (EVP_CipherInit_ex(cc->lib_ctx, nullptr, nullptr, nullptr, iv, -1) != 1)
        fatal("%s: cannot install the IV", __func__);
}

// Pass a null dat to learn the size first: 258 for the RC4 rows, 0 for the others.
int cipher_get_keycontext(const CipherState* cc, uint8_t* dat) {
    if (cc->row->kind != K::rc4) return 0;
    if (dat != nullptr) {
        dat[0] = cc->rc4.x;
        dat[1] = cc->rc4.y;
        memcpy(dat + 2, cc->rc4.s, sizeof(cc->rc4.s));
    }
    return CIPHER_RC4_CONTEXT_SIZE;
}

// Replaces the RC4 position and table outright, so the keystream goes on where the exporting side
// stopped. Other kinds ignore the call.
void cipher_set_keycontext(CipherState* cc, const uint8_t* dat) {
    if (cc->row->kind != K::rc4) return;
    cc->rc4.x = dat[0];
    cc->rc4.y = dat[1];
    memcpy(cc->rc4.s, dat + 2, sizeof(cc->rc4.s));
}

}  // namespace velk

// Key files. Private keys are read whole (bounded) into a buffer and parsed
// there; public keys and key lists are read line by line.
//
// The readers of protocol-1 files use the non-exiting buffer readers: a
// damaged or truncated file is refused like any other bad file.
#include "crypto/authfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "crypto/cipher.h"
#include "crypto/rsa.h"
#include "support/atomicio.h"
#include "support/bufaux.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/random.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// Header of the protocol-1 private key file, terminating zero included.
constexpr char authfile_id_string[] = "VELK PRIVATE KEY FILE FORMAT 1.1\n";
constexpr uint32_t AUTHFILE_ID_LEN = sizeof(authfile_id_string);  // 34 bytes

// Both line readers in this file use this as the size of a stack buffer, so it bounds stack use as
// well as the length of a line they can take.
constexpr size_t KEYFILE_LINE_MAX = 8192;
// Size of the buffer for a name with ".pub" added; a name that does not fit is not tried at all,
// rather than being cut.
constexpr size_t DERIVED_NAME_MAX = 1024;

// This deleter and the ones below let each early return in the parsers and writers release its
// library objects without cleanup code of its own.
struct BioFree {
    void operator()(BIO* p) const {
        BIO_free(p);
    }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct EncoderCtxFree {
    void operator()(OSSL_ENCODER_CTX* p) const {
        OSSL_ENCODER_CTX_free(p);
    }
};
using EncoderCtxPtr = std::unique_ptr<OSSL_ENCODER_CTX, EncoderCtxFree>;

// Frees with BN_clear_free, which wipes the digits first, because the same pointer type holds d, p
// and q as well as public numbers.
struct BnClearFree {
    void operator()(BIGNUM* p) const {
        BN_clear_free(p);
    }
};
using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;

struct EcGroupFree {
    void operator()(EC_GROUP* p) const {
        EC_GROUP_free(p);
    }
};
struct EcPointFree {
    void operator()(EC_POINT* p) const {
        EC_POINT_free(p);
    }
};


// For these kinds of file st_size does not tell how much can be read, so key_load_file leaves out
// its two size checks and relies on its running limit.
bool is_special_file(mode_t mode) {
    return S_ISSOCK(mode) || S_ISCHR(mode) || S_ISFIFO(mode);
}

// Builds a protocol-1 key file: header, cipher number, reserved word, bit count, n, e and comment
// in the clear, then the private part, encrypted. Everything is put together in local buffers and
// added to blob at the very end, so a refused key leaves blob as it was.
int save_private_key_rsa(const KeyRecord* key, ByteBuffer* blob, const char* passphrase,
                         const char* comment) {
    if (key->rsa == nullptr) {
        error("%s: no RSA key", __func__);
        return 0;
    }
    // An empty passphrase means the private part is stored unencrypted. The number chosen goes
    // into the file, and key_parse_private_rsa1 picks its cipher from it.
    int cipher_num = (strlen(passphrase) == 0) ? SSH_CIPHER_NONE : SSH_CIPHER_3DES;
    const CipherDescriptor* cipher = cipher_by_number(cipher_num);
    if (cipher == nullptr) fatal("save_private_key_rsa: bad cipher");

    // All six numbers are needed, though e and n are public: a record holding just the public half
    // yields no d, p, q or iqmp and is refused below.
    BnPtr n(key_pkey_get_bn(key->rsa, OSSL_PKEY_PARAM_RSA_N));
    BnPtr e(key_pkey_get_bn(key->rsa, OSSL_PKEY_PARAM_RSA_E));
    BnPtr d(key_pkey_get_bn(key->rsa, OSSL_PKEY_PARAM_RSA_D));
    BnPtr p(key_pkey_get_bn(key->rsa, OSSL_PKEY_PARAM_RSA_FACTOR1));
    BnPtr q(key_pkey_get_bn(key->rsa, OSSL_PKEY_PARAM_RSA_FACTOR2));
    BnPtr iqmp(key_pkey_get_bn(key->rsa, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
    if (!n || !e || !d || !p || !q || !iqmp) {
        error("%s: key lacks private numbers", __func__);
        return 0;
    }

    // Private part: check bytes that show a right passphrase, the numbers,
    // and zero padding to the cipher's 8-byte blocks.
    ScopedBuffer plain;
    // Two random bytes, each written twice. A value of 0xA1B2C3D4 gives D4 C3 D4 C3, and the
    // reader tests byte 0 against 2 and byte 1 against 3. A wrong passphrase gets past that test
    // by chance about once in 65536 times.
    uint32_t rnd = arc4random();
    unsigned char check[4];
    check[0] = static_cast<unsigned char>(rnd & 0xff);
    check[1] = static_cast<unsigned char>((rnd >> 8) & 0xff);
    check[2] = check[0];
    check[3] = check[1];
    buffer_append(&plain.b, check, sizeof(check));
    explicit_bzero(check, sizeof(check));
    rnd = 0;
    // The order d, iqmp, q, p is part of the file format; rsa1_install_private reads them back in
    // the same order, so neither side can change alone.
    buffer_put_bignum(&plain.b, d.get());
    buffer_put_bignum(&plain.b, iqmp.get());
    buffer_put_bignum(&plain.b, q.get());
    buffer_put_bignum(&plain.b, p.get());
    while (buffer_len(&plain.b) % 8 != 0) buffer_put_char(&plain.b, 0);

    ScopedBuffer file;
    buffer_append(&file.b, authfile_id_string, AUTHFILE_ID_LEN);
    buffer_put_char(&file.b, cipher_num);
    buffer_put_int(&file.b, 0);  // reserved
    // Kept for the format's sake: the reader in this file steps over the bit count and takes the
    // size from n itself.
    buffer_put_int(&file.b, static_cast<uint32_t>(BN_num_bits(n.get())));
    buffer_put_bignum(&file.b, n.get());
    buffer_put_bignum(&file.b, e.get());
    buffer_put_cstring(&file.b, comment);

    // The length is taken after padding, so it is a multiple of 8. The ciphertext is written
    // straight into the space reserved at the end of file, behind the clear fields.
    uint32_t len = buffer_len(&plain.b);
    auto* cp = static_cast<uint8_t*>(buffer_append_space(&file.b, len));
    CipherState cc{};
    cipher_set_key_string(&cc, cipher, passphrase, CIPHER_ENCRYPT);
    cipher_crypt(&cc, cp, static_cast<const uint8_t*>(buffer_ptr(&plain.b)), len, 0, 0);
    cipher_cleanup(&cc);
    // The cipher state was keyed from the passphrase, so it is wiped before the stack frame goes
    // away.
    explicit_bzero(&cc, sizeof(cc));

    buffer_append(blob, buffer_ptr(&file.b), buffer_len(&file.b));
    return 1;
}

// Lends the crypto object that matches the record's type; the record still owns it. Null means
// that the type has no PEM form here.
const EVP_PKEY* pem_pkey_of(const KeyRecord* key) {
    switch (key->type) {
        case KEY_RSA:
            return key->rsa;
        case KEY_DSA:
            return key->dsa;
        case KEY_ECDSA:
            return key->ecdsa;
        default:
            return nullptr;
    }
}

// Appends the key to blob as PEM text. A passphrase of 0 characters writes it unencrypted, 1 to 4
// characters are refused, and 5 or more encrypt it. The comment has no place in this format and is
// dropped.
int key_private_pem_to_blob(const KeyRecord* key, ByteBuffer* blob, const char* passphrase,
                            const char* /*comment*/) {
    size_t len = strlen(passphrase);
    if (len > 0 && len <= 4) {
        error("passphrase too short: have %d bytes, need > 4", static_cast<int>(len));
        return 0;
    }
    const EVP_PKEY* pkey = pem_pkey_of(key);
    if (pkey == nullptr) return 0;
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        error("%s: BIO_new failed", __func__);
        return 0;
    }
    // The key's own (traditional) PEM form, encrypted with AES-128-CBC under
    // a passphrase.
    EncoderCtxPtr ectx(
        OSSL_ENCODER_CTX_new_for_pkey(pkey, OSSL_KEYMGMT_SELECT_ALL, "PEM", "type-specific", nullptr));
    // A context can exist and still have no encoder for this key and format, so the count is
    // checked too. Each later step runs only while ok holds, and a failed cipher setup therefore
    // cannot lead to an unencrypted key being written.
    bool ok = ectx && OSSL_ENCODER_CTX_get_num_encoders(ectx.get()) > 0;
    if (ok && len > 0)
        ok = OSSL_ENCODER_CTX_set_cipher(ectx.get(), "AES-128-CBC", nullptr) == 1 &&
             OSSL_ENCODER_CTX_set_passphrase(ectx.get(), reinterpret_cast<const unsigned char*>(passphrase),
                                             len) == 1;
    if (ok) ok = OSSL_ENCODER_to_bio(ectx.get(), bio.get()) == 1;
    // Empties the library's error queue, so that a failure here is not later taken for the result
    // of an unrelated call.
    ERR_clear_error();
    char* data = nullptr;
    // data points into memory that the BIO owns. It has to be copied and wiped before bio goes out
    // of scope, and it must not be freed here.
    long blen = BIO_get_mem_data(bio.get(), &data);
    if (!ok || blen <= 0) {
        // A failed encoding may already have produced part of the key, so that part is wiped as
        // well.
        if (blen > 0) OPENSSL_cleanse(data, static_cast<size_t>(blen));
        return 0;
    }
    buffer_append(blob, data, static_cast<uint32_t>(blen));
    OPENSSL_cleanse(data, static_cast<size_t>(blen));
    return 1;
}

// Writes the encoded key to filename. The file is opened without O_TRUNC on purpose: its old
// content is removed only once its mode has been dealt with, so a refusal at that step leaves the
// old file intact.
int key_save_private_file(const ByteBuffer* keybuf, const char* filename) {
    int fd = open(filename, O_WRONLY | O_CREAT, 0600);
    if (fd < 0) {
        error("open %s failed: %s.", filename, strerror(errno));
        return 0;
    }
    // An existing file keeps its mode through open(): never let a private key
    // land in a file that others can read.
    struct stat st;
    // Only the owner's bits are kept: 0644 has group and other bits set and becomes 0600, while
    // 0600 passes without a change.
    if (fstat(fd, &st) == 0 && (st.st_mode & 077) != 0 && fchmod(fd, st.st_mode & 0700) != 0) {
        error("%s: cannot restrict permissions of %s: %s", __func__, filename, strerror(errno));
        close(fd);
        return 0;
    }
    // Without this, a new key shorter than the old content would be followed by the old file's
    // tail.
    if (ftruncate(fd, 0) != 0) {
        error("open %s failed: %s.", filename, strerror(errno));
        close(fd);
        return 0;
    }
    uint32_t len = buffer_len(keybuf);
    // atomicio repeats short writes, so a count other than len is a real failure. The file is then
    // removed, since half a key is of no use and the old content is already gone.
    if (atomicio(vwrite, fd, buffer_ptr(keybuf), len) != len) {
        error("write to key file %s failed: %s", filename, strerror(errno));
        close(fd);
        unlink(filename);
        return 0;
    }
    close(fd);
    return 1;
}

// Checks the header of a protocol-1 key file; on success a copy of blob is
// left in copy, positioned after the header.
int rsa1_header_ok(const ByteBuffer* blob, ByteBuffer* copy) {
    // The length comes first because memcmp reads all 34 bytes of the header.
    if (buffer_len(blob) < AUTHFILE_ID_LEN) {
        debug3("Truncated RSA1 identifier");
        return 0;
    }
    if (memcmp(buffer_ptr(blob), authfile_id_string, AUTHFILE_ID_LEN) != 0) {
        debug3("Incorrect RSA1 identifier");
        return 0;
    }
    // Working on a copy leaves blob unconsumed, which key_parse_private needs: it parses the same
    // blob a second time for the private part.
    buffer_append(copy, buffer_ptr(blob), buffer_len(blob));
    buffer_consume(copy, AUTHFILE_ID_LEN);
    return 1;
}

// The public fields after the header: cipher number, n, e and the comment
// (new, only when commentp is given). 0 when the file is cut short.
int rsa1_read_public_fields(ByteBuffer* copy, unsigned char* cipher_type, BIGNUM* n, BIGNUM* e,
                            char** commentp) {
    // Both values are read only to move past them; nothing checks them against n.
    uint32_t reserved = 0;
    uint32_t bits = 0;
    // The calls consume the buffer from left to right, so their order is the order of the fields
    // in the file, and the first one that fails stops the chain.
    if (buffer_get_char_ret(cipher_type, copy) != 0 || buffer_get_int_ret(&reserved, copy) != 0 ||
        buffer_get_int_ret(&bits, copy) != 0 || buffer_get_bignum_ret(copy, n) != 0 ||
        buffer_get_bignum_ret(copy, e) != 0) {
        debug("Truncated RSA1 key file");
        return 0;
    }
    // The comment must be read even when nobody wants it, because the private part begins right
    // behind it. It is the last field, so on a failure there is no string for the caller to free.
    char* comment = buffer_get_cstring_ret(copy, nullptr);
    if (comment == nullptr) {
        debug("Truncated RSA1 key file");
        return 0;
    }
    if (commentp != nullptr)
        *commentp = comment;
    else
        xfree(comment);
    return 1;
}

// Needs no passphrase, as these fields are stored in the clear. That also makes it the test by
// which key_parse_private recognises a protocol-1 file.
KeyRecord* key_parse_rsa1_public_part(const ByteBuffer* blob, char** commentp) {
    ScopedBuffer copy;
    if (!rsa1_header_ok(blob, &copy.b)) return nullptr;
    BnPtr n(BN_new());
    BnPtr e(BN_new());
    if (!n || !e) fatal("%s: BN_new failed", __func__);
    unsigned char cipher_type = 0;
    char* comment = nullptr;
    if (!rsa1_read_public_fields(&copy.b, &cipher_type, n.get(), e.get(), commentp ? &comment : nullptr))
        return nullptr;
    KeyRecord* pub = key_new(KEY_RSA1);
    pub->rsa = key_rsa_pkey_new(n.get(), e.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (pub->rsa == nullptr) {
        debug("%s: unusable RSA1 public key", __func__);
        key_free(pub);
        if (comment != nullptr) xfree(comment);
        return nullptr;
    }
    // Set only on success; the string then belongs to the caller, who frees it with xfree.
    if (commentp != nullptr) *commentp = comment;
    return pub;
}

// Reads the private numbers of a decrypted protocol-1 private part after its
// check bytes and builds the key's crypto object. 1 on success.
int rsa1_install_private(ByteBuffer* plain, KeyRecord* prv, const BIGNUM* n, const BIGNUM* e) {
    BnPtr d(BN_new()), iqmp(BN_new()), q(BN_new()), p(BN_new()), dmp1(BN_new()), dmq1(BN_new());
    if (!d || !iqmp || !q || !p || !dmp1 || !dmq1) fatal("%s: BN_new failed", __func__);
    // Same order as save_private_key_rsa writes. The padding zeros behind p are left unread.
    if (buffer_get_bignum_ret(plain, d.get()) != 0 || buffer_get_bignum_ret(plain, iqmp.get()) != 0 ||
        buffer_get_bignum_ret(plain, q.get()) != 0 || buffer_get_bignum_ret(plain, p.get()) != 0) {
        debug("Truncated RSA1 private part");
        return 0;
    }
    // The next step reduces d modulo p-1 and q-1. A factor of 1 would make that modulus 0 and a
    // factor of 0 would make it -1, so damaged files are stopped here.
    if (BN_is_zero(p.get()) || BN_is_zero(q.get()) || BN_is_one(p.get()) || BN_is_one(q.get())) {
        debug("Bad RSA1 private numbers");
        return 0;
    }
    // The file does not hold dmp1 and dmq1, the exponents d mod (p-1) and d mod (q-1). With d = 27
    // and p = 11, for example, dmp1 is 7.
    rsa_generate_additional_parameters(d.get(), p.get(), q.get(), dmp1.get(), dmq1.get());
    prv->rsa = key_rsa_pkey_new(n, e, d.get(), p.get(), q.get(), dmp1.get(), dmq1.get(), iqmp.get());
    // The library's RSA keys are always blinded; only building can fail.
    if (prv->rsa == nullptr) {
        error("%s: RSA_blinding_on failed", "key_parse_private_rsa1");
        return 0;
    }
    return 1;
}

// Reads the clear fields, decrypts what is left and compares the check bytes before it trusts any
// private number. Each failure past the clear fields leaves prv null and meets at the end, where
// the comment is freed.
KeyRecord* key_parse_private_rsa1(const ByteBuffer* blob, const char* passphrase, char** commentp) {
    ScopedBuffer copy;
    if (!rsa1_header_ok(blob, &copy.b)) return nullptr;
    BnPtr n(BN_new());
    BnPtr e(BN_new());
    if (!n || !e) fatal("%s: BN_new failed", __func__);
    unsigned char cipher_type = 0;
    char* comment = nullptr;
    if (!rsa1_read_public_fields(&copy.b, &cipher_type, n.get(), e.get(), commentp ? &comment : nullptr))
        return nullptr;

    KeyRecord* prv = nullptr;
    const CipherDescriptor* cipher = cipher_by_number(cipher_type);
    // After the clear fields, the rest of the file is the private part; no length is stored for
    // it.
    uint32_t len = buffer_len(&copy.b);
    // Key-file ciphers are keyed with a 16-byte passphrase digest: a row that
    // needs more (Blowfish) cannot have written this file.
    if (cipher == nullptr || cipher_get_number(cipher) < 0 || cipher_keylen(cipher) > 16) {
        debug("Unsupported RSA1 cipher %d", cipher_type);
    } else if (len % cipher_blocksize(cipher) != 0) {
        debug("Bad RSA1 private part length %u", len);
    } else {
        ScopedBuffer plain;
        auto* cp = static_cast<uint8_t*>(buffer_append_space(&plain.b, len));
        CipherState cc{};
        // An unencrypted file takes this path too, with the cipher that its number names, so there
        // is no separate branch for it.
        cipher_set_key_string(&cc, cipher, passphrase, CIPHER_DECRYPT);
        cipher_crypt(&cc, cp, static_cast<const uint8_t*>(buffer_ptr(&copy.b)), len, 0, 0);
        cipher_cleanup(&cc);
        explicit_bzero(&cc, sizeof(cc));

        unsigned char c[4] = {};
        // An empty private part passes the block size test, since 0 is a multiple of any block
        // size; it is caught here because four bytes cannot be read. With an empty passphrase the
        // mismatch is not logged, so a try without one stays quiet.
        if (buffer_get_ret(&plain.b, c, sizeof(c)) != 0 || c[0] != c[2] || c[1] != c[3]) {
            if (strcmp(passphrase, "") != 0) debug("Bad passphrase supplied for RSA1 key");
        } else {
            prv = key_new_private(KEY_RSA1);
            // Matching check bytes do not prove the rest is sound, so a record whose numbers
            // cannot be used is thrown away again.
            if (!rsa1_install_private(&plain.b, prv, n.get(), e.get())) {
                key_free(prv);
                prv = nullptr;
            }
        }
        explicit_bzero(c, sizeof(c));
    }
    if (prv == nullptr) {
        if (comment != nullptr) xfree(comment);
        return nullptr;
    }
    if (commentp != nullptr) *commentp = comment;
    return prv;
}

// The passphrase callback of the PEM reader: never a terminal prompt.
int pem_passphrase_cb(char* buf, int size, int /*rwflag*/, void* u) {
    // u is the passphrase handed to PEM_read_bio_PrivateKey. It must not be null, as strlen reads
    // it at once.
    const char* pass = static_cast<const char*>(u);
    size_t len = strlen(pass);
    // A passphrase longer than the library's buffer makes the read fail instead of being cut
    // short. The copy carries no terminating zero; the returned length marks its end.
    if (size <= 0 || len > static_cast<size_t>(size)) return 0;
    memcpy(buf, pass, len);
    return static_cast<int>(len);
}

// Turns the library's EC key into ours: curve, public point and scalar must
// pass. 1 when acceptable.
int pem_ec_key_ok(KeyRecord* prv) {
    // The curve is found first, because the later checks need its group. A curve that has no name
    // in our table is refused even if the library knows it.
    prv->ecdsa_nid = key_ecdsa_key_to_nid(&prv->ecdsa);
    if (prv->ecdsa_nid == -1 || key_curve_nid_to_name(prv->ecdsa_nid) == nullptr) return 0;
    std::unique_ptr<EC_GROUP, EcGroupFree> group(EC_GROUP_new_by_curve_name(prv->ecdsa_nid));
    if (!group) return 0;
    std::unique_ptr<EC_POINT, EcPointFree> pub(key_ec_get_public_point(prv->ecdsa, group.get()));
    if (!pub) return 0;
    // Both validators return 0 for a good value, so the comparisons turn that into this function's
    // 1.
    return key_ec_validate_public(group.get(), pub.get()) == 0 && key_ec_validate_private(prv->ecdsa) == 0;
}

// Parses a PEM private key of the wanted type, or with KEY_UNSPEC of any of the three handled
// below. The BIO reads blob's memory in place, so blob must stay unchanged until the read is done.
KeyRecord* key_parse_private_pem(const ByteBuffer* blob, int type, const char* passphrase, char** commentp) {
    BioPtr bio(BIO_new_mem_buf(buffer_ptr(blob), static_cast<int>(buffer_len(blob))));
    if (!bio) {
        error("%s: BIO_new_mem_buf failed", __func__);
        return nullptr;
    }
    EVP_PKEY* pk =
        PEM_read_bio_PrivateKey(bio.get(), nullptr, pem_passphrase_cb, const_cast<char*>(passphrase));
    if (pk == nullptr) {
        debug("%s: PEM_read_PrivateKey failed", __func__);
        // A wrong passphrase ends up here just like text that is not PEM; callers see null for
        // both.
        ERR_clear_error();
        return nullptr;
    }
    int base_id = EVP_PKEY_get_base_id(pk);
    KeyRecord* prv = nullptr;
    const char* name = "<no key>";
    if (base_id == EVP_PKEY_RSA && (type == KEY_UNSPEC || type == KEY_RSA)) {
        prv = key_new(KEY_RSA);
        // From here the record holds pk, and key_free on the record is the only release. The last
        // branch never made a record and so frees pk directly.
        prv->rsa = pk;
        name = "rsa w/o comment";
    } else if (base_id == EVP_PKEY_DSA && (type == KEY_UNSPEC || type == KEY_DSA)) {
        prv = key_new(KEY_DSA);
        prv->dsa = pk;
        name = "dsa w/o comment";
    } else if (base_id == EVP_PKEY_EC && (type == KEY_UNSPEC || type == KEY_ECDSA)) {
        prv = key_new(KEY_ECDSA);
        prv->ecdsa = pk;
        name = "ecdsa w/o comment";
        if (!pem_ec_key_ok(prv)) {
            error("%s: bad ECDSA key", __func__);
            key_free(prv);
            prv = nullptr;
        }
    } else {
        error("%s: PEM_read_PrivateKey: mismatch or unknown EVP_PKEY save_type %d", __func__, base_id);
        EVP_PKEY_free(pk);
    }
    ERR_clear_error();
    // PEM carries no comment, so the caller gets a fixed text naming the type, in a new string.
    if (prv != nullptr && commentp != nullptr) *commentp = xstrdup(name);
    debug("read PEM private key done: type %s", prv ? key_type(prv) : "<unknown>");
    return prv;
}

// Leaves fd open; closing it is up to the caller.
KeyRecord* key_load_rsa1_public_file(int fd, const char* filename, char** commentp) {
    ScopedBuffer buffer;
    if (!key_load_file(fd, filename, &buffer.b)) return nullptr;
    KeyRecord* pub = key_parse_rsa1_public_part(&buffer.b, commentp);
    if (pub == nullptr) debug3("Could not load \"%s\" as a RSA1 public key", filename);
    return pub;
}

// Takes the first line that key_read accepts for k, whose type decides which lines qualify. Lines
// that do not parse are passed over, and 0 means none was found.
int key_read_public_text_file(KeyRecord* k, const char* filename, char** commentp) {
    FILE* f = fopen(filename, "r");
    if (f == nullptr) return 0;
    char line[KEYFILE_LINE_MAX];
    unsigned long linenum = 0;
    while (read_keyfile_line(f, filename, line, sizeof(line), &linenum) != -1) {
        char* cp = line;
        if (*cp == '#' || *cp == '\n' || *cp == '\0') continue;
        // An armoured private key: its public half is elsewhere.
        if (strncmp(cp, "-----BEGIN", 10) == 0) break;
        while (*cp == ' ' || *cp == '\t') cp++;
        if (*cp == '\0') continue;
        if (key_read(k, &cp) == 1) {
            // key_read has moved cp past the key, so what remains of the line is the comment. It
            // is cut at the line end, and the file name stands in when nothing remains.
            cp[strcspn(cp, "\r\n")] = '\0';
            if (commentp != nullptr) *commentp = xstrdup(*cp != '\0' ? cp : filename);
            explicit_bzero(line, sizeof(line));
            fclose(f);
            return 1;
        }
    }
    // The name may have led to a private key file, so the line buffer is wiped on this path too.
    explicit_bzero(line, sizeof(line));
    fclose(f);
    return 0;
}

}  // namespace

// Chooses the file format by key type: protocol-1 keys have their own, the three others use PEM,
// and any further type is refused.
int key_private_to_blob(const KeyRecord* key, ByteBuffer* blob, const char* passphrase, const char* comment) {
    switch (key->type) {
        case KEY_RSA1:
            return save_private_key_rsa(key, blob, passphrase, comment);
        case KEY_RSA:
        case KEY_DSA:
        case KEY_ECDSA:
            return key_private_pem_to_blob(key, blob, passphrase, comment);
        default:
            error("%s: cannot save key type %d", __func__, key->type);
            return 0;
    }
}

// The key is encoded completely in memory before the file is opened, so a bad passphrase or an
// unusable key does not harm an existing file.
int key_save_private(const KeyRecord* key, const char* filename, const char* passphrase,
                     const char* comment) {
    ScopedBuffer keyblob;
    if (!key_private_to_blob(key, &keyblob.b, passphrase, comment)) return 0;
    return key_save_private_file(&keyblob.b, filename);
}

// Reads all of fd into blob, replacing what was there. On every failure blob is left empty, and fd
// stays open in either case.
int key_load_file(int fd, const char* filename, ByteBuffer* blob) {
    // Keeps the messages readable without a name: "key file id failed" with one, "key file failed"
    // with null.
    const char* name = filename == nullptr ? "" : filename;
    const char* sep = filename == nullptr ? "" : " ";
    struct stat st;
    buffer_clear(blob);
    if (fstat(fd, &st) < 0) {
        error("%s: fstat of key file %.200s%sfailed: %.100s", __func__, name, sep, strerror(errno));
        return 0;
    }
    bool special = is_special_file(st.st_mode);
    if (!special && st.st_size > static_cast<off_t>(MAX_KEY_FILE_SIZE)) {
        error("%s: key file %.200s%stoo large", __func__, name, sep);
        return 0;
    }
    unsigned char buf[1024];
    for (;;) {
        // atomicio returns 0 both at the end of the file and on an error, and errno tells them
        // apart: EPIPE is the end. A file of 2500 bytes comes as 1024, 1024 and 452, and then 0
        // with EPIPE.
        errno = 0;
        size_t len = atomicio(read, fd, buf, sizeof(buf));
        if (len == 0) {
            if (errno == EPIPE) break;
            debug("%s: read from key file %.200s%sfailed: %.100s", __func__, name, sep, strerror(errno));
            buffer_clear(blob);
            explicit_bzero(buf, sizeof(buf));
            return 0;
        }
        buffer_append(blob, buf, static_cast<uint32_t>(len));
        // The limit is tested again as data arrives, since a pipe has no size to check beforehand
        // and a regular file may grow. At most one 1024-byte piece beyond the limit is ever held.
        if (buffer_len(blob) > MAX_KEY_FILE_SIZE) {
            error("%s: key file %.200s%stoo large", __func__, name, sep);
            buffer_clear(blob);
            explicit_bzero(buf, sizeof(buf));
            return 0;
        }
    }
    explicit_bzero(buf, sizeof(buf));
    // A regular file must give exactly the size seen at the start; otherwise it was being written
    // meanwhile and may be a mix of old and new content.
    if (!special && st.st_size != static_cast<off_t>(buffer_len(blob))) {
        debug("%s: key file %.200s%schanged size while reading", __func__, name, sep);
        buffer_clear(blob);
        return 0;
    }
    return 1;
}

// Looks at the open descriptor, not the name, so the file judged is the one that is read
// afterwards. For our own files, 0600 passes and 0640 is refused because of the group's read bit.
// A failing fstat counts as refused.
int key_perm_ok(int fd, const char* filename) {
    struct stat st;
    if (fstat(fd, &st) < 0) return 0;
    // A file of another user is not ours to judge.
    if (st.st_uid == getuid() && (st.st_mode & 077) != 0) {
        error("@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@");
        error("@         WARNING: UNPROTECTED PRIVATE KEY FILE!          @");
        error("@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@");
        error("Permissions 0%3.3o for '%s' are too open.", static_cast<unsigned>(st.st_mode & 0777),
              filename);
        error("It is required that your private key files are NOT accessible by others.");
        error("This private key will be ignored.");
        return 0;
    }
    return 1;
}

// KEY_UNSPEC means any PEM type and does not cover protocol-1 files; those must be asked for as
// KEY_RSA1, which is why key_parse_private tries them first.
KeyRecord* key_parse_private_type(ByteBuffer* blob, int type, const char* passphrase, char** commentp) {
    switch (type) {
        case KEY_RSA1:
            return key_parse_private_rsa1(blob, passphrase, commentp);
        case KEY_RSA:
        case KEY_DSA:
        case KEY_ECDSA:
        case KEY_UNSPEC:
            return key_parse_private_pem(blob, type, passphrase, commentp);
        default:
            error("%s: cannot parse key type %d", __func__, type);
            return nullptr;
    }
}

// Finds the format from the content. Once the clear protocol-1 fields parse, the choice is final:
// a wrong passphrase then gives null, with no attempt to read the blob as PEM.
KeyRecord* key_parse_private(ByteBuffer* blob, const char* filename, const char* passphrase,
                             char** commentp) {
    char* comment = nullptr;
    KeyRecord* pub = key_parse_rsa1_public_part(blob, commentp ? &comment : nullptr);
    if (pub != nullptr) {
        key_free(pub);
        KeyRecord* prv = key_parse_private_type(blob, KEY_RSA1, passphrase, nullptr);
        // The comment goes out with the key only.
        if (prv != nullptr && commentp != nullptr)
            *commentp = comment;
        else if (comment != nullptr)
            xfree(comment);
        return prv;
    }
    // No comment is requested, because the file name is used in place of the fixed PEM text.
    KeyRecord* prv = key_parse_private_type(blob, KEY_UNSPEC, passphrase, nullptr);
    if (prv != nullptr && commentp != nullptr) *commentp = xstrdup(filename);
    return prv;
}

// perm_ok separates the causes of a null result: 0 if the file could not be opened or its mode was
// refused, 1 if the failure came later, in reading or parsing.
KeyRecord* key_load_private_type(int type, const char* filename, const char* passphrase, char** commentp,
                                 int* perm_ok) {
    int fd = open(filename, O_RDONLY);
    if (fd < 0) {
        debug("could not open key file '%s': %s", filename, strerror(errno));
        if (perm_ok != nullptr) *perm_ok = 0;
        return nullptr;
    }
    if (!key_perm_ok(fd, filename)) {
        if (perm_ok != nullptr) *perm_ok = 0;
        error("bad permissions: ignore key: %s", filename);
        close(fd);
        return nullptr;
    }
    if (perm_ok != nullptr) *perm_ok = 1;
    ScopedBuffer buffer;
    int loaded = key_load_file(fd, filename, &buffer.b);
    close(fd);
    if (!loaded) return nullptr;
    return key_parse_private_type(&buffer.b, type, passphrase, commentp);
}

// Makes no permission check and does not close fd; both are left to the caller. The null name
// simply drops out of the messages.
KeyRecord* key_load_private_pem(int fd, int type, const char* passphrase, char** commentp) {
    ScopedBuffer buffer;
    if (!key_load_file(fd, nullptr, &buffer.b)) return nullptr;
    return key_parse_private_pem(&buffer.b, type, passphrase, commentp);
}

// Like key_load_private_type, but for callers who do not know the type: key_parse_private works it
// out from the content.
KeyRecord* key_load_private(const char* filename, const char* passphrase, char** commentp) {
    int fd = open(filename, O_RDONLY);
    if (fd < 0) {
        debug("could not open key file '%s': %s", filename, strerror(errno));
        return nullptr;
    }
    if (!key_perm_ok(fd, filename)) {
        error("bad permissions: ignore key: %s", filename);
        close(fd);
        return nullptr;
    }
    ScopedBuffer buffer;
    int loaded = key_load_file(fd, filename, &buffer.b);
    close(fd);
    if (!loaded) return nullptr;
    return key_parse_private(&buffer.b, filename, passphrase, commentp);
}

// The name is built from the private key's: id_rsa leads to id_rsa-cert.pub. The record starts as
// KEY_UNSPEC so that key_read can settle the type from the line.
KeyRecord* key_load_cert(const char* filename) {
    char* file = nullptr;
    xasprintf(&file, "%s-cert.pub", filename);
    KeyRecord* pub = key_new(KEY_UNSPEC);
    int ok = key_read_public_text_file(pub, file, nullptr);
    xfree(file);
    if (ok == 1) return pub;
    key_free(pub);
    return nullptr;
}

// Loads a private key and joins it with its certificate. It returns both together or nothing: a
// key without a usable certificate is freed, not returned plain.
KeyRecord* key_load_private_cert(int type, const char* filename, const char* passphrase, int* perm_ok) {
    switch (type) {
        case KEY_RSA:
        case KEY_DSA:
        case KEY_ECDSA:
            break;
        default:
            error("%s: unsupported key type", __func__);
            return nullptr;
    }
    KeyRecord* key = key_load_private_type(type, filename, passphrase, nullptr, perm_ok);
    if (key == nullptr) return nullptr;
    KeyRecord* pub = key_load_cert(filename);
    if (pub == nullptr) {
        key_free(key);
        return nullptr;
    }
    // The steps depend on each other: first the public halves must match, then the private record
    // is changed to its certificate type, and only then can the certificate be copied into it.
    if (key_equal_public(key, pub) == 0) {
        error("%s: certificate does not match private key %s", __func__, filename);
    } else if (key_to_certified(key, key_cert_is_legacy(pub)) != 0) {
        error("%s: key_to_certified failed", __func__);
    } else {
        key_cert_copy(pub, key);
        key_free(pub);
        return key;
    }
    key_free(key);
    key_free(pub);
    return nullptr;
}

// Only protocol-1 files are read here, since their public numbers can be had without a passphrase;
// other types give null without a message.
KeyRecord* key_load_public_type(int type, const char* filename, char** commentp) {
    if (type != KEY_RSA1) return nullptr;
    int fd = open(filename, O_RDONLY);
    if (fd < 0) return nullptr;
    KeyRecord* pub = key_load_rsa1_public_file(fd, filename, commentp);
    close(fd);
    return pub;
}

KeyRecord* key_load_public(const char* filename, char** commentp) {
    KeyRecord* pub = key_load_public_type(KEY_RSA1, filename, commentp);
    if (pub != nullptr) return pub;

    // A protocol-1 public key line, then any protocol-2 key line, in the
    // file itself; then in the file's ".pub" companion.
    pub = key_new(KEY_RSA1);
    if (key_read_public_text_file(pub, filename, commentp) == 1) return pub;
    key_free(pub);

    // A new record is needed because the last one was fixed to KEY_RSA1. This one is used for both
    // the file and its companion, as a failed search leaves it with the caller.
    pub = key_new(KEY_UNSPEC);
    if (key_read_public_text_file(pub, filename, commentp) == 1) return pub;
    char file[DERIVED_NAME_MAX];
    // snprintf returns the full length wanted, so a result of 1024 or more means the name was cut.
    // A name of 1019 characters still fits with ".pub" and the zero; one of 1020 skips the
    // companion.
    int n = snprintf(file, sizeof(file), "%s.pub", filename);
    if (n > 0 && static_cast<size_t>(n) < sizeof(file) && key_read_public_text_file(pub, file, commentp) == 1)
        return pub;
    key_free(pub);
    return nullptr;
}

// Returns 1 if the key is listed, 0 if it is not or the file does not exist, and -1 if the file
// exists but cannot be opened. Callers must not treat -1 as found.
int key_in_file(const KeyRecord* key, const char* filename, int strict_type) {
    int (*key_compare)(const KeyRecord*, const KeyRecord*) = strict_type ? key_equal : key_equal_public;
    FILE* f = fopen(filename, "r");
    if (f == nullptr) {
        if (errno == ENOENT) {
            debug("%s: keyfile \"%s\" missing", __func__, filename);
            return 0;
        }
        error("%s: could not open keyfile \"%s\": %s", __func__, filename, strerror(errno));
        return -1;
    }
    char line[KEYFILE_LINE_MAX];
    unsigned long linenum = 0;
    int ret = 0;
    while (read_keyfile_line(f, filename, line, sizeof(line), &linenum) != -1) {
        char* cp = line;
        while (*cp == ' ' || *cp == '\t') cp++;
        if (*cp == '\0' || *cp == '\n' || *cp == '#') continue;
        // Each line gets a fresh record, so nothing from a line that failed to parse can affect
        // the next comparison. It is freed before the loop is left on a match.
        KeyRecord* pub = key_new(KEY_UNSPEC);
        if (key_read(pub, &cp) == 1 && key_compare(key, pub)) ret = 1;
        key_free(pub);
        if (ret == 1) break;
    }
    fclose(f);
    return ret;
}

}  // namespace velk

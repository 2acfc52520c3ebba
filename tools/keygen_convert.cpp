// velk-keygen key conversions: exports (-e) of keys as RFC 4716 blocks,
// SubjectPublicKeyInfo (PKCS8) or PKCS#1 (PEM) public keys, and imports (-i)
// of the same, with the foreign private-key blob of the RFC 4716 armour.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/pem.h>

#include "crypto/authfile.h"
#include "crypto/key.h"
#include "crypto/rsa.h"
#include "support/base64.h"
#include "support/bufaux.h"
#include "support/xmalloc.h"
#include "tools/keygen.h"

namespace velk {

namespace {

// Turns one key between the program's own form and three foreign public formats, plus one foreign
// private format on import, with the result on stdout. Both entry points first settle the input
// file through need_input_file, then switch on keygen.convert_format, and both end the process
// instead of returning. An export loads a KeyRecord and hands it to a writer that exits by itself.
// An import lets a reader build the KeyRecord and then writes it in one common step, as a public
// line or as a private key. The global keygen supplies the file name and format throughout, so it
// must be filled in beforehand.
constexpr char BEGIN_PUBLIC[] = "---- BEGIN SSH2 PUBLIC KEY ----";
constexpr char END_PUBLIC[] = "---- END SSH2 PUBLIC KEY ----";
constexpr char BEGIN_PRIVATE[] = "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----";
// First word of the private blob; do_convert_private_velk2_from_blob rejects a blob that starts
// with anything else.
constexpr uint32_t PRIVATE_MAGIC = 0x3f6ff9eb;
// read_text_line gives up once 1023 characters are stored, before it looks for the line ending, so
// the longest accepted line has 1022.
constexpr size_t TEXT_LINE_SIZE = 1024;
// Room for 8095 base64 characters and the terminator. Base64 shrinks by a quarter when decoded, so
// a blob array of the same size has space to spare.
constexpr size_t ENCODED_SIZE = 8096;

// Wipes a number before releasing it, since these pointers hold private exponents and primes.
// Early returns from the blob readers are covered as well.
struct BnFree {
    void operator()(BIGNUM* bn) const {
        BN_clear_free(bn);
    }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// The result of fclose is ignored, which loses nothing because open_input only opens for reading.
struct FileClose {
    void operator()(FILE* f) const {
        fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

// Without -f, asks for the file; one that cannot be examined ends the job.
void need_input_file(struct passwd* pw) {
    // The prompt has to come before the stat below and before open_input, as both take the name
    // from keygen.identity_file.
    if (!keygen.have_identity) ask_key_filename(pw, "Enter file in which the key is");
    struct stat st;
    if (stat(keygen.identity_file, &st) < 0)
        fatal("%s: %s: %s", keygen_progname, keygen.identity_file, strerror(errno));
}

// Never yields a null stream, so the readers use the result unchecked; the file closes when their
// FilePtr goes out of scope.
FilePtr open_input() {
    FILE* f = fopen(keygen.identity_file, "r");
    if (f == nullptr) fatal("%s: %s: %s", keygen_progname, keygen.identity_file, strerror(errno));
    return FilePtr(f);
}

// Lends the pointer; the record goes on owning it. Null stands for a type with no key here, which
// do_convert_to_pkcs8 rules out with its own switch before calling.
EVP_PKEY* pkey_of(const KeyRecord* k) {
    switch (key_type_plain(k->type)) {
        case KEY_RSA1:
        case KEY_RSA:
            return k->rsa;
        case KEY_DSA:
            return k->dsa;
        case KEY_ECDSA:
            return k->ecdsa;
        default:
            return nullptr;
    }
}

// ---- exports ----

[[noreturn]] void do_convert_to_rfc4716(const struct passwd* pw, const KeyRecord* k) {
    if (k->type == KEY_RSA1) {
        fprintf(stderr, "version 1 keys are not supported\n");
        exit(1);
    }
    unsigned char* blob = nullptr;
    uint32_t len = 0;
    // A return of 0 means failure. On success the blob belongs to this function, which frees it
    // after the dump.
    if (key_to_blob(k, &blob, &len) == 0) {
        fprintf(stderr, "key_to_blob failed\n");
        exit(1);
    }
    char* comment = nullptr;
    xasprintf(&comment, "%u-bit %s, converted by %s@%s from Taldrin", key_size(k), key_type(k), pw->pw_name,
              keygen.hostname);
    fprintf(stdout, "%s\n", BEGIN_PUBLIC);
    // The cut keeps the header short: 10 characters before the text, at most 60 of text and the
    // closing quote make 71, within the 72 that RFC 4716 allows for a line.
    fprintf(stdout, "Comment: \"%.60s\"\n", comment);  // cut to 60 characters
    xfree(comment);
    dump_base64(stdout, blob, len);
    fprintf(stdout, "%s\n", END_PUBLIC);
    xfree(blob);
    exit(0);
}

[[noreturn]] void do_convert_to_pkcs8(const KeyRecord* k) {
    const char* failed = nullptr;
    // Settles the error text and refuses other types before anything reaches stdout. The write
    // itself is the same call for all accepted types.
    switch (key_type_plain(k->type)) {
        case KEY_RSA1:
        case KEY_RSA:
            failed = "PEM_write_RSA_PUBKEY failed";
            break;
        case KEY_DSA:
            failed = "PEM_write_DSA_PUBKEY failed";
            break;
        case KEY_ECDSA:
            failed = "PEM_write_EC_PUBKEY failed";
            break;
        default:
            fatal("%s: unsupported key type %s", "do_convert_to_pkcs8", key_type(k));
    }
    if (!PEM_write_PUBKEY(stdout, pkey_of(k))) fatal("%s", failed);
    exit(0);
}

[[noreturn]] void do_convert_to_pem(const KeyRecord* k) {
    int plain = key_type_plain(k->type);
    // PKCS#1 describes RSA keys only, so DSA and ECDSA keys stop here, and k->rsa can be used
    // below.
    if (plain != KEY_RSA && plain != KEY_RSA1)
        fatal("%s: unsupported key type %s", "do_convert_to_pem", key_type(k));
    // The PKCS#1 RSAPublicKey structure.
    OSSL_ENCODER_CTX* ctx =
        OSSL_ENCODER_CTX_new_for_pkey(k->rsa, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
    if (ctx == nullptr || OSSL_ENCODER_to_fp(ctx, stdout) != 1) fatal("PEM_write_RSAPublicKey failed");
    OSSL_ENCODER_CTX_free(ctx);
    exit(0);
}

// ---- the foreign private-key blob ----

void buffer_get_bignum_bits(ByteBuffer* b, BIGNUM* value) {
    // The length prefix counts bits, so it is rounded up to whole bytes: 1025 bits give (1025 + 7)
    // / 8 = 129 bytes. A prefix of 0 reads no bytes and gives the value 0.
    uint32_t bits = buffer_get_int(b);
    uint32_t bytes = (bits + 7) / 8;
    // BN_bin2bn reads straight from the buffer's memory and knows nothing of its end, so the
    // length has to be checked first.
    if (buffer_len(b) < bytes)
        fatal("buffer_get_bignum_bits: input buffer too small: need %d have %d", static_cast<int>(bytes),
              static_cast<int>(buffer_len(b)));
    if (BN_bin2bn(static_cast<const unsigned char*>(buffer_ptr(b)), static_cast<int>(bytes), value) ==
        nullptr)
        fatal("buffer_get_bignum_bits: BN_bin2bn failed");
    // Moves on only after the conversion, leaving the buffer at the next number's prefix for the
    // following call.
    buffer_consume(b, bytes);
}

// Reads the next number in the buffer, so the order of calls decides which number is which. The
// caller owns the result.
BnPtr get_bits(ByteBuffer* b) {
    BnPtr bn(BN_new());
    if (bn == nullptr) fatal("BN_new failed");
    buffer_get_bignum_bits(b, bn.get());
    return bn;
}

KeyRecord* rsa_from_blob(ByteBuffer* b) {
    unsigned long e = buffer_get_char(b);
    debug("e %lx", e);
    // A first byte below 30 is taken as the top of a three-byte exponent, a larger one as the
    // whole exponent. Bytes 01 00 01 go from 1 to 0x100 to 0x10001, which is 65537; a first byte
    // of 37 is used as it is.
    if (e < 30) {
        e <<= 8;
        e += buffer_get_char(b);
        debug("e %lx", e);
        e <<= 8;
        e += buffer_get_char(b);
        debug("e %lx", e);
    }
    BnPtr bn_e(BN_new());
    if (bn_e == nullptr || !BN_set_word(bn_e.get(), e)) fatal("BN_set_word failed");
    // The declarators are initialised from left to right, so this is the order of the numbers in
    // the blob: d, n, iqmp, q, p. Reordering them, or moving the reads into function arguments,
    // whose evaluation order is not fixed, would mix up the numbers.
    BnPtr d = get_bits(b), n = get_bits(b), iqmp = get_bits(b), q = get_bits(b), p = get_bits(b);
    BnPtr dmp1(BN_new()), dmq1(BN_new());
    if (dmp1 == nullptr || dmq1 == nullptr) fatal("BN_new failed");
    // A factor below 2 leaves no modulus for the exponents: not a key.
    if (BN_cmp(p.get(), BN_value_one()) <= 0 || BN_cmp(q.get(), BN_value_one()) <= 0) return nullptr;
    // The blob does not carry these two exponents, so they are derived from d and the factors. The
    // check above must come first.
    rsa_generate_additional_parameters(d.get(), p.get(), q.get(), dmp1.get(), dmq1.get());
    // The BnPtrs still own the numbers passed here and free them on return.
    EVP_PKEY* pkey =
        key_rsa_pkey_new(n.get(), bn_e.get(), d.get(), p.get(), q.get(), dmp1.get(), dmq1.get(), iqmp.get());
    if (pkey == nullptr) return nullptr;
    KeyRecord* key = key_new_private(KEY_RSA);
    key->rsa = pkey;
    return key;
}

KeyRecord* dsa_from_blob(ByteBuffer* b) {
    // Blob order again, with g ahead of q. The call below takes q ahead of g, so the two lists
    // differ on purpose.
    BnPtr p = get_bits(b), g = get_bits(b), q = get_bits(b), pub = get_bits(b), priv = get_bits(b);
    EVP_PKEY* pkey = key_dsa_pkey_new(p.get(), q.get(), g.get(), pub.get(), priv.get());
    if (pkey == nullptr) return nullptr;
    KeyRecord* key = key_new_private(KEY_DSA);
    key->dsa = pkey;
    return key;
}

// Signs a test text and checks the signature with the public half: the
// parts of a damaged key can disagree and still sign.
bool key_works(const KeyRecord* key) {
    // sizeof counts the terminating zero, so 11 bytes are signed. The check passes the same size,
    // and the two must stay equal.
    static constexpr unsigned char data[] = "abcde12345";
    unsigned char* sig = nullptr;
    uint32_t slen = 0;
    // A failure to sign ends the program; only a signature that does not verify makes this
    // function return false.
    if (key_sign(key, &sig, &slen, data, sizeof(data)) != 0)
        fatal("do_convert_private_velk2_from_blob: sign failed");
    KeyRecord* pub = key_from_private(key);
    int ok = key_verify(pub, sig, slen, data, sizeof(data));
    key_free(pub);
    xfree(sig);
    // Only exactly 1 counts as verified, so an error code of another value is not mistaken for
    // success.
    return ok == 1;
}

// Reads the header fields in order (magic, a number, type, cipher, three numbers) and leaves the
// rest to the reader for the key type. Null means the blob was refused; otherwise the caller owns
// a key that has passed key_works.
KeyRecord* do_convert_private_velk2_from_blob(const unsigned char* blob, uint32_t blen) {
    ScopedBuffer b;
    buffer_append(&b.b, blob, blen);
    uint32_t magic = buffer_get_int(&b.b);
    if (magic != PRIVATE_MAGIC) {
        error("bad magic 0x%x != 0x%x", magic, PRIVATE_MAGIC);
        return nullptr;
    }
    uint32_t i1 = buffer_get_int(&b.b);
    char* type = buffer_get_cstring(&b.b, nullptr);
    char* cipher = buffer_get_cstring(&b.b, nullptr);
    uint32_t i2 = buffer_get_int(&b.b), i3 = buffer_get_int(&b.b), i4 = buffer_get_int(&b.b);
    debug("ignore (%d %d %d %d)", static_cast<int>(i1), static_cast<int>(i2), static_cast<int>(i3),
          static_cast<int>(i4));
    KeyRecord* key = nullptr;
    // Although the armour line says ENCRYPTED, only blobs whose cipher is "none" can be read.
    if (strcmp(cipher, "none") != 0) {
        error("unsupported cipher %s", cipher);
    } else if (strstr(type, "dsa") != nullptr) {
        // The type is matched by substring, "dsa" before "rsa". A type with neither leaves key
        // null, and the caller then reports the failed decode.
        key = dsa_from_blob(&b.b);
    } else if (strstr(type, "rsa") != nullptr) {
        key = rsa_from_blob(&b.b);
    }
    // Both strings are released before the null check, so refused and accepted blobs alike free
    // them.
    xfree(type);
    xfree(cipher);
    if (key == nullptr) return nullptr;
    // Left-over bytes are reported but do not reject the key; the signature test below decides.
    if (buffer_len(&b.b) != 0)
        error("do_convert_private_velk2_from_blob: remaining bytes in key blob %d",
              static_cast<int>(buffer_len(&b.b)));
    if (!key_works(key)) {
        key_free(key);
        return nullptr;
    }
    return key;
}

// ---- imports ----

// One line without its ending; -1 at the end of input, even after part of a line.
int read_text_line(FILE* fp, char* line, size_t size) {
    size_t pos = 0;
    // The text is terminated from the start and after each character, so the caller can use strlen
    // on it instead of the return value.
    line[0] = '\0';
    for (;;) {
        if (pos >= size - 1) {
            fprintf(stderr, "input line too long.\n");
            exit(1);
        }
        int c = fgetc(fp);
        switch (c) {
            case EOF:
                return -1;
            case '\r':
                // Accepts CR LF as one ending and a lone CR as an ending too. After a lone CR the
                // character just read belongs to the next line and is pushed back.
                c = fgetc(fp);
                if (c != EOF && c != '\n' && ungetc(c, fp) == EOF) {
                    fprintf(stderr, "unget: %s\n", strerror(errno));
                    exit(1);
                }
                return static_cast<int>(pos);
            case '\n':
                return static_cast<int>(pos);
            default:
                line[pos++] = static_cast<char>(c);
                line[pos] = '\0';
        }
    }
}

// Gathers the base64 text between the armour lines into one string, decodes it and builds the key.
// is_private is set from the BEGIN line found on the way and selects the blob reader, so it must
// be final before the decode.
void do_convert_from_rfc4716(KeyRecord** k, int* is_private) {
    FilePtr fp = open_input();
    char encoded[ENCODED_SIZE] = "";
    char line[TEXT_LINE_SIZE];
    int escaped = 0;
    size_t used = 0;
    *is_private = 0;
    while (read_text_line(fp.get(), line, sizeof(line)) != -1) {
        size_t len = strlen(line);
        // A line that continues another: whatever it holds, it is not key text.
        if (escaped > 0) {
            // The count is renewed when this line ends in a backslash too, so a header may run
            // over several lines and all of them are skipped.
            escaped--;
            if (len > 0 && line[len - 1] == '\\') escaped++;
            continue;
        }
        if (len > 0 && line[len - 1] == '\\') escaped++;
        // Base64 text contains no dash, colon or space, so this test cannot drop key data.
        if (strncmp(line, "----", 4) == 0 || strstr(line, ": ") != nullptr) {
            if (strstr(line, BEGIN_PRIVATE) != nullptr) *is_private = 1;
            // Anything after the END line is ignored.
            if (strstr(line, " END ") != nullptr) break;
            continue;
        }
        if (used + len >= sizeof(encoded)) break;
        // Copies the terminator as well, which the next line overwrites; encoded is thus a
        // complete string after every line.
        memcpy(encoded + used, line, len + 1);
        used += len;
    }
    // Three padding signs after whole groups of four form no group, so they are cut: "AAAA===" has
    // 7 characters, 7 % 4 is 3, and 4 remain.
    if (used % 4 == 3 && used >= 3 && strcmp(encoded + used - 3, "===") == 0) encoded[used -= 3] = '\0';
    unsigned char blob[ENCODED_SIZE];
    int blen = uudecode(encoded, blob, sizeof(blob));
    if (blen < 0) {
        fprintf(stderr, "uudecode failed.\n");
        exit(1);
    }
    *k = *is_private ? do_convert_private_velk2_from_blob(blob, static_cast<uint32_t>(blen))
                     : key_from_blob(blob, static_cast<uint32_t>(blen));
    // Wiped because both may hold a private key, and before the check below can exit. The compiler
    // may not drop explicit_bzero as it could a plain memset.
    explicit_bzero(blob, sizeof(blob));
    explicit_bzero(encoded, sizeof(encoded));
    if (*k == nullptr || (*k)->type == KEY_UNSPEC) {
        fprintf(stderr, "decode blob failed.\n");
        exit(1);
    }
}

void do_convert_from_pkcs8(KeyRecord** k) {
    FilePtr fp = open_input();
    EVP_PKEY* pkey = PEM_read_PUBKEY(fp.get(), nullptr, nullptr, nullptr);
    if (pkey == nullptr)
        fatal("%s: %s is not a recognised public key format", "do_convert_from_pkcs8", keygen.identity_file);
    // In each accepted case the new record takes over pkey, so it is not freed here.
    switch (EVP_PKEY_get_base_id(pkey)) {
        case EVP_PKEY_RSA:
            *k = key_new(KEY_RSA);
            (*k)->rsa = pkey;
            return;
        case EVP_PKEY_DSA:
            *k = key_new(KEY_DSA);
            (*k)->dsa = pkey;
            return;
        case EVP_PKEY_EC: {
            int nid = key_ecdsa_key_to_nid(&pkey);
            // An EC key on a curve that has no known nid is refused, since the record must store
            // the nid beside the key.
            if (nid == -1)
                fatal("%s: unsupported pubkey type %d", "do_convert_from_pkcs8", EVP_PKEY_get_base_id(pkey));
            *k = key_new(KEY_ECDSA);
            (*k)->ecdsa_nid = nid;
            (*k)->ecdsa = pkey;
            return;
        }
        default:
            fatal("%s: unsupported pubkey type %d", "do_convert_from_pkcs8", EVP_PKEY_get_base_id(pkey));
    }
}

void do_convert_from_pem(KeyRecord** k) {
    FilePtr fp = open_input();
    EVP_PKEY* pkey = nullptr;
    // The decoder stores its result through &pkey when it runs, so pkey must outlive ctx.
    // "type-specific" with "RSA" selects PKCS#1.
    OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "PEM", "type-specific", "RSA",
                                                          EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
    if (ctx == nullptr || OSSL_DECODER_from_fp(ctx, fp.get()) != 1 || pkey == nullptr)
        fatal("%s: unrecognised raw private key format", "do_convert_from_pem");
    OSSL_DECODER_CTX_free(ctx);
    *k = key_new(KEY_RSA);
    (*k)->rsa = pkey;
}

}  // namespace

void do_convert_to(struct passwd* pw) {
    need_input_file(pw);
    // The public half is tried first because every export needs nothing more; a private key, which
    // may need a passphrase, is only the fallback.
    KeyRecord* k = key_load_public(keygen.identity_file, nullptr);
    if (k == nullptr) k = load_private_with_prompt(keygen.identity_file);
    if (k == nullptr) {
        fprintf(stderr, "load failed\n");
        exit(1);
    }
    // The cases need no break because each writer is noreturn. One that returned would fall into
    // the next format.
    switch (keygen.convert_format) {
        case FMT_RFC4716:
            do_convert_to_rfc4716(pw, k);
        case FMT_PKCS8:
            do_convert_to_pkcs8(k);
        case FMT_PEM:
            do_convert_to_pem(k);
        default:
            fatal("%s: unknown key format %d", "do_convert_to", keygen.convert_format);
    }
}

void do_convert_from(struct passwd* pw) {
    need_input_file(pw);
    KeyRecord* k = nullptr;
    // Only the RFC 4716 reader can set this; the other two formats are read as public keys.
    int is_private = 0;
    switch (keygen.convert_format) {
        case FMT_RFC4716:
            do_convert_from_rfc4716(&k, &is_private);
            break;
        case FMT_PKCS8:
            do_convert_from_pkcs8(&k);
            break;
        case FMT_PEM:
            do_convert_from_pem(&k);
            break;
        default:
            fatal("%s: unknown key format %d", "do_convert_from", keygen.convert_format);
    }
    int ok = 0;
    if (!is_private) {
        ok = key_write(k, stdout);
        if (ok) fprintf(stdout, "\n");
    } else {
        switch (k->type) {
            case KEY_RSA:
            case KEY_DSA:
            case KEY_ECDSA: {
                ScopedBuffer pem;
                // The comparison with the buffer length catches a short write, and fwrite is not
                // reached if the encoding fails.
                ok = key_private_to_blob(k, &pem.b, "", nullptr) &&
                     fwrite(buffer_ptr(&pem.b), 1, buffer_len(&pem.b), stdout) == buffer_len(&pem.b);
                break;
            }
            default:
                fatal("%s: unsupported key type %s", "do_convert_from", key_type(k));
        }
    }
    // stdout is buffered, so a full disk may show only at this flush. Leaving it to exit would
    // lose the error and report success.
    if (!ok || fflush(stdout) != 0) {
        fprintf(stderr, "key write failed\n");
        exit(1);
    }
    key_free(k);
    exit(0);
}

}  // namespace velk

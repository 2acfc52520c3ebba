#include "crypto/authfile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "crypto/cipher.h"
#include "crypto/rsa.h"
#include "support/bufaux.h"
#include "support/log.h"
#include "support/xmalloc.h"
#include "tests/common/log_capture.h"

namespace velk {
namespace {

using Bytes = std::vector<unsigned char>;

struct KeyFree {
    void operator()(KeyRecord* k) const {
        if (k != nullptr) key_free(k);
    }
};
using KeyPtr = std::unique_ptr<KeyRecord, KeyFree>;

struct BnFree {
    void operator()(BIGNUM* b) const {
        BN_clear_free(b);
    }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// A private temporary directory per test.
class AuthFile : public testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/velk-authfile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const std::string& name) const {
        return dir + "/" + name;
    }
};

struct Keys {
    KeyPtr rsa1, rsa, dsa, ec256, ec384, ec521;
};
const Keys& keys() {
    static Keys* k = [] {
        auto* r = new Keys;
        r->rsa1.reset(key_generate(KEY_RSA1, 1024));
        r->rsa.reset(key_generate(KEY_RSA, 1024));
        r->dsa.reset(key_generate(KEY_DSA, 1024));
        r->ec256.reset(key_generate(KEY_ECDSA, 256));
        r->ec384.reset(key_generate(KEY_ECDSA, 384));
        r->ec521.reset(key_generate(KEY_ECDSA, 521));
        return r;
    }();
    return *k;
}

std::string read_file(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string& p, const std::string& data, mode_t mode = 0600) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    fchmod(fd, mode);
    close(fd);
}

mode_t file_mode(const std::string& p) {
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// The key's public line, as key files carry it.
std::string public_line(const KeyRecord* k) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    EXPECT_EQ(key_write(k, f), 1);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

// A signature by the loaded key that the original key accepts.
bool signs_like(const KeyRecord* loaded, const KeyRecord* original) {
    const unsigned char data[] = "data to sign";
    unsigned char* sig = nullptr;
    uint32_t slen = 0;
    if (key_sign(loaded, &sig, &slen, data, sizeof(data)) != 0) return false;
    int ok = key_verify(original, sig, slen, data, sizeof(data));
    xfree(sig);
    return ok == 1;
}

// The loaded protocol-1 key decrypts what the original's public half encrypted
// (its private numbers, CRT ones included, are consistent).
bool decrypts_like(const KeyRecord* loaded, const KeyRecord* original) {
    BnPtr in(BN_new()), enc(BN_new()), dec(BN_new());
    BN_set_word(in.get(), 0x5e55104e);
    rsa_public_encrypt(enc.get(), in.get(), original->rsa);
    return rsa_private_decrypt(dec.get(), enc.get(), loaded->rsa) == 4 && BN_cmp(dec.get(), in.get()) == 0;
}

BnPtr rsa_param(const KeyRecord* k, const char* name) {
    return BnPtr(key_pkey_get_bn(k->rsa, name));
}

TEST_F(AuthFile, SaveAndLoadEveryTypeWithAndWithoutPassphrase) {
    const Keys& k = keys();
    struct {
        const KeyRecord* key;
        const char* pem_label;  // null: protocol-1 file
    } cases[] = {
        {k.rsa1.get(), nullptr},
        {k.rsa.get(), "-----BEGIN RSA PRIVATE KEY-----"},
        {k.dsa.get(), "-----BEGIN DSA PRIVATE KEY-----"},
        {k.ec256.get(), "-----BEGIN EC PRIVATE KEY-----"},
        {k.ec384.get(), "-----BEGIN EC PRIVATE KEY-----"},
        {k.ec521.get(), "-----BEGIN EC PRIVATE KEY-----"},
    };
    for (const auto& c : cases) {
        for (const char* pass : {"", "correct horse"}) {
            SCOPED_TRACE(std::string(key_type(c.key)) + " passphrase '" + pass + "'");
            std::string file = path(std::string("id_") + key_type(c.key) + (pass[0] ? "_enc" : ""));
            ASSERT_EQ(key_save_private(c.key, file.c_str(), pass, "the comment"), 1);
            EXPECT_EQ(file_mode(file), 0600u);
            std::string text = read_file(file);
            if (c.pem_label != nullptr) {
                EXPECT_EQ(text.rfind(c.pem_label, 0), 0u);
                EXPECT_EQ(text.find("DEK-Info: AES-128-CBC,") != std::string::npos, pass[0] != '\0');
                EXPECT_EQ(text.find("the comment"), std::string::npos);
            } else {
                EXPECT_EQ(static_cast<unsigned char>(text.at(34)), pass[0] ? 3 : 0);
            }

            char* comment = nullptr;
            KeyPtr loaded(key_load_private(file.c_str(), pass, &comment));
            ASSERT_NE(loaded, nullptr);
            EXPECT_EQ(loaded->type, c.key->type);
            EXPECT_EQ(key_equal_public(loaded.get(), c.key), 1);
            EXPECT_EQ(comment, std::string(c.pem_label ? file : "the comment"));
            xfree(comment);
            if (c.key->type != KEY_RSA1) {
                EXPECT_TRUE(signs_like(loaded.get(), c.key));
            } else {
                EXPECT_TRUE(decrypts_like(loaded.get(), c.key));
            }
            if (c.key->type == KEY_ECDSA) {
                EXPECT_EQ(loaded->ecdsa_nid, c.key->ecdsa_nid);
            }

            if (pass[0] != '\0') {
                comment = nullptr;
                EXPECT_EQ(key_load_private(file.c_str(), "wrong passphrase", &comment), nullptr);
                EXPECT_EQ(comment, nullptr);
                EXPECT_EQ(key_load_private(file.c_str(), "", nullptr), nullptr);
            }
        }
    }
}

TEST_F(AuthFile, LoadPrivateTypeChecksKindAndReportsPermissions) {
    const Keys& k = keys();
    std::string rsa = path("rsa"), rsa1 = path("rsa1");
    ASSERT_EQ(key_save_private(k.rsa.get(), rsa.c_str(), "", "c"), 1);
    ASSERT_EQ(key_save_private(k.rsa1.get(), rsa1.c_str(), "", "c"), 1);
    struct {
        int type;
        const std::string* file;
        bool found;
        const char* msg;
    } cases[] = {
        {KEY_RSA, &rsa, true, nullptr},
        {KEY_UNSPEC, &rsa, true, nullptr},
        {KEY_DSA, &rsa, false,
         "key_parse_private_pem: PEM_read_PrivateKey: mismatch or unknown EVP_PKEY save_type 6"},
        {KEY_ECDSA, &rsa, false,
         "key_parse_private_pem: PEM_read_PrivateKey: mismatch or unknown EVP_PKEY save_type 6"},
        {KEY_RSA1, &rsa, false, "Incorrect RSA1 identifier"},
        {KEY_RSA1, &rsa1, true, nullptr},
        {KEY_RSA, &rsa1, false, "key_parse_private_pem: PEM_read_PrivateKey failed"},
        {KEY_RSA_CERT, &rsa, false, "key_parse_private_type: cannot parse key type 4"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        int perm = -1;
        KeyPtr key(key_load_private_type(c.type, c.file->c_str(), "", nullptr, &perm));
        EXPECT_EQ(key != nullptr, c.found) << c.type;
        EXPECT_EQ(perm, 1);
        if (c.msg != nullptr) {
            EXPECT_TRUE(log.has(c.msg)) << log.all();
        }
    }
    int perm = -1;
    LogCapture log;
    std::string missing = path("missing");
    EXPECT_EQ(key_load_private_type(KEY_RSA, missing.c_str(), "", nullptr, &perm), nullptr);
    EXPECT_EQ(perm, 0);
    EXPECT_TRUE(log.has("could not open key file '" + missing + "': No such file or directory")) << log.all();
    chmod(rsa.c_str(), 0640);
    perm = -1;
    EXPECT_EQ(key_load_private_type(KEY_RSA, rsa.c_str(), "", nullptr, &perm), nullptr);
    EXPECT_EQ(perm, 0);
    EXPECT_TRUE(log.has("bad permissions: ignore key: " + rsa)) << log.all();
}

TEST_F(AuthFile, PermissionCheck) {
    std::string file = path("key");
    write_file(file, "x", 0640);
    int fd = open(file.c_str(), O_RDONLY);
    {
        LogCapture log;
        EXPECT_EQ(key_perm_ok(fd, file.c_str()), 0);
        std::vector<std::string> want = {
            "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@",
            "@         WARNING: UNPROTECTED PRIVATE KEY FILE!          @",
            "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@",
            "Permissions 0640 for '" + file + "' are too open.",
            "It is required that your private key files are NOT accessible by others.",
            "This private key will be ignored.",
        };
        EXPECT_EQ(log.lines, want);
    }
    for (mode_t m : {0600, 0400, 0700}) {
        fchmod(fd, m);
        EXPECT_EQ(key_perm_ok(fd, file.c_str()), 1) << m;
    }
    for (mode_t m : {0604, 0620, 0601}) {
        fchmod(fd, m);
        EXPECT_EQ(key_perm_ok(fd, file.c_str()), 0) << m;
    }
    if (geteuid() == 0) {
        // Another user's file is not judged.
        fchmod(fd, 0644);
        ASSERT_EQ(fchown(fd, 65534, 65534), 0);
        EXPECT_EQ(key_perm_ok(fd, file.c_str()), 1);
    }
    close(fd);
    EXPECT_EQ(key_perm_ok(-1, file.c_str()), 0);
}

TEST_F(AuthFile, SaveRefusalsLeaveExistingFileAlone) {
    const Keys& k = keys();
    std::string file = path("existing");
    write_file(file, "old contents");
    KeyPtr cert_type(key_demote(k.rsa.get()));
    ASSERT_EQ(key_to_certified(cert_type.get(), 0), 0);
    struct {
        const KeyRecord* key;
        const char* pass;
        const char* msg;
    } cases[] = {
        {k.rsa.get(), "four", "passphrase too short: have 4 bytes, need > 4"},
        {k.ec256.get(), "a", "passphrase too short: have 1 bytes, need > 4"},
        {cert_type.get(), "", "key_private_to_blob: cannot save key type 4"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(key_save_private(c.key, file.c_str(), c.pass, "c"), 0);
        EXPECT_TRUE(log.has(c.msg)) << log.all();
        EXPECT_EQ(read_file(file), "old contents");
    }
    // A public key has no private file.
    KeyPtr pub(key_from_private(k.dsa.get()));
    EXPECT_EQ(key_save_private(pub.get(), file.c_str(), "", "c"), 0);
    EXPECT_EQ(read_file(file), "old contents");

    ASSERT_EQ(key_save_private(k.rsa.get(), file.c_str(), "fiveb", "c"), 1);
    EXPECT_NE(read_file(file).find("DEK-Info: AES-128-CBC,"), std::string::npos);

    LogCapture log;
    std::string nodir = path("no/such/dir");
    EXPECT_EQ(key_save_private(k.rsa.get(), nodir.c_str(), "", "c"), 0);
    EXPECT_TRUE(log.has("open " + nodir + " failed: No such file or directory.")) << log.all();
}

TEST_F(AuthFile, SavingOverAnOpenFileRestrictsItsMode) {
    std::string file = path("shared");
    write_file(file, std::string(5000, 'x'), 0644);
    ASSERT_EQ(key_save_private(keys().ec256.get(), file.c_str(), "", "c"), 1);
    EXPECT_EQ(file_mode(file), 0600u);
    std::string text = read_file(file);
    EXPECT_EQ(text.rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);
    const std::string end = "-----END EC PRIVATE KEY-----\n";
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    EXPECT_LT(text.size(), 5000u);
}

// Protocol-1 files built here field by field.

struct Rsa1Parts {
    BnPtr n, e, d, iqmp, q, p;
};
Rsa1Parts rsa1_parts(const KeyRecord* k) {
    return {rsa_param(k, OSSL_PKEY_PARAM_RSA_N),       rsa_param(k, OSSL_PKEY_PARAM_RSA_E),
            rsa_param(k, OSSL_PKEY_PARAM_RSA_D),       rsa_param(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1),
            rsa_param(k, OSSL_PKEY_PARAM_RSA_FACTOR2), rsa_param(k, OSSL_PKEY_PARAM_RSA_FACTOR1)};
}

Bytes to_bytes(const ByteBuffer* b) {
    auto* p = static_cast<const unsigned char*>(buffer_ptr(b));
    return Bytes(p, p + buffer_len(b));
}

// The private part in the clear: check bytes, d, iqmp, q, p, zero padding.
Bytes rsa1_private_part(const Rsa1Parts& parts, const unsigned char check[4]) {
    ByteBuffer b;
    buffer_init(&b);
    buffer_append(&b, check, 4);
    buffer_put_bignum(&b, parts.d.get());
    buffer_put_bignum(&b, parts.iqmp.get());
    buffer_put_bignum(&b, parts.q.get());
    buffer_put_bignum(&b, parts.p.get());
    while (buffer_len(&b) % 8) buffer_put_char(&b, 0);
    Bytes out = to_bytes(&b);
    buffer_free(&b);
    return out;
}

Bytes rsa1_file(const Rsa1Parts& parts, int cipher_num, const char* pass, const char* comment) {
    ByteBuffer b;
    buffer_init(&b);
    const char header[] = "VELK PRIVATE KEY FILE FORMAT 1.1\n";
    buffer_append(&b, header, sizeof(header));
    buffer_put_char(&b, cipher_num);
    buffer_put_int(&b, 0);
    buffer_put_int(&b, static_cast<uint32_t>(BN_num_bits(parts.n.get())));
    buffer_put_bignum(&b, parts.n.get());
    buffer_put_bignum(&b, parts.e.get());
    buffer_put_cstring(&b, comment);
    const unsigned char check[4] = {0x12, 0x34, 0x12, 0x34};
    Bytes plain = rsa1_private_part(parts, check);
    Bytes enc(plain.size());
    CipherState cc{};
    cipher_set_key_string(&cc, cipher_by_number(cipher_num), pass, CIPHER_ENCRYPT);
    cipher_crypt(&cc, enc.data(), plain.data(), static_cast<uint32_t>(plain.size()), 0, 0);
    cipher_cleanup(&cc);
    buffer_append(&b, enc.data(), static_cast<uint32_t>(enc.size()));
    Bytes out = to_bytes(&b);
    buffer_free(&b);
    return out;
}

KeyPtr parse_private(const Bytes& file, const char* pass, char** comment = nullptr) {
    ByteBuffer b;
    buffer_init(&b);
    buffer_append(&b, file.data(), static_cast<uint32_t>(file.size()));
    KeyPtr k(key_parse_private(&b, "name", pass, comment));
    buffer_free(&b);
    return k;
}

TEST_F(AuthFile, Rsa1FileLayoutWrittenByUs) {
    const KeyRecord* key = keys().rsa1.get();
    std::string file = path("rsa1");
    ASSERT_EQ(key_save_private(key, file.c_str(), "", "my comment"), 1);
    std::string t = read_file(file);
    Bytes got(t.begin(), t.end());
    Rsa1Parts parts = rsa1_parts(key);
    // Everything but the check bytes is fixed by the key: rebuild the file
    // with the check bytes we find and compare whole.
    size_t priv_at = got.size() - rsa1_private_part(parts, got.data()).size();
    const unsigned char* check = got.data() + priv_at;
    EXPECT_EQ(check[0], check[2]);
    EXPECT_EQ(check[1], check[3]);
    Bytes want = rsa1_file(parts, 0, "", "my comment");
    std::copy(check, check + 4, want.begin() + static_cast<long>(priv_at));
    EXPECT_EQ(got, want);
    EXPECT_EQ((got.size() - priv_at) % 8, 0u);
}

TEST_F(AuthFile, Rsa1FilesOfEveryTableCipherLoad) {
    const KeyRecord* key = keys().rsa1.get();
    Rsa1Parts parts = rsa1_parts(key);
    for (int cipher_num : {0, 2, 3}) {
        SCOPED_TRACE(cipher_num);
        const char* pass = cipher_num == 0 ? "" : "secret words";
        Bytes file = rsa1_file(parts, cipher_num, pass, "fixture");
        char* comment = nullptr;
        KeyPtr k = parse_private(file, pass, &comment);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->type, KEY_RSA1);
        EXPECT_EQ(key_equal_public(k.get(), key), 1);
        EXPECT_STREQ(comment, "fixture");
        xfree(comment);
        // The rebuilt key has working CRT numbers.
        BnPtr dmp1 = rsa_param(k.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1);
        BnPtr want = rsa_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
        ASSERT_NE(dmp1, nullptr);
        EXPECT_EQ(BN_cmp(dmp1.get(), want.get()), 0);
        if (cipher_num != 0) {
            LogCapture log;
            comment = nullptr;
            EXPECT_EQ(parse_private(file, "not it", &comment), nullptr);
            EXPECT_EQ(comment, nullptr);
            EXPECT_TRUE(log.has("Bad passphrase supplied for RSA1 key")) << log.all();
        }
    }
    LogCapture log;
    EXPECT_EQ(parse_private(rsa1_file(parts, 3, "secret words", "c"), ""), nullptr);
    EXPECT_FALSE(log.has("Bad passphrase supplied for RSA1 key"));
    Bytes unknown = rsa1_file(parts, 0, "", "c");
    // 1 is no cipher; Blowfish (6) needs a longer key than a passphrase
    // digest gives.
    for (unsigned char num : {1, 6}) {
        unknown[34] = num;
        EXPECT_EQ(parse_private(unknown, "pass phrase"), nullptr);
        EXPECT_TRUE(log.has("Unsupported RSA1 cipher " + std::to_string(num))) << log.all();
    }
}

TEST_F(AuthFile, DamagedRsa1FilesAreRefusedWithoutEndingTheProgram) {
    Rsa1Parts parts = rsa1_parts(keys().rsa1.get());
    Bytes whole = rsa1_file(parts, 0, "", "comment");
    size_t priv_at = whole.size() - rsa1_private_part(parts, whole.data()).size();
    struct {
        size_t len;
        const char* msg;
    } cases[] = {
        {33, "Truncated RSA1 identifier"},
        {34, "Truncated RSA1 key file"},
        {40, "Truncated RSA1 key file"},
        {60, "Truncated RSA1 key file"},                  // inside n
        {priv_at - 3, "Truncated RSA1 key file"},         // inside the comment
        {priv_at + 3, "Bad RSA1 private part length 3"},  // not whole blocks
        {priv_at + 16, "Truncated RSA1 private part"},    // inside d
        {priv_at + 0, "Bad passphrase supplied for RSA1 key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        LogCapture log;
        Bytes cut(whole.begin(), whole.begin() + static_cast<long>(c.len));
        EXPECT_EQ(parse_private(cut, c.len == priv_at ? "x" : ""), nullptr);
        EXPECT_TRUE(log.has(c.msg)) << log.all();
    }
    // Check bytes that match over numbers that make no key.
    const unsigned char check[4] = {1, 2, 1, 2};
    Rsa1Parts zero = rsa1_parts(keys().rsa1.get());
    BN_one(zero.p.get());
    Bytes bad = whole;
    Bytes priv = rsa1_private_part(zero, check);
    bad.resize(priv_at);
    bad.insert(bad.end(), priv.begin(), priv.end());
    LogCapture log;
    EXPECT_EQ(parse_private(bad, ""), nullptr);
}

TEST_F(AuthFile, ForeignPemKinds) {
    struct {
        const char* algorithm;
        const char* arg;
        bool pkcs8;
        bool accepted;
    } cases[] = {
        {"RSA", nullptr, true, true},
        {"EC", "P-384", true, true},
        {"EC", "P-224", false, false},  // a curve the protocol has no name for
        {"ED25519", nullptr, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algorithm);
        EVP_PKEY* pk =
            c.arg ? EVP_PKEY_Q_keygen(nullptr, nullptr, c.algorithm, c.arg)
                  : (std::string(c.algorithm) == "RSA"
                         ? EVP_PKEY_Q_keygen(nullptr, nullptr, c.algorithm, static_cast<size_t>(1024))
                         : EVP_PKEY_Q_keygen(nullptr, nullptr, c.algorithm));
        ASSERT_NE(pk, nullptr);
        BIO* bio = BIO_new(BIO_s_mem());
        if (c.pkcs8)
            PEM_write_bio_PKCS8PrivateKey(bio, pk, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                          const_cast<char*>("pkcs8 pass"));
        else
            PEM_write_bio_PrivateKey(bio, pk, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        long len = BIO_get_mem_data(bio, &data);
        Bytes pem(data, data + len);
        BIO_free(bio);
        EVP_PKEY_free(pk);
        LogCapture log;
        KeyPtr k = parse_private(pem, c.pkcs8 ? "pkcs8 pass" : "");
        EXPECT_EQ(k != nullptr, c.accepted) << log.all();
        if (c.pkcs8) {
            EXPECT_EQ(parse_private(pem, ""), nullptr);
        }
        if (std::string(c.arg ? c.arg : "") == "P-224") {
            EXPECT_TRUE(log.has("key_parse_private_pem: bad ECDSA key")) << log.all();
        }
    }
}

TEST_F(AuthFile, LoadFileSizeLimits) {
    struct {
        size_t size;
        bool ok;
    } cases[] = {{0, true}, {1, true}, {MAX_KEY_FILE_SIZE, true}, {MAX_KEY_FILE_SIZE + 1, false}};
    for (const auto& c : cases) {
        std::string file = path("sized");
        write_file(file, std::string(c.size, 'k'));
        int fd = open(file.c_str(), O_RDONLY);
        ByteBuffer b;
        buffer_init(&b);
        buffer_put_cstring(&b, "stale");
        LogCapture log;
        EXPECT_EQ(key_load_file(fd, file.c_str(), &b), c.ok ? 1 : 0) << c.size;
        EXPECT_EQ(buffer_len(&b), c.ok ? c.size : 0u);
        if (!c.ok) {
            EXPECT_TRUE(log.has("key_load_file: key file " + file + " too large")) << log.all();
        }
        buffer_free(&b);
        close(fd);
    }
    // Pipes have no size to check up front: the limit holds as data arrives.
    signal(SIGPIPE, SIG_IGN);
    for (size_t size : {MAX_KEY_FILE_SIZE, MAX_KEY_FILE_SIZE + 1}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::thread writer([fd = fds[1], size] {
            std::string data(size, 'p');
            size_t off = 0;
            while (off < size) {
                ssize_t n = write(fd, data.data() + off, size - off);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            close(fd);
        });
        ByteBuffer b;
        buffer_init(&b);
        LogCapture log;
        int ok = key_load_file(fds[0], nullptr, &b);
        close(fds[0]);
        writer.join();
        EXPECT_EQ(ok, size == MAX_KEY_FILE_SIZE ? 1 : 0);
        if (!ok) {
            EXPECT_TRUE(log.has("key_load_file: key file too large")) << log.all();
        }
        buffer_free(&b);
    }
}

TEST_F(AuthFile, LoadFileNoticesSizeChange) {
    // procfs files claim size 0 but have contents.
    int fd = open("/proc/self/status", O_RDONLY);
    ASSERT_GE(fd, 0);
    ByteBuffer b;
    buffer_init(&b);
    LogCapture log;
    EXPECT_EQ(key_load_file(fd, "status", &b), 0);
    EXPECT_EQ(buffer_len(&b), 0u);
    EXPECT_TRUE(log.has("key_load_file: key file status changed size while reading")) << log.all();
    close(fd);
    buffer_free(&b);
}

TEST_F(AuthFile, LoadPublicSearchOrderAndComments) {
    // A file name of exactly len characters under the test directory.
    auto long_path = [this](size_t len) {
        std::string p = dir;
        while (len - p.size() > 201) {
            p += "/" + std::string(200, 'd');
            mkdir(p.c_str(), 0700);
        }
        return p + "/" + std::string(len - p.size() - 1, 'f');
    };
    const Keys& k = keys();
    std::string rsa_priv = path("id_rsa");
    ASSERT_EQ(key_save_private(k.rsa.get(), rsa_priv.c_str(), "", "c"), 1);
    write_file(rsa_priv + ".pub", public_line(k.rsa.get()) + " user@host\n");
    std::string rsa1_priv = path("identity");
    ASSERT_EQ(key_save_private(k.rsa1.get(), rsa1_priv.c_str(), "", "rsa1 comment"), 1);
    std::string bare = path("bare.pub");
    write_file(bare, "# a comment line\n\n" + public_line(k.ec256.get()) + "\n");
    std::string rsa1_line = path("rsa1.pub");
    write_file(rsa1_line, public_line(k.rsa1.get()) + " old style\r\n");
    std::string pem_only = path("pem_only");
    ASSERT_EQ(key_save_private(k.dsa.get(), pem_only.c_str(), "", "c"), 1);

    struct {
        const std::string* file;
        const KeyRecord* want;  // null: nothing found
        std::string comment;
    } cases[] = {
        {&rsa_priv, k.rsa.get(), " user@host"},
        {&rsa1_priv, k.rsa1.get(), "rsa1 comment"},
        {&bare, k.ec256.get(), bare},
        {&rsa1_line, k.rsa1.get(), " old style"},
        {&pem_only, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.file);
        char* comment = nullptr;
        KeyPtr pub(key_load_public(c.file->c_str(), &comment));
        if (c.want == nullptr) {
            EXPECT_EQ(pub, nullptr);
            continue;
        }
        ASSERT_NE(pub, nullptr);
        EXPECT_EQ(pub->type, c.want->type);
        EXPECT_EQ(key_equal_public(pub.get(), c.want), 1);
        ASSERT_NE(comment, nullptr);
        EXPECT_EQ(comment, c.comment);
        xfree(comment);
    }
    EXPECT_EQ(key_load_public_type(KEY_RSA, rsa1_priv.c_str(), nullptr), nullptr);
    KeyPtr half(key_load_public_type(KEY_RSA1, rsa1_priv.c_str(), nullptr));
    ASSERT_NE(half, nullptr);
    EXPECT_EQ(key_pkey_has_private(half->rsa), 0);

    // The ".pub" companion is looked for only while its name fits 1024 bytes.
    for (size_t len : {1019, 1020}) {
        std::string name = long_path(len);
        ASSERT_EQ(key_save_private(k.rsa.get(), name.c_str(), "", "c"), 1);
        write_file(name + ".pub", public_line(k.rsa.get()) + "\n");
        KeyPtr found(key_load_public(name.c_str(), nullptr));
        EXPECT_EQ(found != nullptr, len == 1019) << len;
    }
}

// A version 01 user certificate of key, signed by ca.
KeyPtr certify(const KeyRecord* key, const KeyRecord* ca) {
    KeyPtr cert(key_from_private(key));
    EXPECT_EQ(key_to_certified(cert.get(), 0), 0);
    cert->cert->type = CERT_TYPE_USER;
    cert->cert->key_id = xstrdup("test id");
    cert->cert->valid_after = 0;
    cert->cert->valid_before = ~0ULL;
    EXPECT_EQ(key_certify(cert.get(), ca), 0);
    return cert;
}

TEST_F(AuthFile, PrivateKeyWithCertificate) {
    const Keys& k = keys();
    std::string file = path("id_ecdsa");
    ASSERT_EQ(key_save_private(k.ec256.get(), file.c_str(), "passphrase", "c"), 1);
    KeyPtr cert = certify(k.ec256.get(), k.rsa.get());
    write_file(file + "-cert.pub", public_line(cert.get()) + " cert comment\n");

    KeyPtr loaded_cert(key_load_cert(file.c_str()));
    ASSERT_NE(loaded_cert, nullptr);
    EXPECT_EQ(loaded_cert->type, KEY_ECDSA_CERT);
    int perm = -1;
    KeyPtr joined(key_load_private_cert(KEY_ECDSA, file.c_str(), "passphrase", &perm));
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(perm, 1);
    EXPECT_EQ(joined->type, KEY_ECDSA_CERT);
    EXPECT_EQ(key_equal(joined.get(), cert.get()), 1);
    EXPECT_TRUE(signs_like(joined.get(), k.ec256.get()));

    LogCapture log;
    EXPECT_EQ(key_load_private_cert(KEY_RSA1, file.c_str(), "passphrase", nullptr), nullptr);
    EXPECT_TRUE(log.has("key_load_private_cert: unsupported key type"));
    std::string other = path("other");
    ASSERT_EQ(key_save_private(k.ec384.get(), other.c_str(), "", "c"), 1);
    write_file(other + "-cert.pub", public_line(cert.get()) + "\n");
    EXPECT_EQ(key_load_private_cert(KEY_ECDSA, other.c_str(), "", nullptr), nullptr);
    EXPECT_TRUE(log.has("key_load_private_cert: certificate does not match private key " + other))
        << log.all();
    std::string nocert = path("nocert");
    ASSERT_EQ(key_save_private(k.ec384.get(), nocert.c_str(), "", "c"), 1);
    EXPECT_EQ(key_load_private_cert(KEY_ECDSA, nocert.c_str(), "", nullptr), nullptr);
}

TEST_F(AuthFile, KeyInFile) {
    const Keys& k = keys();
    KeyPtr cert = certify(k.rsa.get(), k.ec256.get());
    std::string list = path("authorized");
    write_file(list, "# keys\n\n   \n garbage line\n\t" + public_line(k.dsa.get()) + " dsa\n" +
                         public_line(k.rsa.get()) + "\n");
    std::string certs = path("certs");
    write_file(certs, public_line(cert.get()) + "\n");
    struct {
        const KeyRecord* key;
        const std::string* file;
        int strict;
        int expect;
    } cases[] = {
        {k.dsa.get(), &list, 0, 1},  {k.rsa.get(), &list, 1, 1},  {k.ec256.get(), &list, 0, 0},
        {cert.get(), &list, 0, 1},   {cert.get(), &list, 1, 0},   {cert.get(), &certs, 1, 1},
        {k.rsa.get(), &certs, 0, 1}, {k.rsa.get(), &certs, 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(key_in_file(c.key, c.file->c_str(), c.strict), c.expect)
            << key_type(c.key) << " " << *c.file << " strict " << c.strict;

    LogCapture log;
    std::string missing = path("missing");
    EXPECT_EQ(key_in_file(k.rsa.get(), missing.c_str(), 0), 0);
    EXPECT_TRUE(log.has("key_in_file: keyfile \"" + missing + "\" missing")) << log.all();
    std::string unopenable = list + "/below";
    EXPECT_EQ(key_in_file(k.rsa.get(), unopenable.c_str(), 0), -1);
    EXPECT_TRUE(log.has("key_in_file: could not open keyfile \"" + unopenable + "\": Not a directory"))
        << log.all();
}

TEST_F(AuthFile, LoadPrivatePemFromDescriptor) {
    const Keys& k = keys();
    std::string file = path("pem");
    ASSERT_EQ(key_save_private(k.dsa.get(), file.c_str(), "descriptor", "c"), 1);
    for (int type : {KEY_DSA, KEY_UNSPEC, KEY_RSA}) {
        int fd = open(file.c_str(), O_RDONLY);
        char* comment = nullptr;
        KeyPtr key(key_load_private_pem(fd, type, "descriptor", &comment));
        close(fd);
        EXPECT_EQ(key != nullptr, type != KEY_RSA) << type;
        if (key) {
            EXPECT_STREQ(comment, "dsa w/o comment");
            xfree(comment);
        } else {
            EXPECT_EQ(comment, nullptr);
        }
    }
}

}  // namespace
}  // namespace velk

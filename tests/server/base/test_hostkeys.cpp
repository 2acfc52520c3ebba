/*
 * Tests how host keys and certificates are loaded from files into the global sensitive_data,
 * looked up there, reduced to their public halves and destroyed. The key files are generated once
 * and shared, while each test gets fresh server options and an emptied store. A test names its
 * files to load(), which fills the options and runs load_host_keys, and then checks the store's
 * slots, the advertised algorithm list and the captured log messages. Many checks compare
 * pointers, because the lookups must hand out the store's own records and not equal copies.
 */
#include "server/base/hostkeys.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "crypto/authfile.h"
#include "crypto/key.h"
#include "protocol/compat.h"
#include "server/base/servconf.h"
#include "support/config.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {
namespace {

// Paths only. orphan_cert certifies a key that is never written to a file, not_a_cert is the plain
// public half of the rsa key, and nothing is ever created at missing.
struct Files {
    std::string dir;
    std::string rsa, dsa, ecdsa, rsa1, rsa_cert, orphan_cert, not_a_cert, missing;
};

// A file of a freshly generated key; the key itself is not kept.
std::string new_key_file(const std::string& dir, const char* name, int type, uint32_t bits);

// The helpers that return a value use EXPECT and not ASSERT, because gtest's fatal assertions
// return from the function without a value and so compile only in void functions.
std::string write_key(const std::string& dir, const char* name, KeyRecord* k) {
    std::string path = dir + "/" + name;
    EXPECT_EQ(key_save_private(k, path.c_str(), "", name), 1);
    return path;
}

std::string write_public(const std::string& dir, const char* name, const KeyRecord* k) {
    std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(key_write(k, f), 1);
    fputs("\n", f);
    fclose(f);
    return path;
}

// Makes a host certificate for the subject, signed by ca, in a new record that the caller frees.
// The type, key id and end of validity are covered by the signature, so they have to be set before
// key_certify. With the largest 64-bit value as its end, the certificate does not expire.
KeyRecord* certify(const KeyRecord* subject, const KeyRecord* ca) {
    KeyRecord* k = key_from_private(subject);
    EXPECT_EQ(key_to_certified(k, 0), 0);
    k->cert->type = CERT_TYPE_HOST;
    k->cert->key_id = xstrdup("host");
    k->cert->valid_before = UINT64_MAX;
    EXPECT_EQ(key_certify(k, ca), 0);
    return k;
}

std::string new_key_file(const std::string& dir, const char* name, int type, uint32_t bits) {
    KeyRecord* k = key_generate(type, bits);
    std::string path = write_key(dir, name, k);
    key_free(k);
    return path;
}

std::string cert_file(const std::string& dir, const char* name, const KeyRecord* subject,
                      const KeyRecord* ca) {
    KeyRecord* cert = certify(subject, ca);
    std::string path = write_public(dir, name, cert);
    key_free(cert);
    return path;
}

// Key files made once for the whole binary: key generation is slow.
const Files& files() {
    // The lambda runs on the first call only; later calls return the same paths. The keys made
    // inside it are freed once their files are written.
    static Files f = [] {
        Files x;
        char tmpl[] = "/tmp/velk-hostkeys-XXXXXX";
        x.dir = mkdtemp(tmpl);
        KeyRecord* rsa = key_generate(KEY_RSA, 1024);
        KeyRecord* other = key_generate(KEY_RSA, 1024);
        KeyRecord* ca = key_generate(KEY_ECDSA, 256);
        x.rsa = write_key(x.dir, "rsa", rsa);
        x.dsa = new_key_file(x.dir, "dsa", KEY_DSA, 1024);
        x.ecdsa = new_key_file(x.dir, "ecdsa", KEY_ECDSA, 256);
        x.rsa1 = new_key_file(x.dir, "rsa1", KEY_RSA1, 1024);
        x.rsa_cert = cert_file(x.dir, "rsa-cert.pub", rsa, ca);
        x.orphan_cert = cert_file(x.dir, "orphan-cert.pub", other, ca);
        x.not_a_cert = write_public(x.dir, "rsa.pub", rsa);
        x.missing = x.dir + "/missing";
        for (KeyRecord* k : {rsa, other, ca}) key_free(k);
        return x;
    }();
    return f;
}

void collect(LogLevel, const char* msg, void* ctx) {
    static_cast<std::vector<std::string>*>(ctx)->emplace_back(msg);
}

class HostKeysTest : public ::testing::Test {
protected:
    // The key files are made first, so that nothing logged while generating them lands in logs.
    // The store is global and may still hold another test's keys, so it is emptied here as well as
    // in TearDown, and the two protocol flags are cleared by hand.
    void SetUp() override {
        files();
        initialize_server_options(&o);
        log_init("test", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_AUTH, 1);
        set_log_handler(collect, &logs);
        destroy_sensitive_data();
        sensitive_data.has_v1_key = sensitive_data.has_v2_key = 0;
    }
    void TearDown() override {
        // The handler goes first, since it holds a pointer to logs, which dies with the fixture.
        set_log_handler(nullptr, nullptr);
        destroy_sensitive_data();
        free_server_options(&o);
    }
    // Appends the given files to the option lists in order, so a key's position in the argument is
    // also its slot in sensitive_data.host_keys. Certificates have no such position: each lands in
    // the slot of the key it matches.
    void load(std::vector<std::string> keys, std::vector<std::string> certs = {},
              int protocol = VELK_PROTO_2) {
        o.protocol = protocol;
        for (const auto& k : keys) o.host_key_files[o.num_host_key_files++] = xstrdup(k.c_str());
        for (const auto& c : certs)
            o.host_certificate_files[o.num_host_certificate_files++] = xstrdup(c.c_str());
        load_host_keys(&o);
    }
    // Compares the whole message, so a text that is merely part of a longer message does not
    // count.
    bool logged(const std::string& text) const {
        for (const auto& l : logs)
            if (l == text) return true;
        return false;
    }
    static std::string list() {
        char* s = list_hostkey_types();
        std::string r = s;
        xfree(s);
        return r;
    }
    ServerConfig o;
    // Grows for as long as the fixture lives; running SetUp again within a test does not empty it.
    std::vector<std::string> logs;
};

TEST_F(HostKeysTest, EachKeyIsFollowedByItsCertificate) {
    load({files().rsa, files().dsa}, {files().rsa_cert});
    // The certificate comes between the two keys, and not at the end, because it belongs to the
    // first one.
    EXPECT_EQ(list(), "ssh-rsa,ssh-rsa-cert-v01" VELK_AT ",ssh-dss");
    EXPECT_TRUE(logged("host certificate: #0 type 4 RSA-CERT"));
}

TEST_F(HostKeysTest, ProtocolOneKeysAddNoAlgorithm) {
    load({files().rsa1, files().ecdsa}, {}, VELK_PROTO_1 | VELK_PROTO_2);
    EXPECT_EQ(list(), "ecdsa-sha2-nistp256");
    // The protocol 1 key is an alias of slot 0 and not a second record, which matters when the
    // keys are demoted or destroyed.
    EXPECT_EQ(sensitive_data.v1_host_key, sensitive_data.host_keys[0]);
}

TEST_F(HostKeysTest, LookupsByTypeAndIndex) {
    load({files().rsa, files().dsa}, {files().rsa_cert});
    KeyRecord* rsa = sensitive_data.host_keys[0];
    KeyRecord* cert = sensitive_data.host_certs[0];
    ASSERT_NE(cert, nullptr);

    // For a certificate type the two lookups differ: the public one gives the certificate, the
    // private one the plain key it was made for. A type with no loaded record gives null from
    // both, so KEY_DSA_CERT finds nothing although a DSA key is loaded.
    struct Case {
        int type;
        KeyRecord* pub;
        KeyRecord* priv;
    } cases[] = {
        {KEY_RSA, rsa, rsa},
        {KEY_RSA_CERT, cert, rsa},
        {KEY_DSA, sensitive_data.host_keys[1], sensitive_data.host_keys[1]},
        {KEY_ECDSA, nullptr, nullptr},
        {KEY_DSA_CERT, nullptr, nullptr},
        {KEY_RSA1, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(get_hostkey_public_by_type(c.type), c.pub);
        EXPECT_EQ(get_hostkey_private_by_type(c.type), c.priv);
    }

    EXPECT_EQ(get_hostkey_index(cert), 0);
    EXPECT_EQ(get_hostkey_index(sensitive_data.host_keys[1]), 1);
    // An equal key in a record of its own is not one of the store's.
    KeyRecord* copy = key_load_public(files().rsa_cert.c_str(), nullptr);
    ASSERT_NE(copy, nullptr);
    ASSERT_TRUE(key_equal(copy, cert));
    EXPECT_EQ(get_hostkey_index(copy), -1);
    key_free(copy);

    EXPECT_EQ(get_hostkey_by_index(0), rsa);
    EXPECT_EQ(get_hostkey_by_index(1), sensitive_data.host_keys[1]);
    EXPECT_EQ(get_hostkey_by_index(-1), nullptr);
    // Two keys are loaded, so 2 is the first index past the end.
    EXPECT_EQ(get_hostkey_by_index(2), nullptr);
}

TEST_F(HostKeysTest, BadFilesAreLoggedAndSkipped) {
    // A file that fails still uses up its slot: slot 0 stays null and the RSA key lands in slot 1.
    // The three certificate files fail for different reasons: the first is a real certificate
    // without its key, the second matches the loaded key but is no certificate, and the third does
    // not exist.
    load({files().missing, files().rsa}, {files().orphan_cert, files().not_a_cert, files().missing});
    EXPECT_EQ(sensitive_data.host_keys[0], nullptr);
    EXPECT_NE(sensitive_data.host_keys[1], nullptr);
    EXPECT_EQ(sensitive_data.host_certs[0], nullptr);
    EXPECT_EQ(sensitive_data.host_certs[1], nullptr);
    EXPECT_TRUE(logged("Could not load host key: " + files().missing));
    EXPECT_TRUE(logged("No matching private key for certificate: " + files().orphan_cert));
    EXPECT_TRUE(logged("Certificate file is not a certificate: " + files().not_a_cert));
    EXPECT_TRUE(logged("Could not load host certificate: " + files().missing));
    EXPECT_EQ(list(), "ssh-rsa");
}

TEST_F(HostKeysTest, ALaterCertificateReplacesAnEarlierOne) {
    load({files().rsa}, {files().rsa_cert, files().rsa_cert});
    KeyRecord* cert = sensitive_data.host_certs[0];
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(get_hostkey_public_by_type(KEY_RSA_CERT), cert);
    EXPECT_EQ(list(), "ssh-rsa,ssh-rsa-cert-v01" VELK_AT);
}

TEST_F(HostKeysTest, ProtocolsWithoutKeysAreSwitchedOff) {
    // A protocol stays on only if it was asked for and a key of its kind was loaded. With rsa1
    // alone, for instance, asking for both leaves protocol 1. A null message means that the log is
    // not checked.
    struct Case {
        std::vector<std::string> keys;
        int protocol;
        int expected;
        const char* message;
    } cases[] = {
        {{files().rsa1, files().rsa}, VELK_PROTO_1 | VELK_PROTO_2, VELK_PROTO_1 | VELK_PROTO_2, nullptr},
        {{files().rsa1},
         VELK_PROTO_1 | VELK_PROTO_2,
         VELK_PROTO_1,
         "Disabling protocol version 2. Could not load host key"},
        {{files().ecdsa},
         VELK_PROTO_1 | VELK_PROTO_2,
         VELK_PROTO_2,
         "Disabling protocol version 1. Could not load host key"},
        {{files().rsa1, files().rsa}, VELK_PROTO_2, VELK_PROTO_2, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // gtest has already run SetUp once, so that state is torn down before each case; the last
        // case is left to gtest's own TearDown.
        TearDown();
        SetUp();
        load(c.keys, {}, c.protocol);
        EXPECT_EQ(o.protocol, c.expected);
        if (c.message != nullptr) {
            EXPECT_TRUE(logged(c.message));
        }
    }
}

TEST_F(HostKeysTest, NoUsableKeyEndsTheDaemon) {
    // Without the handler the message goes to stderr, which is where EXPECT_EXIT looks for it. The
    // RSA1 key does load, but it cannot serve protocol 2, the only one asked for.
    set_log_handler(nullptr, nullptr);
    EXPECT_EXIT(load({files().missing, files().rsa1}, {}, VELK_PROTO_2), testing::ExitedWithCode(1),
                "velkd: no hostkeys available -- exiting.");
}

TEST_F(HostKeysTest, DemotionLeavesPublicKeysOnly) {
    load({files().rsa1, files().rsa, files().dsa}, {files().rsa_cert}, VELK_PROTO_1 | VELK_PROTO_2);
    sensitive_data.ephemeral_key = key_generate(KEY_RSA1, 768);
    // The certificate sits in slot 1, beside the RSA key it belongs to; the RSA1 key has slot 0.
    KeyRecord* cert = sensitive_data.host_certs[1];
    demote_sensitive_data();

    for (int i = 0; i < sensitive_data.num_host_keys; i++)
        EXPECT_EQ(key_pkey_has_private(sensitive_data.host_keys[i]->type == KEY_DSA
                                           ? sensitive_data.host_keys[i]->dsa
                                           : sensitive_data.host_keys[i]->rsa),
                  0)
            << i;
    EXPECT_EQ(key_pkey_has_private(sensitive_data.ephemeral_key->rsa), 0);
    // The alias has to follow slot 0: if demotion put a new record there without updating it, the
    // alias would still point to the old one.
    EXPECT_EQ(sensitive_data.v1_host_key, sensitive_data.host_keys[0]);
    EXPECT_EQ(sensitive_data.v1_host_key->type, KEY_RSA1);
    EXPECT_EQ(get_hostkey_private_by_type(KEY_RSA_CERT), sensitive_data.host_keys[1]);
    EXPECT_EQ(sensitive_data.host_certs[1], cert);  // certificates are public already
    EXPECT_EQ(key_pkey_has_private(get_hostkey_private_by_type(KEY_RSA)->rsa), 0);
}

TEST_F(HostKeysTest, DestructionReleasesEverything) {
    load({files().rsa1, files().rsa}, {files().rsa_cert}, VELK_PROTO_1 | VELK_PROTO_2);
    sensitive_data.ephemeral_key = key_generate(KEY_RSA1, 768);
    // A non-zero fill, so that the later check for zeros can tell a wiped secret from one that was
    // never set.
    memset(sensitive_data.v1_secret, 0xa5, sizeof(sensitive_data.v1_secret));
    destroy_sensitive_data();

    EXPECT_EQ(sensitive_data.ephemeral_key, nullptr);
    EXPECT_EQ(sensitive_data.v1_host_key, nullptr);
    for (int i = 0; i < sensitive_data.num_host_keys; i++) {
        EXPECT_EQ(sensitive_data.host_keys[i], nullptr);
        EXPECT_EQ(sensitive_data.host_certs[i], nullptr);
    }
    for (uint8_t b : sensitive_data.v1_secret) EXPECT_EQ(b, 0);
    EXPECT_EQ(get_hostkey_public_by_type(KEY_RSA), nullptr);
    EXPECT_EQ(list(), "");
}

}  // namespace
}  // namespace velk

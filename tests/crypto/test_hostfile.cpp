/*
 * Drives the known-hosts code through real files in a temporary directory. File templates name
 * keys by short marks such as $A; expand() turns these into key text, load_hostkeys() collects the
 * lines that fit one host, and check_key_in_hostkeys() judges a key against that list. Other tests
 * cover the pieces on their own: hashed names, salts, markers, key parsing and appending lines.
 * The keys are made once and shared, while directory and captured log lines belong to one test at
 * a time, and some refusals are told apart only by the exact log text.
 */
#include "crypto/hostfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/key.h"
#include "support/base64.h"
#include "support/log.h"
#include "support/xmalloc.h"
#include "tests/common/log_capture.h"

namespace velk {
namespace {

// The public-key text of a key as key_write writes it.
std::string key_text(const KeyRecord* k) {
    char* buf = nullptr;
    size_t len = 0;
    // buf and len are final only once the stream is closed, so they are read after fclose.
    FILE* f = open_memstream(&buf, &len);
    EXPECT_EQ(key_write(k, f), 1);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

// Builds a host certificate for the public half of subject, signed by ca. The steps depend on
// their order: key_to_certified gives the record its certificate part, the fields are filled in,
// and key_certify then signs them, so a field set later would not be covered. The signed record is
// swapped for one decoded from its own blob. The caller owns the result; with no principals the
// list stays null and the count 0.
KeyRecord* host_cert(const KeyRecord* subject, const KeyRecord* ca,
                     std::vector<std::string> principals = {}) {
    KeyRecord* k = key_from_private(subject);
    EXPECT_EQ(key_to_certified(k, 0), 0);
    KeyCertificate* c = k->cert;
    c->type = CERT_TYPE_HOST;
    c->serial = 7;
    c->key_id = xstrdup("host cert");
    c->nprincipals = static_cast<uint32_t>(principals.size());
    c->principals = c->nprincipals ? static_cast<char**>(xcalloc(c->nprincipals, sizeof(char*))) : nullptr;
    for (size_t i = 0; i < principals.size(); i++) c->principals[i] = xstrdup(principals[i].c_str());
    c->valid_after = 0;
    // From 0 to the largest 64-bit value, so no lookup depends on the clock.
    c->valid_before = UINT64_MAX;
    EXPECT_EQ(key_certify(k, ca), 0);
    // As a server presents it: decoded from the wire, authority included.
    unsigned char* blob = nullptr;
    uint32_t len = 0;
    EXPECT_GT(key_to_blob(k, &blob, &len), 0u);
    key_free(k);
    k = key_from_blob(blob, len);
    xfree(blob);
    EXPECT_NE(k, nullptr);
    return k;
}

// Members are initialised in the order they are declared, so a, ca and other_ca must stay above
// the two certificates made from them. Both certificates carry the same subject key and differ in
// their authority, which lets a lookup fail on the authority alone.
struct Keys {
    KeyRecord* a = key_generate(KEY_ECDSA, 256);
    KeyRecord* b = key_generate(KEY_ECDSA, 256);
    KeyRecord* c = key_generate(KEY_ECDSA, 384);
    KeyRecord* ca = key_generate(KEY_ECDSA, 256);
    KeyRecord* other_ca = key_generate(KEY_ECDSA, 256);
    KeyRecord* rsa1 = key_generate(KEY_RSA1, 1024);
    KeyRecord* cert_a = host_cert(a, ca);
    KeyRecord* cert_a_other = host_cert(a, other_ca);
};

const Keys& keys() {
    // Created on the first call and shared by the tests after that; they must be left unchanged
    // and are not freed.
    static Keys k;
    return k;
}

// "$A" and friends in a file template become the key texts.
std::string expand(std::string s) {
    const std::pair<const char*, const KeyRecord*> subst[] = {
        {"$A", keys().a}, {"$B", keys().b}, {"$C", keys().c}, {"$CA", keys().ca}, {"$R1", keys().rsa1},
    };
    // Longest names first so that "$CA" is not read as "$C" + "A".
    for (int pass = 0; pass < 2; pass++) {
        for (const auto& [name, key] : subst) {
            // Pass 0 takes the three-character names, $CA and $R1, and pass 1 the two-character
            // ones. Key text holds no dollar sign, so the replacing loop comes to an end.
            if ((strlen(name) > 2) != (pass == 0)) continue;
            size_t at;
            while ((at = s.find(name)) != std::string::npos) s.replace(at, strlen(name), key_text(key));
        }
    }
    return s;
}

class HostfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velk-hostfile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The most verbose level, so that no message the tests look for is filtered out by level.
        log_init("test", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_USER, 1);
        set_log_handler(collect, &logs);
    }
    void TearDown() override {
        // The handler holds the address of logs, so it is taken out before the fixture and its
        // vector go away.
        set_log_handler(nullptr, nullptr);
        log_init("test", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string write(const std::string& name, const std::string& text) {
        std::string p = dir + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, which closes the file, so
        // the text is in place when the path is returned.
        std::ofstream(p) << text;
        return p;
    }
    std::string read(const std::string& p) {
        std::ifstream f(p);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    bool logged(const std::string& text) const {
        for (const auto& c : logs)
            if (c.text == text) return true;
        return false;
    }
    std::string dir;
    std::vector<Captured> logs;
};

// One known-hosts file, the name looked up in it, the key presented, and the verdict expected.
// Line numbers count from 1 and include comments and blank lines.
struct LookupCase {
    const char* name;
    const char* file;  // template, see expand()
    const char* host;
    int key;  // 0 a, 1 b, 2 cert of a by ca, 3 cert of a by other_ca, 4 rsa1
    HostKeyStatus status;
    unsigned long line;  // of the deciding entry, 0 for none
};

const KeyRecord* pick(int which) {
    // The order of this array is the meaning of LookupCase::key, so both must change together.
    const KeyRecord* all[] = {keys().a, keys().b, keys().cert_a, keys().cert_a_other, keys().rsa1};
    return all[which];
}

const LookupCase kLookups[] = {
    {"plain match", "host.example $A\n", "host.example", 0, HOST_OK, 1},
    {"other host only", "other.example $A\n", "host.example", 0, HOST_NEW, 0},
    {"changed reports last mismatch", "h $B\nh $C\n", "h", 0, HOST_CHANGED, 2},
    {"mismatch then match", "h $B\nh $A\nh $C\n", "h", 0, HOST_OK, 2},
    {"list of names", "x,h,y $A\n", "h", 0, HOST_OK, 1},
    {"wildcard", "*.example $A\n", "a.example", 0, HOST_OK, 1},
    {"question mark", "h? $A\n", "h1", 0, HOST_OK, 1},
    {"upper-case pattern", "HOST.Example $A\n", "host.example", 0, HOST_OK, 1},
    {"negated match, pattern first", "!bad.example,*.example $A\n", "bad.example", 0, HOST_NEW, 0},
    {"negated match, pattern last", "*.example,!bad.example $A\n", "bad.example", 0, HOST_NEW, 0},
    {"negation of another host", "*.example,!bad.example $A\n", "good.example", 0, HOST_OK, 1},
    {"bracketed port name", "[h]:2222 $A\n", "[h]:2222", 0, HOST_OK, 1},
    {"bracketed port is not the bare name", "[h]:2222 $A\n", "h", 0, HOST_NEW, 0},
    {"comments, blank lines, leading blanks", "# h $B\n\n   \n \t h $A\n", "h", 0, HOST_OK, 4},
    {"tab between host and key", "h\t$A\n", "h", 0, HOST_OK, 1},
    {"comment after the key", "h $A my comment\n", "h", 0, HOST_OK, 1},
    {"unreadable key is skipped", "h ecdsa-sha2-nistp256 AAAAnotakey\nh $A\n", "h", 0, HOST_OK, 2},
    {"revoked everywhere beats a plain line", "@revoked * $A\nh $A\n", "h", 0, HOST_REVOKED, 0},
    {"revoked after a plain line", "h $A\n@revoked * $A\n", "h", 0, HOST_REVOKED, 0},
    {"revoked marker ended by a tab", "@revoked\th $A\n", "h", 0, HOST_REVOKED, 0},
    {"revoked only for another host", "@revoked other $A\nh $A\n", "h", 0, HOST_OK, 2},
    {"revoked key of another type only", "@revoked * $B\nh $A\n", "h", 0, HOST_OK, 2},
    {"revoked plain key revokes its certificate", "@cert-authority * $CA\n@revoked * $A\n", "h", 2,
     HOST_REVOKED, 0},
    {"revoked authority revokes the certificate", "@cert-authority * $CA\n@revoked * $CA\n", "h", 2,
     HOST_REVOKED, 0},
    {"invalid marker is skipped", "@revokd h $A\n", "h", 0, HOST_NEW, 0},
    {"two markers are invalid", "@revoked @revoked h $A\n", "h", 0, HOST_NEW, 0},
    {"marker alone is invalid", "@revoked\n", "h", 0, HOST_NEW, 0},
    {"certificate under its authority", "@cert-authority *.example $CA\n", "h.example", 2, HOST_OK, 1},
    {"authority marker ended by a tab", "@cert-authority\t*.example $CA\n", "h.example", 2, HOST_OK, 1},
    {"authority for other hosts only", "@cert-authority other $CA\n", "h", 2, HOST_NEW, 0},
    {"certificate by an unlisted authority", "@cert-authority * $CA\n", "h", 3, HOST_NEW, 0},
    {"certificate ignores plain lines", "h $A\nh $B\n", "h", 2, HOST_NEW, 0},
    {"plain key ignores authority lines", "@cert-authority * $A\n", "h", 0, HOST_NEW, 0},
    {"protocol-1 entry does not change a protocol-2 key", "h $R1\n", "h", 0, HOST_NEW, 0},
    {"protocol-1 key finds its entry", "h $A\nh $R1\n", "h", 4, HOST_OK, 2},
    {"protocol-2 entries do not change a protocol-1 key", "h $A\n", "h", 4, HOST_NEW, 0},
};

TEST_F(HostfileTest, LookupTable) {
    for (const auto& c : kLookups) {
        SCOPED_TRACE(c.name);
        std::string path = write("known_hosts", expand(c.file));
        HostKeyList* list = init_hostkeys();
        load_hostkeys(list, c.host, path.c_str());
        const HostKeyEntry* found = nullptr;
        EXPECT_EQ(check_key_in_hostkeys(list, pick(c.key), &found), c.status);
        // New and revoked verdicts report no entry; a match or a change does.
        if (c.line == 0) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->line, c.line);
            EXPECT_STREQ(found->host, c.host);
            EXPECT_EQ(found->file, path);
        }
        free_hostkeys(list);
    }
}

TEST_F(HostfileTest, EntriesKeepMarkersAndOrder) {
    std::string path = write("kh", expand("@cert-authority h $CA\nh $A\n@revoked h $B\nh $R1\nnot-h $C\n"));
    HostKeyList* list = init_hostkeys();
    load_hostkeys(list, "h", path.c_str());
    // The file does not exist: the load adds nothing, and the count stays at the four lines for h,
    // the fifth line being for another host.
    load_hostkeys(list, "h", (dir + "/missing").c_str());
    ASSERT_EQ(list->count, 4u);
    const HostKeyMarker markers[] = {MRK_CA, MRK_NONE, MRK_REVOKE, MRK_NONE};
    const KeyType types[] = {KEY_ECDSA, KEY_ECDSA, KEY_ECDSA, KEY_RSA1};
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(list->items[i].marker, markers[i]);
        EXPECT_EQ(list->items[i].key->type, types[i]);
        EXPECT_EQ(list->items[i].line, i + 1);
    }
    EXPECT_TRUE(logged("load_hostkeys: found ca key type ECDSA in file " + path + ":1"));
    EXPECT_TRUE(logged("load_hostkeys: found revoked key type ECDSA in file " + path + ":3"));
    EXPECT_TRUE(logged("load_hostkeys: loaded 4 keys"));
    free_hostkeys(list);
}

TEST_F(HostfileTest, InvalidMarkerIsLogged) {
    std::string path = write("kh", expand("@nonsense h $A\n"));
    HostKeyList* list = init_hostkeys();
    load_hostkeys(list, "h", path.c_str());
    EXPECT_EQ(list->count, 0u);
    EXPECT_TRUE(logged("load_hostkeys: invalid marker at " + path + ":1"));
    free_hostkeys(list);
}

TEST_F(HostfileTest, LookupByType) {
    std::string path = write("kh", expand("@cert-authority h $CA\nh $A\nh $R1\n@revoked h $R1\n"));
    HostKeyList* list = init_hostkeys();
    load_hostkeys(list, "h", path.c_str());
    const HostKeyEntry* found = nullptr;
    EXPECT_EQ(lookup_key_in_hostkeys_by_type(list, KEY_ECDSA, &found), 1);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->line, 2u);
    EXPECT_EQ(lookup_key_in_hostkeys_by_type(list, KEY_RSA, nullptr), 0);
    // The only protocol-1 entry is revoked.
    EXPECT_EQ(lookup_key_in_hostkeys_by_type(list, KEY_RSA1, &found), 0);
    free_hostkeys(list);
}

TEST_F(HostfileTest, HashedNames) {
    char* first = xstrdup(host_hash("host.example", nullptr, 0));
    ASSERT_EQ(strlen(first), HOSTFILE_HASHED_LEN);
    EXPECT_EQ(strncmp(first, "|1|", 3), 0);
    // Reusing the salt reproduces the name; a fresh salt does not.
    EXPECT_STREQ(host_hash("host.example", first, static_cast<unsigned int>(strlen(first))), first);
    EXPECT_STRNE(host_hash("host.example", nullptr, 0), first);
    EXPECT_STRNE(host_hash("other.example", first, static_cast<unsigned int>(strlen(first))), first);

    // Two characters short of the fixed length, so this line must not match; only the $A line is
    // loaded below.
    std::string truncated(first, HOSTFILE_HASHED_LEN - 2);
    std::string path = write("kh", expand(std::string(first) + " $A\n" + truncated + " $B\n"));
    HostKeyList* list = init_hostkeys();
    load_hostkeys(list, "host.example", path.c_str());
    ASSERT_EQ(list->count, 1u);
    EXPECT_EQ(check_key_in_hostkeys(list, keys().a, nullptr), HOST_OK);
    free_hostkeys(list);
    list = init_hostkeys();
    load_hostkeys(list, "other.example", path.c_str());
    EXPECT_EQ(list->count, 0u);
    free_hostkeys(list);
    xfree(first);
}

TEST_F(HostfileTest, HashedNameWithBadSaltIsSkipped) {
    // Sixteen bytes encode cleanly in base64, so decoding succeeds and only the length check, 20
    // wanted, turns the line down.
    unsigned char salt16[16] = {1, 2, 3};
    char b64[64];
    ASSERT_GT(b64_ntop(salt16, sizeof(salt16), b64, sizeof(b64)), 0);
    std::string field = std::string("|1|") + b64 + "|AAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    std::string path = write("kh", expand(field + " $A\n"));
    HostKeyList* list = init_hostkeys();
    load_hostkeys(list, "h", path.c_str());
    EXPECT_EQ(list->count, 0u);
    EXPECT_TRUE(logged("Invalid hashed host line 1 of " + path));
    EXPECT_TRUE(logged("extract_salt: expected salt len 20, got 16"));
    free_hostkeys(list);
}

TEST_F(HostfileTest, ExtractSalt) {
    unsigned char twenty[20];
    for (int i = 0; i < 20; i++) twenty[i] = static_cast<unsigned char>(i * 7);
    char good[64];
    ASSERT_GT(b64_ntop(twenty, 20, good, sizeof(good)), 0);
    // Each bad text trips a different check, and the message tells which one. The length limits
    // apply to the encoded salt, so 0 and 1025 characters are refused, while the 20-byte salt
    // encodes to 28 characters and passes.
    struct Case {
        std::string text;
        int result;
        const char* message;
    } cases[] = {
        {"|1", -1, "extract_salt: string too short"},
        {"|2|abcd|efgh", -1, "extract_salt: invalid magic identifier"},
        {"|1|abcdefgh", -1, "extract_salt: missing salt termination character"},
        {"|1||efgh", -1, "extract_salt: bad encoded salt length 0"},
        {"|1|" + std::string(1025, 'A') + "|x", -1, "extract_salt: bad encoded salt length 1025"},
        {"|1|#!*|x", -1, "extract_salt: salt decode error"},
        {"|1|" + std::string(good) + "|x", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        logs.clear();
        unsigned char salt[256];
        EXPECT_EQ(extract_salt(c.text.c_str(), static_cast<unsigned int>(c.text.size()), salt, sizeof(salt)),
                  c.result);
        if (c.message != nullptr) {
            EXPECT_TRUE(logged(c.message));
        }
        if (c.result == 0) {
            EXPECT_EQ(memcmp(salt, twenty, 20), 0);
        }
    }
}

TEST_F(HostfileTest, ParseMarker) {
    // A marker must be spelled exactly in lower case, end in a blank or tab, and be followed by
    // something that is not another marker. On success the pointer skips past the marker and the
    // blanks after it; where rest is null the pointer is not checked.
    struct Case {
        const char* text;
        HostKeyMarker marker;
        const char* rest;  // after a valid parse
    } cases[] = {
        {"host key", MRK_NONE, "host key"},
        {"  @revoked  host key", MRK_REVOKE, "host key"},
        {"@revoked\thost key", MRK_REVOKE, "host key"},
        {"@cert-authority \t host key", MRK_CA, "host key"},
        {"@cert-authority\thost\tkey", MRK_CA, "host\tkey"},
        {"@revoked", MRK_ERROR, nullptr},
        {"@ host", MRK_ERROR, nullptr},
        {"@REVOKED host", MRK_ERROR, nullptr},
        {"@revokedX host", MRK_ERROR, nullptr},
        {"@cert-authority @revoked host", MRK_ERROR, nullptr},
        {"@aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa host", MRK_ERROR, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const char* cp = c.text;
        EXPECT_EQ(hostfile_parse_marker(&cp), c.marker);
        if (c.rest != nullptr) {
            EXPECT_STREQ(cp, c.rest);
        }
    }
}

TEST_F(HostfileTest, ReadKey) {
    std::string text = "  " + key_text(keys().a) + " \t comment";
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    char* cp = buf.data();
    KeyRecord* k = key_new(KEY_UNSPEC);
    unsigned int bits = 0;
    EXPECT_EQ(hostfile_read_key(&cp, &bits, k), 1);
    EXPECT_EQ(bits, 256u);
    // Blanks before the key and after it are skipped, unlike key_read, which stops right behind
    // the key.
    EXPECT_STREQ(cp, "comment");
    EXPECT_EQ(key_equal(k, keys().a), 1);
    key_free(k);

    // On failure the pointer stays at the start, leading blanks included, and the bits argument
    // may be null.
    char bad[] = "  nonsense here";
    cp = bad;
    k = key_new(KEY_UNSPEC);
    EXPECT_EQ(hostfile_read_key(&cp, nullptr, k), 0);
    EXPECT_EQ(cp, bad);
    key_free(k);
}

TEST_F(HostfileTest, AddHost) {
    std::string path = dir + "/known_hosts";
    EXPECT_EQ(add_host_to_hostfile(path.c_str(), "h.example,10.0.0.1", keys().a, 0), 1);
    EXPECT_EQ(read(path), "h.example,10.0.0.1 " + key_text(keys().a) + "\n");
    EXPECT_EQ(add_host_to_hostfile(path.c_str(), "[h.example]:2222", keys().rsa1, 0), 1);
    // A null key counts as success, though there is no key to write.
    EXPECT_EQ(add_host_to_hostfile(path.c_str(), "h.example", nullptr, 0), 1);

    HostKeyList* list = init_hostkeys();
    load_hostkeys(list, "10.0.0.1", path.c_str());
    EXPECT_EQ(check_key_in_hostkeys(list, keys().a, nullptr), HOST_OK);
    // Loading appends to the same list, so the final count of 2 is one entry for each of the two
    // names.
    load_hostkeys(list, "[h.example]:2222", path.c_str());
    EXPECT_EQ(check_key_in_hostkeys(list, keys().rsa1, nullptr), HOST_OK);
    EXPECT_EQ(list->count, 2u);
    free_hostkeys(list);
}

TEST_F(HostfileTest, AddHashedHost) {
    std::string path = dir + "/known_hosts";
    ASSERT_EQ(add_host_to_hostfile(path.c_str(), "h.example", keys().b, 1), 1);
    std::string line = read(path);
    EXPECT_EQ(line.size(), HOSTFILE_HASHED_LEN + 1 + key_text(keys().b).size() + 1);
    EXPECT_EQ(line.find("h.example"), std::string::npos);
    // Near misses and a bare asterisk find nothing: a hashed name stands for one exact host, so
    // wildcards have no effect on it.
    for (const char* host : {"h.example", "h.exampl", "x.example", "*"}) {
        SCOPED_TRACE(host);
        HostKeyList* list = init_hostkeys();
        load_hostkeys(list, host, path.c_str());
        EXPECT_EQ(list->count, strcmp(host, "h.example") == 0 ? 1u : 0u);
        free_hostkeys(list);
    }
}

TEST_F(HostfileTest, AddToUnwritableFile) {
    EXPECT_EQ(add_host_to_hostfile((dir + "/no/such/dir").c_str(), "h", keys().a, 0), 0);
    // A full device shows only when the line is flushed.
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(add_host_to_hostfile("/dev/full", "h", keys().a, 0), 0);
    }
}

TEST(HostfileDeathTest, LookupWithoutKey) {
    HostKeyList* list = init_hostkeys();
    // The exit happens in a child process; the list in the parent is untouched and still has to be
    // freed.
    EXPECT_EXIT(check_key_in_hostkeys(list, nullptr, nullptr), ::testing::ExitedWithCode(255),
                "no key to look up");
    free_hostkeys(list);
}

}  // namespace
}  // namespace velk

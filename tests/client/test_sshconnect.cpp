/*
 * Checks how the client judges a server's host key, which names it uses in the known-hosts files,
 * and how it exchanges version lines and pads passwords. Most host key cases are rows of a table:
 * a row writes the known-hosts files from text with placeholders, adjusts the global options,
 * presents a key through verify(), and is judged by the result, the captured log and the file
 * afterwards. Test keys are generated once and shared, while files and options are renewed for
 * each row. The version exchange may end the process, so it runs in EXPECT_EXIT children that
 * report on standard error.
 */
#include "client/sshconnect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client/clientstate.h"
#include "client/readconf.h"
#include "crypto/fingerprint.h"
#include "crypto/hostfile.h"
#include "crypto/key.h"
#include "protocol/compat.h"
#include "protocol/packet.h"
#include "support/bufaux.h"
#include "support/buffer.h"
#include "support/log.h"
#include "support/xmalloc.h"
#include "tests/client/options_reset.h"
#include "tests/common/log_capture.h"

namespace velk {
namespace {

// Escapes regular expression characters so that a plain message can serve as an EXPECT_EXIT
// pattern: "a.b" becomes "a\.b" and no longer matches "axb".
std::string literal(const std::string& s) {
    std::string r;
    for (char c : s) {
        if (strchr("\\^$.|?*+()[]{}", c) != nullptr) r += '\\';
        r += c;
    }
    return r;
}

// Gives the key as it is written in a known-hosts line, without the host names, by letting
// key_write print into memory.
std::string key_text(const KeyRecord* k) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    EXPECT_EQ(key_write(k, f), 1);
    // buf and len are final only after the stream is closed, so the string is built afterwards.
    // The memory comes from open_memstream and is released with free, not xfree.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

// Copies the fingerprint into a string and releases the original, so callers own nothing. The
// format chooses between hex digits and random art.
std::string fingerprint(const KeyRecord* k, FingerprintFormat format) {
    char* fp = key_fingerprint(k, FP_MD5, format);
    std::string s = fp;
    xfree(fp);
    return s;
}

// A certificate of subject signed by ca, as a server presents it (decoded).
KeyRecord* make_cert(const KeyRecord* subject, const KeyRecord* ca, uint32_t type,
                     std::vector<std::string> principals, bool critical = false) {
    // Works on a separate record, because the subject is shared by several certificates and must
    // stay a plain key.
    KeyRecord* k = key_from_private(subject);
    EXPECT_EQ(key_to_certified(k, 0), 0);
    KeyCertificate* c = k->cert;
    c->type = type;
    c->serial = 1;
    c->key_id = xstrdup("test");
    c->nprincipals = static_cast<uint32_t>(principals.size());
    // An empty list leaves the pointer null. Such a certificate is not tied to a name and is
    // accepted for any host, as the row with a listed authority shows.
    c->principals = c->nprincipals ? static_cast<char**>(xcalloc(c->nprincipals, sizeof(char*))) : nullptr;
    for (size_t i = 0; i < principals.size(); i++) c->principals[i] = xstrdup(principals[i].c_str());
    // The widest possible validity keeps the results independent of the clock.
    c->valid_after = 0;
    c->valid_before = UINT64_MAX;
    if (critical) {
        buffer_put_cstring(&c->critical, "force-command");
        // The option's value is itself a string inside a string, so it is built in a buffer of its
        // own: "true" takes 4 + 4 bytes there, and those 8 bytes are then stored with their own
        // length.
        ByteBuffer inner;
        buffer_init(&inner);
        buffer_put_cstring(&inner, "true");
        buffer_put_string(&c->critical, buffer_ptr(&inner), buffer_len(&inner));
        buffer_free(&inner);
    }
    // Signing has to come last, since the signature covers the fields set above; a later change
    // would make it invalid.
    EXPECT_EQ(key_certify(k, ca), 0);
    unsigned char* blob = nullptr;
    uint32_t len = 0;
    // Goes through the wire form and back, so that the tests use a record decoded from bytes, as
    // one received from a server would be, without the private half.
    EXPECT_GT(key_to_blob(k, &blob, &len), 0u);
    key_free(k);
    k = key_from_blob(blob, len);
    xfree(blob);
    EXPECT_NE(k, nullptr);
    return k;
}

// The key material shared by the tests. Members are initialised in the order of their declaration,
// so the plain keys and both authorities must stay above the certificates made from them. The
// certificates all certify key a, so falling back from a certificate to its plain key ends in a
// comparison with a. The records are kept until the process ends.
struct Keys {
    KeyRecord* a = key_generate(KEY_ECDSA, 256);
    KeyRecord* b = key_generate(KEY_ECDSA, 256);
    KeyRecord* c = key_generate(KEY_ECDSA, 256);
    KeyRecord* rsa = key_generate(KEY_RSA, 1024);
    KeyRecord* rsa1 = key_generate(KEY_RSA1, 1024);
    KeyRecord* ca = key_generate(KEY_ECDSA, 256);
    KeyRecord* other_ca = key_generate(KEY_ECDSA, 256);
    KeyRecord* cert = make_cert(a, ca, CERT_TYPE_HOST, {});
    // The matching name h comes second, so a check that looked only at the first principal would
    // refuse it.
    KeyRecord* cert_named = make_cert(a, ca, CERT_TYPE_HOST, {"x", "h"});
    // Signed by the listed authority but naming another host, so only the principal check can turn
    // it down.
    KeyRecord* cert_elsewhere = make_cert(a, ca, CERT_TYPE_HOST, {"other.example"});
    KeyRecord* cert_user = make_cert(a, ca, CERT_TYPE_USER, {});
    KeyRecord* cert_critical = make_cert(a, ca, CERT_TYPE_HOST, {}, true);
    KeyRecord* cert_other_ca = make_cert(a, other_ca, CERT_TYPE_HOST, {});
};

const Keys& keys() {
    // Built on the first call and then reused, since generating the keys, above all the RSA ones,
    // takes time.
    static Keys k;
    return k;
}

struct sockaddr_storage make_addr(const char* ip) {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    if (strchr(ip, ':') != nullptr) {
        auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, ip, &sin6->sin6_addr), 1);
    } else {
        auto* sin = reinterpret_cast<struct sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, ip, &sin->sin_addr), 1);
    }
    return ss;
}

// From a range reserved for documentation. The tests use it only as a name to look up and record;
// nothing connects to it.
constexpr const char* kAddr = "192.0.2.10";

// Gives each test a fresh directory for the known-hosts files, default options that point into it,
// and a captured log.
class HostKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // reset_options releases what the options hold, so they are zeroed first; pointers left
        // over from another test must not be released again.
        memset(&options, 0, sizeof(options));
        reset_options(&options);
        fill_default_options(&options);
        char tmpl[] = "/tmp/velk-hostkey-XXXXXX";
        // mkdtemp writes the final name into the array, so dir can be set only after this call.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        user_file = dir + "/known_hosts";
        global_file = dir + "/global_known_hosts";
        set_lists(user_file, global_file);
        matching_host_key_dns = 0;
        // The lowest level is needed because several expected lines, such as "checking without
        // port identifier", are debug messages.
        log_init("test", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_USER, 1);
        set_log_handler(collect, &logs);
    }
    void TearDown() override {
        // The handler writes into logs, a member of this object, so it has to be detached before
        // the object goes away.
        set_log_handler(nullptr, nullptr);
        log_init("test", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
        reset_options(&options);
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    // Replaces both lists with files in the test directory. The old entries are released by count,
    // so the counts must always agree with the strings really allocated.
    void set_lists(const std::string& user, const std::string& global) {
        for (uint32_t i = 0; i < options.num_userknownhostsfile; i++) xfree(options.userknownhostsfile[i]);
        for (uint32_t i = 0; i < options.num_globalknownhostsfile; i++)
            xfree(options.globalknownhostsfile[i]);
        options.userknownhostsfile[0] = xstrdup(user.c_str());
        // No test writes this second file. It must be tolerated when absent, and new entries must
        // still go to the first file of the list.
        options.userknownhostsfile[1] = xstrdup((dir + "/known_hosts2").c_str());
        options.num_userknownhostsfile = 2;
        options.globalknownhostsfile[0] = xstrdup(global.c_str());
        options.num_globalknownhostsfile = 1;
    }
    // Placeholders: $A $B $C $R $R1 $CA keys, <f> the user file, <g> the global
    // file, <fpR1> and <fpA> fingerprints, <artA> the random art of A.
    std::string expand(std::string s) const {
        const std::map<std::string, std::string> subst = {
            {"$CA", key_text(keys().ca)},
            {"$A", key_text(keys().a)},
            {"$B", key_text(keys().b)},
            {"$C", key_text(keys().c)},
            {"$R1", key_text(keys().rsa1)},
            {"$R", key_text(keys().rsa)},
            {"<f>", user_file},
            {"<g>", global_file},
            {"<fpR1>", fingerprint(keys().rsa1, FP_HEX)},
            {"<fpA>", fingerprint(keys().a, FP_HEX)},
            {"<artA>", fingerprint(keys().a, FP_RANDOMART)},
        };
        // The order matters where one name begins another: with $C before $CA, the text "$CA"
        // would turn into key C followed by an A. The same holds for $R1 and $R.
        for (const auto& name :
             {"$CA", "$A", "$B", "$C", "$R1", "$R", "<f>", "<g>", "<fpR1>", "<fpA>", "<artA>"}) {
            // Each search starts again from the front, so the loop ends only because no inserted
            // text contains the placeholder it replaces.
            size_t at;
            while ((at = s.find(name)) != std::string::npos) s.replace(at, strlen(name), subst.at(name));
        }
        return s;
    }
    void write(const std::string& path, const std::string& text) {
        // The temporary stream truncates the file and closes it at the end of the statement, so
        // the text is complete on disk before verify() reads it.
        std::ofstream(path) << expand(text);
    }
    // A file that does not exist reads as empty text, so "nothing was recorded" can be expected
    // without regard to whether the file was created.
    std::string read(const std::string& path) const {
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Compares the whole message, so a changed word or a second sentence makes the check fail. Use
    // logged_containing() to rule out every variant of a message.
    bool logged(const std::string& text) const {
        for (const auto& c : logs)
            if (c.text == text) return true;
        return false;
    }
    bool logged_containing(const std::string& part) const {
        for (const auto& c : logs)
            if (c.text.find(part) != std::string::npos) return true;
        return false;
    }
    // Presents a key as if the server at ip had sent it for hostname, and returns 0 for accepted
    // or -1 for refused.
    int verify(const char* hostname, const char* ip, int port, const KeyRecord* key) {
        struct sockaddr_storage addr = make_addr(ip);
        // The port comes from the global options, not from the address, and decides whether names
        // are written as [h]:2222 or plain h.
        options.port = port;
        // The check gets its own copy, since it can go on with the plain key inside a certificate
        // and the shared test keys must not change.
        KeyRecord* copy = key_from_private(key);
        char* h = xstrdup(hostname);
        int r = verify_host_key(h, reinterpret_cast<struct sockaddr*>(&addr), copy);
        xfree(h);
        key_free(copy);
        return r;
    }
    std::string dir, user_file, global_file;
    std::vector<Captured> logs;
};

// One row of the decision table. The texts in known, global, expect_logs and file_after pass
// through expand(); absent_logs do not, so a placeholder there would match nothing and its check
// would pass without testing anything.
struct HostKeyCase {
    const char* name;
    const char* known;  // user file ("" none)
    const char* global;
    const char* host;
    int port;
    const char* addr;
    const KeyRecord* (*key)();
    // Runs after the defaults have been restored, so a row states only what differs from them.
    std::function<void()> setup;
    int result;
    // Each entry is a complete message, though not the complete log: other lines may appear as
    // well.
    std::vector<const char*> expect_logs;
    std::vector<const char*> absent_logs;  // parts that must not be logged
    // An empty string expects a file that is empty or was never created, which is not the same as
    // null when known has text.
    const char* file_after;                // null: unchanged
};

const KeyRecord* key_a() {
    return keys().a;
}
const KeyRecord* key_cert() {
    return keys().cert;
}
const KeyRecord* key_cert_named() {
    return keys().cert_named;
}
const KeyRecord* key_cert_elsewhere() {
    return keys().cert_elsewhere;
}
const KeyRecord* key_cert_user() {
    return keys().cert_user;
}
const KeyRecord* key_cert_critical() {
    return keys().cert_critical;
}
const KeyRecord* key_cert_other_ca() {
    return keys().cert_other_ca;
}

// Sets the checking mode as the rows use it: 0 accepts and records new keys, 1 refuses them, 2
// asks the user.
void strict(int mode) {
    options.stricthostkeychecking = mode;
}

// Messages expected when a known host shows another key. They contain <f> and <fpA>, so they must
// go through expand() before being compared; <fpA> is the key presented, not the one on file.
const char* const kChangedBanner[] = {
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@",
    "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @",
    "IT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!",
    "Someone could be eavesdropping on you right now (man-in-the-middle attack)!",
    "It is also possible that a host key has just been changed.",
    "The fingerprint for the ECDSA key sent by the remote host is\n<fpA>.",
    "Please contact your system administrator.",
    "Add correct host key in <f> to get rid of this message.",
};

TEST_F(HostKeyTest, Decisions) {
    const HostKeyCase cases[] = {
        {"new host without checking: name and address recorded",
         "",
         "",
         "h",
         22,
         kAddr,
         key_a,
         [] { strict(0); },
         0,
         {"Warning: Permanently added 'h,192.0.2.10' (ECDSA) to the list of known hosts."},
         {},
         "h,192.0.2.10 $A\n"},
        {"new host under strict checking",
         "",
         "",
         "h",
         22,
         kAddr,
         key_a,
         [] { strict(1); },
         -1,
         {"No ECDSA host key is known for h and you have requested strict checking."},
         {"Permanently"},
         ""},
        {"new host, ask in batch mode: no without a question",
         "",
         "",
         "h",
         22,
         kAddr,
         key_a,
         [] {
             strict(2);
             // Batch mode turns the question into an immediate no; without it the row would wait
             // for an answer.
             options.batchmode = 1;
         },
         -1,
         {},
         {"Permanently"},
         ""},
        {"new numeric host on the default port: one name",
         "",
         "",
         kAddr,
         22,
         kAddr,
         key_a,
         [] { strict(0); },
         0,
         {"Warning: Permanently added '192.0.2.10' (ECDSA) to the list of known hosts."},
         {},
         "192.0.2.10 $A\n"},
        {"new host on another port",
         "",
         "",
         "h",
         2222,
         kAddr,
         key_a,
         [] { strict(0); },
         0,
         {"checking without port identifier",
          "Warning: Permanently added '[h]:2222,[192.0.2.10]:2222' (ECDSA) to the list of known hosts."},
         {},
         "[h]:2222,[192.0.2.10]:2222 $A\n"},
        {"another port, known under the plain name",
         "h $A\n",
         "",
         "h",
         2222,
         kAddr,
         key_a,
         [] { strict(1); },
         0,
         {"checking without port identifier", "found matching key w/out port"},
         {"Permanently"},
         nullptr},
        {"known host: its address is added",
         "h $A\n",
         "",
         "h",
         22,
         kAddr,
         key_a,
         [] { strict(1); },
         0,
         {"Host 'h' is known and matches the ECDSA host key.", "Found key in <f>:1",
          "Warning: Permanently added the ECDSA host key for IP address '192.0.2.10' to the list of known "
          "hosts."},
         {},
         "h $A\n192.0.2.10 $A\n"},
        {"known host and address",
         "h,192.0.2.10 $A\n",
         "",
         "h",
         22,
         kAddr,
         key_a,
         [] { strict(1); },
         0,
         {},
         {"Permanently"},
         nullptr},
        {"known in the system file only",
         "",
         "h,192.0.2.10 $A\n",
         "h",
         22,
         kAddr,
         key_a,
         [] { strict(1); },
         0,
         {"Found key in <g>:1"},
         {"Permanently"},
         ""},
        {"address check off",
         "",
         "",
         "h",
         22,
         kAddr,
         key_a,
         [] {
             strict(0);
             options.checkhostip = 0;
         },
         0,
         {"Warning: Permanently added 'h' (ECDSA) to the list of known hosts."},
         {},
         "h $A\n"},
        {"loopback address is not checked as an address",
         "h $A\n",
         "",
         "h",
         22,
         "127.0.0.1",
         key_a,
         [] { strict(1); },
         0,
         {},
         {"IP address"},
         nullptr},
        {"proxy command: no address check",
         "",
         "",
         "h",
         22,
         kAddr,
         key_a,
         [] {
             strict(0);
             // Behind a proxy command the address is not that of the host, so it is neither
             // checked nor recorded, although verify() passes one.
             options.proxycommand = xstrdup("nc %h %p");
         },
         0,
         {"Warning: Permanently added 'h' (ECDSA) to the list of known hosts."},
         {},
         "h $A\n"},
        {"loopback accepted without look-up",
         "h $B\n",
         "",
         "h",
         22,
         "::1",
         key_a,
         [] {
             // The file holds another key and checking is strict, so a result of 0 shows that the
             // file was not consulted at all.
             strict(1);
             options.nohostauthenticationforlocalhost = 1;
         },
         0,
         {"Forcing accepting of host key for loopback/localhost."},
         {"CHANGED"},
         nullptr},
        {"loopback look-up when an alias is set",
         "alias $B\n",
         "",
         "h",
         22,
         "127.0.0.1",
         key_a,
         [] {
             strict(1);
             options.nohostauthenticationforlocalhost = 1;
             // An alias lifts the loopback exception. The key is looked up under "alias", where B
             // is on file, and A is therefore refused.
             options.hostkeyalias = xstrdup("alias");
         },
         -1,
         {"using hostkeyalias: alias",
          "ECDSA host key for alias has changed and you have requested strict checking."},
         {"Forcing"},
         nullptr},
        {"alias names the entry, also on another port",
         "alias $A\n",
         "",
         "h",
         2222,
         kAddr,
         key_a,
         [] {
             strict(1);
             // Keeps the address from being added, so the file stays unchanged. The alias is used
             // without a port, so "alias" matches directly even on port 2222 and no second look-up
             // is needed.
             options.checkhostip = 0;
             options.hostkeyalias = xstrdup("alias");
         },
         0,
         {"Host 'alias' is known and matches the ECDSA host key."},
         {"without port"},
         nullptr},
        {"changed key under strict checking",
         "h $B\n",
         "",
         "h",
         22,
         kAddr,
         key_a,
         [] { strict(1); },
         -1,
         {"Offending ECDSA key in <f>:1",
          "ECDSA host key for h has changed and you have requested strict checking."},
         {},
         nullptr},
        {"a known key of another type counts as changed",
         "h $R\n",
         "",
         "h",
         22,
         kAddr,
         key_a,
         [] { strict(1); },
         -1,
         {"Offending RSA key in <f>:1"},
         {},
         nullptr},
        {"changed key, ask: refused without a question",
         "h $B\n",
         "",
         "h",
         22,
         kAddr,
         key_a,
         [] { strict(2); },
         -1,
         {"ECDSA host key for h has changed and you have requested strict checking."},
         {},
         nullptr},
        {"changed key, address unknown",
         "h $B\n",
         "",
         "h",
         22,
         kAddr,
         key_a,
         [] { strict(1); },
         -1,
         {"@       WARNING: POSSIBLE DNS SPOOFING DETECTED!          @",
          "The ECDSA host key for h has changed,", "and the key for the corresponding IP address 192.0.2.10",
          "is unknown. This could either mean that",
          "DNS SPOOFING is happening or the IP address for the host",
          "and its host key have changed at the same time."},
         {"Offending key for IP"},
         nullptr},
        {"changed key, address keeps the presented key",
         "h $B\n192.0.2.10 $A\n",
         "",
         "h",
         22,
         kAddr,
         key_a,
         [] { strict(1); },
         -1,
         {"is unchanged. This could either mean that", "Offending key for IP in <f>:2"},
         {},
         nullptr},
        {"changed key, address holds a third key",
         "h $B\n192.0.2.10 $C\n",
         "",
         "h",
         22,
         kAddr,
         key_a,
         [] { strict(1); },
         -1,
         {"has a different value. This could either mean that", "Offending key for IP in <f>:2"},
         {},
         nullptr},
        {"changed key, address holds the same old key",
         "h,192.0.2.10 $B\n",
         "",
         "h",
         22,
         kAddr,
         key_a,
         [] { strict(1); },
         -1,
         {"Offending ECDSA key in <f>:1"},
         {"DNS SPOOFING"},
         nullptr},
        {"changed key, revoked under the address",
         "h $B\n@revoked 192.0.2.10 $A\n",
         "",
         "h",
         22,
         kAddr,
         key_a,
         [] { strict(0); },
         -1,
         {"The ECDSA host key for h is marked as revoked."},
         {"DNS SPOOFING", "disabled to avoid"},
         nullptr},
        {"key matches, address has another key, strict",
         "h $A\n192.0.2.10 $B\n",
         "",
         "h",
         22,
         kAddr,
         key_a,
         [] { strict(1); },
         -1,
         {"Warning: the ECDSA host key for 'h' differs from the key for the IP address '192.0.2.10'\n"
          "Offending key for IP in <f>:2\nMatching host key in <f>:1",
          "Exiting, you have requested strict checking."},
         {},
         nullptr},
        {"key matches, address has another key, no checking",
         "h $A\n192.0.2.10 $B\n",
         "",
         "h",
         22,
         kAddr,
         key_a,
         [] { strict(0); },
         0,
         {"Warning: the ECDSA host key for 'h' differs from the key for the IP address '192.0.2.10'\n"
          "Offending key for IP in <f>:2\nMatching host key in <f>:1"},
         {"Exiting"},
         nullptr},
        {"second name of a known address",
         "h,192.0.2.10 $A\n",
         "",
         "h2",
         22,
         kAddr,
         key_a,
         [] { strict(0); },
         0,
         {"Warning: Permanently added 'h2' (ECDSA) to the list of known hosts."},
         {},
         "h,192.0.2.10 $A\nh2 $A\n"},
        {"second name of a known address, strict",
         "h,192.0.2.10 $A\n",
         "",
         "h2",
         22,
         kAddr,
         key_a,
         [] { strict(1); },
         -1,
         {"No ECDSA host key is known for h2 and you have requested strict checking."},
         {},
         nullptr},
        {"revoked key refused also without checking",
         "@revoked * $A\nh $A\n",
         "",
         "h",
         22,
         kAddr,
         key_a,
         [] { strict(0); },
         -1,
         {"@       WARNING: REVOKED HOST KEY DETECTED!               @",
          "The ECDSA host key for h is marked as revoked.",
          "This could mean that a stolen key is being used to", "impersonate this host.",
          "ECDSA host key for h was revoked and is refused."},
         {"disabled to avoid"},
         nullptr},
        {"revoked key, ask",
         "@revoked * $A\n",
         "",
         "h",
         22,
         kAddr,
         key_a,
         [] { strict(2); },
         -1,
         {"ECDSA host key for h was revoked and you have requested strict checking."},
         {},
         nullptr},
        {"key revoked under the address",
         "h $A\n@revoked 192.0.2.10 $A\n",
         "",
         "h",
         22,
         kAddr,
         key_a,
         [] { strict(0); },
         -1,
         {"@       WARNING: REVOKED HOST KEY DETECTED!               @"},
         {},
         nullptr},
        {"certificate under a listed authority",
         "@cert-authority h $CA\n",
         "",
         "h",
         22,
         kAddr,
         key_cert,
         [] { strict(1); },
         0,
         {"Host 'h' is known and matches the ECDSA-CERT host certificate.", "Found CA key in <f>:1"},
         {"Retry with plain key"},
         nullptr},
        {"certificate listing the host",
         "@cert-authority *.example,h $CA\n",
         "",
         "h",
         22,
         kAddr,
         key_cert_named,
         [] { strict(1); },
         0,
         {"Found CA key in <f>:1"},
         {},
         nullptr},
        {"certificate for other names",
         "@cert-authority h $CA\n",
         "",
         "h",
         22,
         kAddr,
         key_cert_elsewhere,
         [] { strict(1); },
         -1,
         {"Certificate invalid: name is not a listed principal", "No matching CA found. Retry with plain key",
          "No ECDSA host key is known for h and you have requested strict checking."},
         {},
         nullptr},
        {"user certificate",
         "@cert-authority h $CA\n",
         "",
         "h",
         22,
         kAddr,
         key_cert_user,
         [] { strict(1); },
         -1,
         {"Certificate invalid: not a host certificate"},
         {},
         nullptr},
        {"certificate with critical options",
         "@cert-authority h $CA\n",
         "",
         "h",
         22,
         kAddr,
         key_cert_critical,
         [] { strict(1); },
         -1,
         {"Certificate for h contains unsupported critical options(s)"},
         {},
         nullptr},
        {"certificate of an unlisted authority, plain key known",
         "@cert-authority h $CA\nh $A\n",
         "",
         "h",
         22,
         kAddr,
         key_cert_other_ca,
         [] { strict(1); },
         0,
         {"No matching CA found. Retry with plain key", "Host 'h' is known and matches the ECDSA host key."},
         {},
         nullptr},
        {"certificate of an unlisted authority, new host: the plain key is recorded",
         "",
         "",
         "h",
         22,
         kAddr,
         key_cert_other_ca,
         [] { strict(0); },
         0,
         {"No matching CA found. Retry with plain key"},
         {},
         "h,192.0.2.10 $A\n"},
        {"certificate by a revoked authority",
         "@cert-authority h $CA\n@revoked * $CA\n",
         "",
         "h",
         22,
         kAddr,
         key_cert,
         [] { strict(0); },
         -1,
         {"The ECDSA-CERT host key for h is marked as revoked."},
         {"Retry with plain key"},
         nullptr},
        {"protocol-1 keys are listed before the question",
         "h $R1\n",
         "",
         "h",
         22,
         kAddr,
         key_a,
         [] {
             strict(2);
             // Batch mode supplies the refusal. The RSA1 key is listed as a hint but, unlike the
             // RSA key in an earlier row, does not make the host count as changed.
             options.batchmode = 1;
         },
         -1,
         {"WARNING: RSA1 key found for host h\nin <f>:1\nRSA1 key fingerprint <fpR1>."},
         {},
         nullptr},
        {"visual host key of a known host",
         "h,192.0.2.10 $A\n",
         "",
         "h",
         22,
         kAddr,
         key_a,
         [] {
             strict(1);
             // The fingerprint and the art are expected as a single message with line breaks
             // inside, so they are compared in one piece.
             options.visualhostkey = 1;
         },
         0,
         {"Host key fingerprint is <fpA>\n<artA>\n"},
         {},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from the defaults; an alias or proxy command left by the previous one
        // would change the names looked up.
        reset_options(&options);
        fill_default_options(&options);
        // The defaults name the usual known-hosts files, so the lists must be redirected again
        // before verify(), or the row would read and write those.
        set_lists(user_file, global_file);
        unlink(user_file.c_str());
        unlink(global_file.c_str());
        // An empty column leaves the file absent, so those rows also cover a first connection with
        // no known-hosts file.
        if (*c.known) write(user_file, c.known);
        if (*c.global) write(global_file, c.global);
        // Must come after the defaults and the lists, which would overwrite the row's settings.
        c.setup();
        logs.clear();
        EXPECT_EQ(verify(c.host, c.addr, c.port, c.key()), c.result);
        // The space after the type matters: without it, "ECDSA" would also match a line about an
        // "ECDSA-CERT" key.
        EXPECT_TRUE(logged_containing("Server host key: " + std::string(key_type(c.key())) + " "));
        for (const char* m : c.expect_logs) EXPECT_TRUE(logged(expand(m))) << expand(m);
        for (const char* m : c.absent_logs) EXPECT_FALSE(logged_containing(m)) << m;
        // A null file_after falls back to the starting text. For a row that began with "h $A\n",
        // an added address line therefore makes the comparison fail.
        std::string expected = expand(c.file_after != nullptr ? c.file_after : c.known);
        EXPECT_EQ(read(user_file), expected);
    }
}

TEST_F(HostKeyTest, ChangedKeyWithoutCheckingTurnsFacilitiesOff) {
    // Name and address both hold the old key, so the log shows the plain banner without the
    // warning about DNS.
    write(user_file, "h,192.0.2.10 $B\n");
    strict(0);
    options.forwardagent = 1;
    options.forwardx11 = 1;
    options.tunnel = SSH_TUNMODE_POINTOPOINT;
    ForwardSpec fwd{};
    fwd.listen_port = 8080;
    fwd.connect_host = const_cast<char*>("h");
    fwd.connect_port = 80;
    // One forward in each direction, so that both counts are above zero before the check and the
    // zeros below mean something.
    add_local_forward(&options, &fwd);
    add_remote_forward(&options, &fwd);
    // Without strict checking the connection goes on despite the changed key; the protection lies
    // in what is switched off.
    EXPECT_EQ(verify("h", kAddr, 22, keys().a), 0);
    for (const char* m : kChangedBanner) EXPECT_TRUE(logged(expand(m))) << m;
    const char* restrictions[] = {
        "Password authentication is disabled to avoid man-in-the-middle attacks.",
        "Keyboard-interactive authentication is disabled to avoid man-in-the-middle attacks.",
        "Agent forwarding is disabled to avoid man-in-the-middle attacks.",
        "X11 forwarding is disabled to avoid man-in-the-middle attacks.",
        "Port forwarding is disabled to avoid man-in-the-middle attacks.",
        "Tunnel forwarding is disabled to avoid man-in-the-middle attacks.",
    };
    // In this order, after the banner.
    size_t at = 0;
    // The position carries over from one text to the next, so each must appear after the one
    // before it. If one is absent or out of order, at runs to the end and the later ones fail too.
    for (const char* r : restrictions) {
        while (at < logs.size() && logs[at].text != r) at++;
        EXPECT_LT(at, logs.size()) << r;
    }
    // Keyboard-interactive takes challenge-response with it.
    EXPECT_FALSE(logged("Challenge/response authentication is disabled to avoid man-in-the-middle attacks."));
    EXPECT_EQ(options.passwordauthentication, 0);
    EXPECT_EQ(options.kbdinteractiveauthentication, 0);
    EXPECT_EQ(options.challengeresponseauthentication, 0);
    EXPECT_EQ(options.forwardagent, 0);
    EXPECT_EQ(options.forwardx11, 0);
    EXPECT_EQ(options.num_localforward, 0);
    EXPECT_EQ(options.num_remoteforward, 0);
    EXPECT_EQ(options.tunnel, 0);
    // Public key authentication stays on: it proves possession of a key by a signature bound to
    // the session and hands the server no secret it could use again.
    EXPECT_EQ(options.pubkeyauthentication, 1);
    options.num_localforward = options.num_remoteforward = 1;  // released by the fixture

    // Challenge-response alone is named on its own.
    logs.clear();
    // Every other facility is off from the first call, so challenge-response is the only one left
    // to be named.
    options.kbdinteractiveauthentication = 0;
    options.challengeresponseauthentication = 1;
    // The counts are zeroed so that port forwarding is not reported again, and raised again at the
    // end because the release goes by count.
    options.num_localforward = options.num_remoteforward = 0;
    EXPECT_EQ(verify("h", kAddr, 22, keys().a), 0);
    EXPECT_TRUE(logged("Challenge/response authentication is disabled to avoid man-in-the-middle attacks."));
    options.num_localforward = options.num_remoteforward = 1;
}

TEST_F(HostKeyTest, ChangedKeyWithExitOnForwardFailure) {
    write(user_file, "h $B\n");
    strict(0);
    options.exitonforwardfailure = 1;
    // Nothing is forwarded in this test: password and keyboard-interactive login, on by default,
    // are enough to reach the exit once something has been disabled. The child's captured log is
    // lost with it, so the message is matched on its standard error.
    EXPECT_EXIT(
        {
            log_init("test", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
            verify("h", kAddr, 22, keys().a);
        },
        ::testing::ExitedWithCode(255), literal("Error: forwarding disabled due to host key check failure"));

    // Nothing left to turn off: the connection goes on.
    options.passwordauthentication = options.kbdinteractiveauthentication = 0;
    options.challengeresponseauthentication = 0;
    EXPECT_EQ(verify("h", kAddr, 22, keys().a), 0);
}

TEST_F(HostKeyTest, HashedEntries) {
    strict(0);
    options.hashknownhosts = 1;
    // An ASSERT, because everything after it reads the entries this call records.
    ASSERT_EQ(verify("h", kAddr, 22, keys().a), 0);
    // The message still gives the names in clear; only the file is hashed.
    EXPECT_TRUE(logged("Warning: Permanently added 'h,192.0.2.10' (ECDSA) to the list of known hosts."));
    std::string text = read(user_file);
    // Two lines, each a hashed name: neither name shows in the clear.
    std::istringstream lines(text);
    std::string l;
    int count = 0;
    while (std::getline(lines, l)) {
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for the prefix.
        EXPECT_EQ(l.rfind("|1|", 0), 0u) << l;
        // The first space ends the name field, which has a fixed length when hashed, whatever the
        // length of the name.
        EXPECT_EQ(l.find(' '), HOSTFILE_HASHED_LEN) << l;
        count++;
    }
    EXPECT_EQ(count, 2);
    // Only the address is searched for. A lone "h" could turn up by chance in the encoded key or
    // hash and would prove nothing.
    EXPECT_EQ(text.find(kAddr), std::string::npos);
    for (const char* name : {"h", kAddr}) {
        // A hashed name cannot be read back, only tested against a given one. Each name must
        // therefore match its own line and not the other, which is what a count of 1 shows.
        HostKeyList* list = init_hostkeys();
        load_hostkeys(list, name, user_file.c_str());
        EXPECT_EQ(list->count, 1u) << name;
        EXPECT_EQ(check_key_in_hostkeys(list, keys().a, nullptr), HOST_OK);
        free_hostkeys(list);
    }
    // The recorded entries are found again, now under strict checking.
    logs.clear();
    // Under strict checking an unknown host is refused, so a result of 0 can come only from the
    // recorded entries.
    strict(1);
    EXPECT_EQ(verify("h", kAddr, 22, keys().a), 0);
    EXPECT_FALSE(logged_containing("Permanently"));
    // Another name is not.
    EXPECT_EQ(verify("h2", kAddr, 22, keys().a), -1);
}

TEST_F(HostKeyTest, UnwritableFile) {
    // The directory does not exist, so the file cannot be created. Failing to record a key is
    // reported but does not refuse the connection.
    set_lists(dir + "/missing/known_hosts", global_file);
    strict(0);
    EXPECT_EQ(verify("h", kAddr, 22, keys().a), 0);
    EXPECT_TRUE(
        logged("Failed to add the host to the list of known hosts (" + dir + "/missing/known_hosts)."));
    // The host is now known from the system file and only its address is new, which leads to the
    // other message.
    write(global_file, "h $A\n");
    logs.clear();
    EXPECT_EQ(verify("h", kAddr, 22, keys().a), 0);
    // This message cuts the file name to 30 characters. The test directory takes 24 of them, so
    // the name ends in "/missi".
    EXPECT_TRUE(
        logged("Failed to add the ECDSA host key for IP address '192.0.2.10' to the list of known hosts (" +
               (dir + "/missing/known_hosts").substr(0, 30) + ")."));
}

TEST(HostKeyHelpers, LoopbackAndNames) {
    const struct {
        const char* addr;
        int loopback;
    } addrs[] = {{"127.0.0.1", 1}, {"127.255.0.9", 1}, {"128.0.0.1", 0},
                 {"::1", 1},       {"::2", 0},         {"192.0.2.1", 0}};
    for (const auto& a : addrs) {
        struct sockaddr_storage ss = make_addr(a.addr);
        EXPECT_EQ(address_is_loopback(reinterpret_cast<struct sockaddr*>(&ss)), a.loopback) << a.addr;
    }
    // No address means not loopback, so the loopback exception is not granted by default.
    EXPECT_EQ(address_is_loopback(nullptr), 0);

    // There is no fixture here, so the test clears the options itself before anything is released
    // from them.
    memset(&options, 0, sizeof(options));
    reset_options(&options);
    // Ports 22 and 0 leave the names bare, and another port gives "[h]:2222". An alias replaces
    // the host name and never takes a port, while the address still does. With a proxy command a
    // fixed text stands in place of the address.
    const struct {
        const char* addr;
        int port;
        const char* alias;
        const char* proxy;
        const char* host_name;
        const char* ip_name;
    } names[] = {
        {"192.0.2.1", 22, nullptr, nullptr, "h", "192.0.2.1"},
        {"192.0.2.1", 0, nullptr, nullptr, "h", "192.0.2.1"},
        {"192.0.2.1", 2222, nullptr, nullptr, "[h]:2222", "[192.0.2.1]:2222"},
        {"2001:db8::1", 2222, nullptr, nullptr, "[h]:2222", "[2001:db8::1]:2222"},
        {"192.0.2.1", 2222, "alias", nullptr, "alias", "[192.0.2.1]:2222"},
        {"192.0.2.1", 22, nullptr, "nc", "h", "<no hostip for proxy command>"},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.host_name);
        // Heap copies, because reset_options at the end of the round releases them.
        options.hostkeyalias = n.alias != nullptr ? xstrdup(n.alias) : nullptr;
        options.proxycommand = n.proxy != nullptr ? xstrdup(n.proxy) : nullptr;
        struct sockaddr_storage ss = make_addr(n.addr);
        char *hn = nullptr, *ipn = nullptr;
        get_hostfile_hostname_ipaddr("h", reinterpret_cast<struct sockaddr*>(&ss),
                                     static_cast<unsigned short>(n.port), &hn, &ipn);
        EXPECT_STREQ(hn, n.host_name);
        EXPECT_STREQ(ipn, n.ip_name);
        // Both names are allocated for the caller, who has to free them.
        xfree(hn);
        xfree(ipn);
        reset_options(&options);
    }
}

// ---- identification exchange ----

struct IdentCase {
    const char* name;
    std::string server;  // what the server sends before the client reads
    // The values as the rows use them: 4 allows protocol 2 and 3 protocol 1, 5 allows both with 2
    // preferred, and 7 both with 1 preferred.
    int protocol;
    bool close_after;  // the server then stops writing
    // 0 is reached only after a completed exchange, 255 is the client's fatal exit, and run_ident
    // uses 3 for a failed set-up.
    int exit_code;
    std::string expect;  // regular expression on what the child prints
};

// Runs the exchange in this (child) process and prints the outcome.
void run_ident(const IdentCase& c) {
    // The server's whole text is put into the socket before the client reads, so one process can
    // play both sides without a thread.
    log_init("test", SYSLOG_LEVEL_DEBUG1, SYSLOG_FACILITY_USER, 1);
    memset(&options, 0, sizeof(options));
    reset_options(&options);
    options.protocol = c.protocol;
    // Switched on so that the 1.3 row can show it being switched off.
    options.forwardagent = 1;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) _exit(3);
    if (write(sv[1], c.server.data(), c.server.size()) != static_cast<ssize_t>(c.server.size())) _exit(3);
    // Ends only the server's writing side. The client sees the end of input after the text, but
    // its own line can still be sent and read from sv[1].
    if (c.close_after) shutdown(sv[1], SHUT_WR);
    packet_set_connection(sv[0], sv[0]);
    // The silent server never closes, so only a time limit can end that exchange; in the other
    // rows the end of input does.
    velk_exchange_identification(c.close_after ? -1 : 500);
    char sent[300] = {0};
    // Keeps the read below from waiting forever if the client has sent nothing.
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    ssize_t n = read(sv[1], sent, sizeof(sent) - 1);
    std::string s = n > 0 ? std::string(sent, static_cast<size_t>(n)) : "";
    // Makes the line ending visible, so that the patterns can tell the CR LF of protocol 2 from
    // the bare LF of protocol 1.
    for (size_t at; (at = s.find('\r')) != std::string::npos;) s.replace(at, 1, "<CR>");
    for (size_t at; (at = s.find('\n')) != std::string::npos;) s.replace(at, 1, "<LF>");
    // EXPECT_EXIT matches standard error only, so the outcome is printed there on one line, in the
    // order in which the patterns name it.
    fprintf(stderr,
            "compat20=%d compat13=%d forwardagent=%d datafellows=%x sent=%s server=[%s] client=[%s]\n",
            compat20, compat13, options.forwardagent, datafellows, s.c_str(), server_version_string,
            client_version_string);
    // _exit skips the exit handlers and buffers inherited from the test program, which belong to
    // the parent.
    _exit(0);
}

TEST(Identification, Exchange) {
    // The space at the end comes from the format string and shows that nothing else was sent after
    // the line.
    const std::string v2 = "sent=SSH-2\\.0-Taldrin_6\\.2<CR><LF> ";
    std::string many_lines;
    // 656 lines of 101 bytes make 66256 bytes without a version line. The client must give up by
    // itself; reading to the end would report a closed connection instead.
    for (int i = 0; i < 656; i++) many_lines += std::string(100, 'x') + "\n";
    const IdentCase cases[] = {
        {"protocol 2", "SSH-2.0-Taldrin_5.9\r\n", 4, true, 0,
         "compat20=1 compat13=0 forwardagent=1 datafellows=c000000 " + v2 +
             "server=\\[SSH-2\\.0-Taldrin_5\\.9\\] client=\\[SSH-2\\.0-Taldrin_6\\.2\\]"},
        {"other lines first", "hello there\r\nsecond\nSSH-2.0-x y\r\n", 4, true, 0,
         "velk_exchange_identification: hello there.*velk_exchange_identification: second.*"
         "Remote protocol version 2\\.0, remote software version x y.*compat20=1.*server=\\[SSH-2\\.0-x "
         "y\\]"},
        {"line longer than the buffer is read in parts", std::string(300, 'z') + "\nSSH-2.0-x\r\n", 4, true,
         0, "compat20=1"},
        {"1.99 with protocol 2", "SSH-1.99-x\n", 4, true, 0, "compat20=1 .*" + v2},
        {"1.99 with 2 before 1", "SSH-1.99-x\n", 5, true, 0, "compat20=1 .*" + v2},
        {"1.99 with 1 before 2", "SSH-1.99-x\n", 7, true, 0,
         "compat20=0 compat13=0 .*sent=SSH-1\\.5-Taldrin_6\\.2<LF> "},
        {"1.5 with protocol 1", "SSH-1.5-x\n", 3, true, 0,
         "compat20=0 compat13=0 .*sent=SSH-1\\.5-Taldrin_6\\.2<LF> "},
        {"1.3 turns agent forwarding off", "SSH-1.3-x\n", 3, true, 0,
         "Agent forwarding disabled for protocol 1\\.3.*compat20=0 compat13=1 forwardagent=0 .*"
         "sent=SSH-1\\.3-Taldrin_6\\.2<LF> "},
        {"1.2 is too old", "SSH-1.2-x\n", 3, true, 255,
         "Remote machine has too old VELK software version\\."},
        {"1.5 with protocol 2", "SSH-1.5-x\n", 4, true, 255, "Protocol major versions differ: 2 vs\\. 1"},
        {"2.0 with protocol 1", "SSH-2.0-x\r\n", 3, true, 255, "Protocol major versions differ: 1 vs\\. 2"},
        {"2.0 with protocol 1 only", "SSH-2.0-x\r\n", 1, true, 255,
         "Protocol major versions differ: 1 vs\\. 2"},
        {"3.0", "SSH-3.0-x\r\n", 4, true, 255, "Protocol major versions differ: 2 vs\\. 3"},
        {"no software version", "SSH-2.0\r\n", 4, true, 255,
         "Bad remote protocol version identification: 'SSH-2\\.0"},
        {"closed before identification", "hello\n", 4, true, 255,
         "velk_exchange_identification: Connection closed by remote host"},
        {"endless preamble", many_lines, 4, true, 255, "velk_exchange_identification: No banner received"},
        {"silent server", "", 4, false, 255, "Connection timed out during banner exchange"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A child for each row also keeps the version strings and compat flags of one exchange out
        // of the next.
        EXPECT_EXIT(run_ident(c), ::testing::ExitedWithCode(c.exit_code), c.expect);
    }
}

// With protocol 2 only the client speaks first; otherwise it waits for the
// server's line.
void run_ordered(int protocol) {
    log_init("test", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
    memset(&options, 0, sizeof(options));
    reset_options(&options);
    options.protocol = protocol;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) _exit(3);
    // A process of its own plays the server, because here the order of speaking is tested and its
    // reply must not be waiting in the socket beforehand.
    pid_t peer = fork();
    if (peer == 0) {
        // Answers only after it has read the client's line; ends with the client.
        close(sv[0]);
        // With its copy of sv[0] closed, the read returns 0 when the client is gone, so this
        // process also ends after a timed-out exchange.
        char c;
        while (read(sv[1], &c, 1) == 1 && c != '\n') continue;
        const char reply[] = "SSH-2.0-x\r\n";
        if (write(sv[1], reply, sizeof(reply) - 1) < 0) _exit(1);
        _exit(0);
    }
    packet_set_connection(sv[0], sv[0]);
    // With protocol 5 the client waits for the server's line while the server waits for the
    // client's. Neither comes, and the time limit ends the process with 255.
    velk_exchange_identification(500);
    fprintf(stderr, "exchanged\n");
    // The server process is not waited for, so it is ended here in case it is still running.
    kill(peer, SIGKILL);
    _exit(0);
}

TEST(Identification, WhoSpeaksFirst) {
    EXPECT_EXIT(run_ordered(4), ::testing::ExitedWithCode(0), "exchanged");
    EXPECT_EXIT(run_ordered(5), ::testing::ExitedWithCode(255),
                "Connection timed out during banner exchange");
}

TEST(Identification, PutPassword) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    packet_set_connection(sv[0], sv[0]);
    // The password is sent with its terminating NUL, rounded up to a multiple of 32, which hides
    // its length: 31 characters make 32 bytes, 32 make 33 and so 64. A peer with the compatibility
    // flag gets the 6 bytes of "secret" with neither NUL nor padding.
    const struct {
        std::string password;
        uint32_t datafellows;
        uint32_t wire_len;
    } cases[] = {
        {"", 0, 32},
        {std::string(31, 'p'), 0, 32},
        {std::string(32, 'p'), 0, 64},
        {std::string(33, 'p'), 0, 64},
        {"secret", VELK_BUG_PLAIN_PASSWORD, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password.size());
        datafellows = c.datafellows;
        packet_start(1);
        // packet_start has already written header bytes, so the password field is found by its
        // offset from here.
        uint32_t before = buffer_len(&active_state->outgoing_packet);
        velk_put_password(c.password.c_str());
        // Fetched after the password was added, since a growing buffer may move its memory. The
        // offset stays valid, an earlier pointer might not.
        const auto* p =
            static_cast<const unsigned char*>(buffer_ptr(&active_state->outgoing_packet)) + before;
        // The field is a length of 4 bytes followed by the padded password, so an empty one adds
        // 36 bytes.
        ASSERT_EQ(buffer_len(&active_state->outgoing_packet), before + 4 + c.wire_len);
        EXPECT_EQ(get_u32(p), c.wire_len);
        EXPECT_EQ(memcmp(p + 4, c.password.data(), c.password.size()), 0);
        // The padding must be zeros and not leftover memory, as it goes to the peer. For the
        // unpadded row the loop has nothing to check.
        for (uint32_t i = static_cast<uint32_t>(c.password.size()); i < c.wire_len; i++)
            EXPECT_EQ(p[4 + i], 0);
    }
    // The flags are global and would change how later tests see their peer.
    datafellows = 0;
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
}  // namespace velk

/*
 * Checks which keys and certificates user_key_allowed accepts, which session restrictions it
 * leaves set and what it logs, and then the publickey request and the path helpers around it.
 * run_cases walks a table inside a sandbox with a made-up account database: each row resets the
 * options, builds a fresh Scene, applies its setup, offers a key and compares the outcome. The
 * request tests go one layer up: exchange forks a child that runs do_authentication2 on messages
 * queued beforehand and collects its replies and log. Both routes work on the global options and
 * restriction flags and on one set of key pairs made once, so the reset has to come before a
 * case's own settings.
 */
#include "server/auth/auth2_pubkey.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "crypto/fingerprint.h"
#include "crypto/key.h"
#include "crypto/krl.h"
#include "protocol/compat.h"
#include "protocol/kex.h"
#include "protocol/ssh2.h"
#include "server/auth/auth.h"
#include "server/auth/auth2.h"
#include "server/auth/auth_options.h"
#include "server/base/servconf.h"
#include "server/base/velkd.h"
#include "support/bufaux.h"
#include "support/misc.h"
#include "support/xmalloc.h"
#include "tests/server/auth/auth_sandbox.h"

namespace velk {
namespace {

using authtest::Account;
using authtest::AccountFiles;
using authtest::Group;
using authtest::LogCapture;

// Each account uses one number as both uid and gid, so the chown calls below pass it twice. Some
// command scripts repeat these numbers as text, such as 2001 in the %u case and "2003 3000" in the
// groups test, and have to change along with them.
constexpr uid_t kAlice = 2001;
constexpr uid_t kBob = 2002;
constexpr uid_t kKeyCmd = 2003;
constexpr gid_t kKeyReaders = 3000;

// Hashed into alice's entry by accounts() and sent in clear by the password request in
// PublickeyRequests. The other accounts carry "*", which no password hashes to.
const char* const kPassword = "pk-Test-pw1";

std::vector<Account> accounts() {
    // Static, so the hash is computed on the first call and reused by each later test in the
    // process.
    static const std::string hash = authtest::make_hash(kPassword);
    return {{"alice", hash, kAlice, kAlice, "/bin/sh"},
            {"bob", "*", kBob, kBob, "/bin/sh"},
            {"keycmd", "*", kKeyCmd, kKeyCmd, "/bin/sh"}};
}

// keycmd belongs to keyreaders through the member list alone, not through its primary gid. A
// process running as keycmd therefore shows gid 3000 only when its supplementary groups were set
// up from this database.
std::vector<Group> groups() {
    return {{"alice", kAlice, ""},
            {"bob", kBob, ""},
            {"keycmd", kKeyCmd, ""},
            {"keyreaders", kKeyReaders, "keycmd"},
            {"root", 0, ""}};
}

// ---- Keys and certificates ----

struct Keys {
    // These records live as long as the process and are shared by all tests, so nothing may free
    // or alter them; cases offer copies made by plain() or certify(). The short RSA modulus keeps
    // key generation quick.
    KeyRecord* rsa = key_generate(KEY_RSA, 1024);
    KeyRecord* ec = key_generate(KEY_ECDSA, 256);
    KeyRecord* other = key_generate(KEY_ECDSA, 256);
    KeyRecord* ca = key_generate(KEY_ECDSA, 256);
    KeyRecord* ca_rsa = key_generate(KEY_RSA, 1024);
};

// Made on the first call. PubkeyTest::SetUp makes that call before any sandbox starts, so a keys
// file or command script written outside the sandbox holds the same key that is offered or signed
// with inside it.
const Keys& keys() {
    static Keys k;
    return k;
}

// The stream's buffer and length are settled only once fclose has run, so the string is built
// after it. The buffer belongs to open_memstream and goes back through free, not xfree.
std::string text_of(const KeyRecord* k) {
    char* out = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&out, &len);
    key_write(k, f);
    fclose(f);
    std::string s(out, len);
    free(out);
    return s;
}

// The hexadecimal MD5 form is the one the expected log lines use, so expand() puts this text in
// place of the {FP:...} marks.
std::string md5(const KeyRecord* k) {
    char* fp = key_fingerprint(k, FP_MD5, FP_HEX);
    std::string s(fp);
    xfree(fp);
    return s;
}

// Extensions grant and their absence restricts: a certificate with all five leaves state() empty,
// while one with none sets all five no-... flags. Dropping a name here would therefore change the
// expected state of many accepted certificates.
const std::vector<std::string> kAllPermits = {"permit-X11-forwarding", "permit-agent-forwarding",
                                              "permit-port-forwarding", "permit-pty", "permit-user-rc"};

// The defaults describe a user certificate for alice, valid at any time and with every permit, so
// a case names only the field it is about, as in {.principals = {"bob"}}. An empty principals list
// is a value of its own: it produces a certificate that names nobody.
struct CertSpec {
    std::vector<std::string> principals = {"alice"};
    uint64_t after = 0;
    uint64_t before = UINT64_MAX;
    uint32_t type = CERT_TYPE_USER;
    std::vector<std::string> extensions = kAllPermits;
    std::string source_address = "";  // critical option when not empty
};

// A signed certificate of subject by ca, decoded from its blob as a peer's would be.
KeyRecord* certify(const KeyRecord* subject, const KeyRecord* ca, const CertSpec& spec = {}) {
    // Works on a separate record, because the subject usually comes from keys() and must stay a
    // plain key for the other cases.
    KeyRecord* k = key_from_private(subject);
    EXPECT_EQ(key_to_certified(k, 0), 0);
    KeyCertificate* c = k->cert;
    // All fields, options and extensions have to be in place before key_certify below, since the
    // signature covers them; a value changed afterwards would no longer match it.
    c->type = spec.type;
    c->serial = 42;
    c->key_id = xstrdup("test id");
    c->nprincipals = static_cast<uint32_t>(spec.principals.size());
    // With no principals the array is not allocated and the copy loop does not run. Otherwise the
    // count and the array must agree, as the count says how many names are read from it.
    if (c->nprincipals > 0) c->principals = static_cast<char**>(xcalloc(c->nprincipals, sizeof(char*)));
    for (uint32_t i = 0; i < c->nprincipals; i++) c->principals[i] = xstrdup(spec.principals[i].c_str());
    c->valid_after = spec.after;
    c->valid_before = spec.before;
    if (!spec.source_address.empty()) {
        ByteBuffer inner;
        buffer_init(&inner);
        buffer_put_cstring(&inner, spec.source_address.c_str());
        buffer_put_cstring(&c->critical, "source-address");
        buffer_put_string(&c->critical, buffer_ptr(&inner), buffer_len(&inner));
        buffer_free(&inner);
    }
    // An extension says all it has to say by its name. Its data is an empty string, which still
    // has to be written so that names and values stay in pairs.
    for (const auto& e : spec.extensions) {
        buffer_put_cstring(&c->extensions, e.c_str());
        buffer_put_string(&c->extensions, nullptr, 0);
    }
    EXPECT_EQ(key_certify(k, ca), 0);
    unsigned char* blob = nullptr;
    uint32_t len = 0;
    key_to_blob(k, &blob, &len);
    // The decoded record is new and belongs to the caller; the blob and the signing copy are both
    // released before returning. run_cases frees the result once its row is checked.
    KeyRecord* decoded = key_from_blob(blob, len);
    EXPECT_NE(decoded, nullptr);
    xfree(blob);
    key_free(k);
    return decoded;
}

// Flattens the global restriction flags into one line to compare with a case's expected state. The
// words follow the order of the tests below, not the order of the options: command="uptime",no-pty
// comes out as "no-pty command=uptime". The result is empty when none of them is set.
std::string state() {
    std::string s;
    auto add = [&s](const std::string& word) { s += (s.empty() ? "" : " ") + word; };
    if (no_port_forwarding_flag) add("no-port-forwarding");
    if (no_agent_forwarding_flag) add("no-agent-forwarding");
    if (no_x11_forwarding_flag) add("no-X11-forwarding");
    if (no_pty_flag) add("no-pty");
    if (no_user_rc) add("no-user-rc");
    if (forced_command != nullptr) add(std::string("command=") + forced_command);
    if (authorized_principals != nullptr) add(std::string("principals=") + authorized_principals);
    return s;
}

// ---- A user's home and the daemon's files, made fresh for each case ----

class Scene {
public:
    Scene() {
        char tmpl[] = "/tmp/velk-pubkey.XXXXXX";
        // Throwing here ends construction before base is set, so the destructor does not run and
        // removes nothing.
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
        base = tmpl;
        // mkdtemp creates the directory with mode 0700 for root. The user's key files are opened
        // with the user's rights, so without this step alice could not reach her own home.
        chmod(base.c_str(), 0755);
        home = base + "/alice";
        // Both directories start out in a form that strict modes accept: owned by the user and not
        // writable by group or others. A case's setup then spoils one of them, so that a refusal
        // has a single cause.
        dir(home, 0755, kAlice);
        dir(home + "/.velk", 0700, kAlice);
        pw.pw_name = const_cast<char*>("alice");
        pw.pw_passwd = const_cast<char*>("*");
        pw.pw_uid = kAlice;
        pw.pw_gid = kAlice;
        // Borrows the text inside home. Assigning to home, or copying the Scene, would leave
        // pw_dir pointing at memory that belongs to another string or is gone.
        pw.pw_dir = const_cast<char*>(home.c_str());
        pw.pw_shell = const_cast<char*>("/bin/sh");
    }
    ~Scene() {
        // The path is a known prefix plus letters and digits chosen by mkdtemp, so it holds no
        // quote that could end the quoting early. Files owned by other uids go too, because the
        // tests run as root.
        std::string cmd = "rm -rf '" + base + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", base.c_str());
    }
    // chmod repeats the mode because mkdir applies the umask: under umask 022 a request for 0775
    // would create 0755. A directory that already exists makes mkdir fail, which is ignored, and
    // still gets the mode and owner asked for.
    void dir(const std::string& path, mode_t mode, uid_t owner) {
        mkdir(path.c_str(), mode);
        chmod(path.c_str(), mode);
        if (chown(path.c_str(), owner, owner) != 0) ADD_FAILURE() << "chown " << path;
    }
    // The temporary stream closes at the end of its statement, so the text is written before the
    // mode and owner change. An existing file is overwritten. The path is returned so that a
    // caller can write a file and configure its name in one expression.
    std::string file(const std::string& path, const std::string& text, mode_t mode = 0600,
                     uid_t owner = kAlice) {
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        if (chown(path.c_str(), owner, owner) != 0) ADD_FAILURE() << "chown " << path;
        return path;
    }
    std::string keys_file() const {
        return home + "/.velk/authorized_keys";
    }
    // home lies one level below base, which lets a case loosen a directory above the home without
    // touching the home, and gives the daemon's own files a place outside it.
    std::string base, home;
    struct passwd pw = {};
};

// Replaces {RSA}, {EC}, {OTHER}, {CA} and {CA_RSA} by the keys' text.
std::string expand(std::string text) {
    const std::pair<const char*, const KeyRecord*> names[] = {{"{RSA}", keys().rsa},
                                                              {"{EC}", keys().ec},
                                                              {"{OTHER}", keys().other},
                                                              {"{CA}", keys().ca},
                                                              {"{CA_RSA}", keys().ca_rsa}};
    // Each mark is replaced until none is left, which comes to an end because key text contains no
    // braces. The closing brace is part of the name, so {CA} does not match the start of {CA_RSA},
    // and {RSA} is not found inside {FP:RSA}.
    for (const auto& [name, key] : names) {
        for (size_t at; (at = text.find(name)) != std::string::npos;)
            text.replace(at, strlen(name), text_of(key));
    }
    for (const auto& [name, key] : names) {
        // Inserting "FP:" after the opening brace turns "{RSA}" into "{FP:RSA}", so both kinds of
        // mark come from the one table of names.
        std::string fpname = std::string(name).insert(1, "FP:");
        for (size_t at; (at = text.find(fpname)) != std::string::npos;)
            text.replace(at, fpname.size(), md5(key));
    }
    return text;
}

// The daemon's settings as these tests begin from.
void base_options() {
    // Has to run before a case's setup, which may then overwrite either setting below; run
    // afterwards, it would wipe what the case configured.
    authtest::reset_options();
    // The name is relative and is resolved below the user's home, which makes it the file that
    // Scene::keys_file names.
    authtest::set_list(&options.num_authorized_keys_files, options.authorized_keys_files,
                       {".velk/authorized_keys"});
    options.strict_modes = 1;
}

// One row for run_cases. offer and setup are functions because they have to run inside the
// sandbox, once the options are reset and the Scene's random path is known. The record offer
// returns is freed by run_cases, so it must not be one of the shared keys.
struct KeyCase {
    const char* what;
    std::string authorized_keys;  // written to ~/.velk/authorized_keys when not empty
    std::function<KeyRecord*()> offer;
    std::function<void(Scene&)> setup;  // further files and settings, or null
    int result;
    const char* state;                     // null: not checked
    std::vector<std::string> logged;       // after {..} expansion; "~" prefix: a part of a line
    std::vector<std::string> absent = {};  // no line contains these
};

// A copy is needed because run_cases frees whatever a row offers, while the shared key is used
// again by later rows.
KeyRecord* plain(const KeyRecord* k) {
    return key_from_private(k);
}

// Rows run in order in one sandbox and share its process, so whatever a row leaves in the globals
// would reach the next one. base_options at the start and auth_clear_options at the end of each
// row prevent that.
void run_cases(const std::vector<KeyCase>& cases) {
    auto files = std::make_unique<AccountFiles>(accounts(), groups());
    authtest::in_sandbox(*files, [&] {
        authtest::loopback_connection();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            base_options();
            Scene scene;
            if (!c.authorized_keys.empty()) scene.file(scene.keys_file(), expand(c.authorized_keys));
            if (c.setup) c.setup(scene);
            KeyRecord* key = c.offer();
            // Capturing starts after setup and offer, so the log holds only what user_key_allowed
            // itself writes. The absent checks depend on this.
            LogCapture log;
            EXPECT_EQ(user_key_allowed(&scene.pw, key), c.result) << log.dump();
            // The flags have to be read here, before auth_clear_options resets them at the end of
            // the row. Refused rows mostly pass null, since only an accepted key's restrictions
            // matter to the session.
            if (c.state != nullptr) {
                EXPECT_EQ(state(), c.state);
            }
            for (const auto& raw : c.logged) {
                std::string line = expand(raw);
                // These two marks are filled in here and not in expand(), because they depend on
                // this row's Scene. Both are 6 characters long, which is the length replaced.
                for (size_t at; (at = line.find("{HOME}")) != std::string::npos;)
                    line.replace(at, 6, scene.home);
                for (size_t at; (at = line.find("{BASE}")) != std::string::npos;)
                    line.replace(at, 6, scene.base);
                if (line[0] == '~') {
                    EXPECT_TRUE(log.has_containing(line.substr(1))) << line << "\n" << log.dump();
                } else {
                    EXPECT_TRUE(log.has(line)) << line << "\n" << log.dump();
                }
            }
            for (const auto& part : c.absent)
                EXPECT_FALSE(log.has_containing(part)) << part << "\n" << log.dump();
            key_free(key);
            auth_clear_options();
        }
    });
}

// Each case runs in a child that sees a private account database bound over
// /etc/passwd, /etc/shadow and /etc/group.
class PubkeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Giving files to other uids and binding files over the account database both need root.
        VELK_REQUIRE_ROOT();
        keys();
    }
};

// ---- The user's authorized-keys files ----

TEST_F(PubkeyTest, AuthorizedKeysLines) {
    run_cases({
        {"a plain line",
         "{RSA}\n",
         [] { return plain(keys().rsa); },
         nullptr,
         1,
         "",
         {"matching key found: file {HOME}/.velk/authorized_keys, line 1",
          "Found matching RSA key: {FP:RSA}"}},
        {"only another key",
         "{EC}\n{OTHER}\n",
         [] { return plain(keys().rsa); },
         nullptr,
         0,
         nullptr,
         {"key not found"}},
        {"comments, blank lines and leading blanks",
         "# keys\n\n   \n \t{EC}\n",
         [] { return plain(keys().ec); },
         nullptr,
         1,
         "",
         {"matching key found: file {HOME}/.velk/authorized_keys, line 4"}},
        {"options before the key",
         "no-pty,command=\"echo \\\"hi there\\\"\" {RSA}\n",
         [] { return plain(keys().rsa); },
         nullptr,
         1,
         "no-pty command=echo \"hi there\"",
         {"~user_key_allowed: check options: 'no-pty,command="}},
        {"a line that is not a key",
         "this is no key\n{RSA}\n",
         [] { return plain(keys().rsa); },
         nullptr,
         1,
         "",
         {"~user_key_allowed: advance: "}},
        {"a refusing from= line does not hide a later line of the key",
         "from=\"10.*\",command=\"a\" {RSA}\nno-pty {RSA}\n",
         [] { return plain(keys().rsa); },
         nullptr,
         1,
         "no-pty",
         {"Authentication tried for alice with correct key but not from a permitted host (host=127.0.0.1, "
          "ip=127.0.0.1).",
          "matching key found: file {HOME}/.velk/authorized_keys, line 2"}},
        {"bad options refuse the line only",
         "bogus {RSA}\n{RSA}\n",
         [] { return plain(keys().rsa); },
         nullptr,
         1,
         "",
         {"~Bad options in {HOME}/.velk/authorized_keys file, line 1: bogus"}},
        {"a cert-authority line never accepts its own key",
         "cert-authority {CA}\n",
         [] { return plain(keys().ca); },
         nullptr,
         0,
         nullptr,
         {"key not found"}},
        {"the key of a cert-authority line",
         "cert-authority {RSA}\n",
         [] { return plain(keys().rsa); },
         nullptr,
         0,
         nullptr,
         {}},
        {"missing file",
         "",
         [] { return plain(keys().rsa); },
         nullptr,
         0,
         nullptr,
         {"Could not open authorized keys '{HOME}/.velk/authorized_keys': No such file or directory"}},
        {"expanded names, none skipped",
         "",
         [] { return plain(keys().ec); },
         [](Scene& s) {
             // Three names are tried in order. "none" is passed over without being opened,
             // "/nonexistent/%u" becomes /nonexistent/alice and cannot be opened, and
             // "%h/.velk/keys_%u" becomes keys_alice in the home and matches. A file that is
             // missing does not stop the search.
             authtest::set_list(&options.num_authorized_keys_files, options.authorized_keys_files,
                                {"none", "/nonexistent/%u", "%h/.velk/keys_%u"});
             s.file(s.home + "/.velk/keys_alice", expand("{EC}\n"));
         },
         1,
         "",
         {"trying public key file /nonexistent/alice", "trying public key file {HOME}/.velk/keys_alice"},
         {"trying public key file none"}},
    });
}

// The check covers the file and each directory from it up to the home, and stops there: a home
// with mode 0775 is refused, while a base directory above it with mode 0777 makes no difference.
// The file may belong to the user or to root, and group write alone is enough to refuse it.
TEST_F(PubkeyTest, StrictModes) {
    auto strict_off = [](Scene&) { options.strict_modes = 0; };
    run_cases({
        {"a group-writable directory below the home",
         "{RSA}\n",
         [] { return plain(keys().rsa); },
         [](Scene& s) { chmod((s.home + "/.velk").c_str(), 0770); },
         0,
         nullptr,
         {"Authentication refused: bad ownership or modes for directory {HOME}/.velk"}},
        {"the same without strict modes",
         "{RSA}\n",
         [] { return plain(keys().rsa); },
         [&](Scene& s) {
             // Spoils the directory exactly as the previous row does, so the different result can
             // come only from the strict_modes setting.
             chmod((s.home + "/.velk").c_str(), 0770);
             strict_off(s);
         },
         1,
         "",
         {}},
        {"a group-writable home",
         "{RSA}\n",
         [] { return plain(keys().rsa); },
         [](Scene& s) { chmod(s.home.c_str(), 0775); },
         0,
         nullptr,
         {"Authentication refused: bad ownership or modes for directory {HOME}"}},
        {"a world-writable directory above the home does not matter",
         "{RSA}\n",
         [] { return plain(keys().rsa); },
         [](Scene& s) { chmod(s.base.c_str(), 0777); },
         1,
         "",
         {}},
        {"a file of another user",
         "{RSA}\n",
         [] { return plain(keys().rsa); },
         [](Scene& s) {
             // Mode 0644 keeps the file readable for alice, so the refusal comes from the owner
             // and not from a failed open.
             if (chown(s.keys_file().c_str(), kBob, kBob) != 0) ADD_FAILURE();
             chmod(s.keys_file().c_str(), 0644);
         },
         0,
         nullptr,
         {"Authentication refused: bad ownership or modes for file {HOME}/.velk/authorized_keys"}},
        {"a file of root",
         "{RSA}\n",
         [] { return plain(keys().rsa); },
         [](Scene& s) {
             // root is accepted as owner beside the user. The file must still be readable for
             // alice, because it is opened with her rights; with mode 0600 the open would fail
             // before any key was compared.
             if (chown(s.keys_file().c_str(), 0, 0) != 0) ADD_FAILURE();
             chmod(s.keys_file().c_str(), 0644);
         },
         1,
         "",
         {}},
        {"a group-writable file",
         "{RSA}\n",
         [] { return plain(keys().rsa); },
         [](Scene& s) { chmod(s.keys_file().c_str(), 0620); },
         0,
         nullptr,
         {"Authentication refused: bad ownership or modes for file {HOME}/.velk/authorized_keys"}},
        {"a directory in place of the file",
         "",
         [] { return plain(keys().rsa); },
         [](Scene& s) { s.dir(s.keys_file(), 0700, kAlice); },
         0,
         nullptr,
         {"User alice authorized keys {HOME}/.velk/authorized_keys is not a regular file"}},
        {"a file the user cannot read",
         "{RSA}\n",
         [] { return plain(keys().rsa); },
         [](Scene& s) { chmod(s.keys_file().c_str(), 0); },
         0,
         nullptr,
         {"Could not open authorized keys '{HOME}/.velk/authorized_keys': Permission denied"}},
    });
}

// ---- Certificates through cert-authority lines ----

TEST_F(PubkeyTest, CertAuthorityLines) {
    // The key on a cert-authority line is compared with the one that signed the certificate, not
    // with the certificate's own key. The time is read once, before the sandbox starts; an expiry
    // 60 seconds back and a start 3600 seconds ahead leave room for a slow run.
    const time_t now = time(nullptr);
    run_cases({
        {"a certificate naming the user",
         "cert-authority {CA}\n",
         [] { return certify(keys().rsa, keys().ca); },
         nullptr,
         1,
         "",
         {"matching CA found: file {HOME}/.velk/authorized_keys, line 1, ECDSA {FP:CA}",
          "Accepted certificate ID \"test id\" signed by ECDSA CA {FP:CA} via {HOME}/.velk/authorized_keys"}},
        {"a certificate without principals",
         "cert-authority {CA}\n",
         [] { return certify(keys().rsa, keys().ca, {.principals = {}}); },
         nullptr,
         1,
         "",
         {}},
        {"a certificate for another user",
         "cert-authority {CA}\n",
         [] { return certify(keys().rsa, keys().ca, {.principals = {"bob"}}); },
         nullptr,
         0,
         nullptr,
         {"Certificate invalid: name is not a listed principal"}},
        {"the authority's key without cert-authority",
         "{CA}\n",
         [] { return certify(keys().rsa, keys().ca); },
         nullptr,
         0,
         nullptr,
         {}},
        {"another authority",
         "cert-authority {OTHER}\n",
         [] { return certify(keys().rsa, keys().ca); },
         nullptr,
         0,
         nullptr,
         {"key not found"}},
        {"an authority of another type after a plain key",
         "{RSA}\ncert-authority {CA}\n",
         [] { return certify(keys().rsa, keys().ca); },
         nullptr,
         1,
         "",
         {"~matching CA found: file {HOME}/.velk/authorized_keys, line 2"}},
        {"principals= naming one of the certificate's",
         "cert-authority,principals=\"y,z\" {CA}\n",
         [] {
             // The certificate does not name alice at all. principals= on the line takes the place
             // of the login name, so one name in common is enough: "y" stands both in "y,z" and
             // among x and y.
             return certify(keys().rsa, keys().ca, {.principals = {"x", "y"}});
         },
         nullptr,
         1,
         "principals=y,z",
         {"matched principal from key options \"y\""}},
        {"principals= naming none of them",
         "cert-authority,principals=\"y\" {CA}\n",
         [] { return certify(keys().rsa, keys().ca, {.principals = {"alice"}}); },
         nullptr,
         0,
         nullptr,
         {"Certificate does not contain an authorized principal"}},
        {"an expired certificate",
         "cert-authority {CA}\n",
         [now] {
             return certify(keys().rsa, keys().ca, {.after = 0, .before = static_cast<uint64_t>(now - 60)});
         },
         nullptr,
         0,
         nullptr,
         {"Certificate invalid: expired"}},
        {"a certificate not yet valid",
         "cert-authority {CA}\n",
         [now] { return certify(keys().rsa, keys().ca, {.after = static_cast<uint64_t>(now + 3600)}); },
         nullptr,
         0,
         nullptr,
         {"Certificate invalid: not yet valid"}},
        {"a host certificate",
         "cert-authority {CA}\n",
         [] { return certify(keys().rsa, keys().ca, {.type = CERT_TYPE_HOST}); },
         nullptr,
         0,
         nullptr,
         {"Certificate invalid: not a user certificate"}},
        {"a refusing line does not hide a later one",
         "cert-authority,principals=\"q\" {CA}\ncert-authority {CA}\n",
         [] { return certify(keys().rsa, keys().ca); },
         nullptr,
         1,
         "",
         {"Certificate does not contain an authorized principal"}},
        {"no extensions: every restriction",
         "cert-authority {CA}\n",
         [] { return certify(keys().ec, keys().ca, {.extensions = {}}); },
         nullptr,
         1,
         "no-port-forwarding no-agent-forwarding no-X11-forwarding no-pty no-user-rc",
         {}},
        {"a line's restriction stays with a permitting certificate",
         "cert-authority,no-pty {CA}\n",
         [] { return certify(keys().ec, keys().ca); },
         nullptr,
         1,
         "no-pty",
         {}},
        {"source-address not holding the client",
         "cert-authority {CA}\n",
         [] { return certify(keys().ec, keys().ca, {.source_address = "10.0.0.0/8"}); },
         nullptr,
         0,
         nullptr,
         {"Authentication tried for alice with valid certificate but not from a permitted host "
          "(ip=127.0.0.1)."}},
    });
}

// ---- Trusted user CAs and principals files ----

void trust(Scene& s, const std::string& ca_lines) {
    // The CA file belongs to root and lies outside the home. The option needs its own copy of the
    // path, as the string that file() returns ends with this statement.
    options.trusted_user_ca_keys =
        xstrdup(s.file(s.base + "/user_ca.pub", expand(ca_lines), 0644, 0).c_str());
}

void principals(Scene& s, const std::string& text) {
    // The %h is expanded to the user's home, so the option finds the file written on the next line
    // whatever random name the Scene got.
    options.authorized_principals_file = xstrdup("%h/.velk/principals");
    s.file(s.home + "/.velk/principals", text);
}

// A trusted CA asks more than a cert-authority line does: a certificate without principals is
// refused here but accepted there. The last row configures both, and the refusal by the trusted CA
// is logged before the authorized-keys file accepts the certificate, so the first step failing
// does not end the search.
TEST_F(PubkeyTest, TrustedUserCAs) {
    run_cases({
        {"a certificate of a trusted CA naming the user",
         "",
         [] { return certify(keys().rsa, keys().ca); },
         [](Scene& s) { trust(s, "{OTHER}\n{CA}\n"); },
         1,
         "",
         {"Accepted certificate ID \"test id\" signed by ECDSA CA {FP:CA} via {BASE}/user_ca.pub"}},
        {"without principals",
         "",
         [] { return certify(keys().rsa, keys().ca, {.principals = {}}); },
         [](Scene& s) { trust(s, "{CA}\n"); },
         0,
         nullptr,
         {"Certificate lacks principal list"}},
        {"for another user",
         "",
         [] { return certify(keys().rsa, keys().ca, {.principals = {"bob"}}); },
         [](Scene& s) { trust(s, "{CA}\n"); },
         0,
         nullptr,
         {"Certificate invalid: name is not a listed principal"}},
        {"a CA that is not listed",
         "",
         [] { return certify(keys().rsa, keys().ca); },
         [](Scene& s) { trust(s, "{OTHER}\n"); },
         0,
         nullptr,
         {"~user_cert_trusted_ca: CA ECDSA {FP:CA} is not listed in"}},
        {"a plain key is no certificate",
         "",
         [] { return plain(keys().ca); },
         [](Scene& s) { trust(s, "{CA}\n"); },
         0,
         nullptr,
         {}},
        {"a principals file without the certificate's principal",
         "",
         [] { return certify(keys().rsa, keys().ca, {.principals = {"alice"}}); },
         [](Scene& s) {
             // The certificate names alice, the login name, and is refused all the same: once a
             // principals file is configured, the names in that file count instead of the user's
             // own.
             trust(s, "{CA}\n");
             principals(s, "x\n");
         },
         0,
         nullptr,
         {"Certificate does not contain an authorized principal"}},
        {"a principals file with comments and blanks",
         "",
         [] {
             return certify(keys().rsa, keys().ca, {.principals = {"w", "x"}});
         },
         [](Scene& s) {
             trust(s, "{CA}\n");
             principals(s, "# who may log in\n\n   x   # the second one\n");
         },
         1,
         "",
         {"~matched principal \"x\" from file \"{HOME}/.velk/principals\" on line 3"}},
        {"options of a principals line",
         "",
         [] { return certify(keys().rsa, keys().ca, {.principals = {"x"}}); },
         [](Scene& s) {
             trust(s, "{CA}\n");
             // The principal is the last word of the line and whatever stands before it is read as
             // options, in the same syntax as in an authorized-keys file.
             principals(s, "command=\"uptime\",no-pty x\n");
         },
         1,
         "no-pty command=uptime",
         {}},
        {"a tab before the principal",
         "",
         [] { return certify(keys().rsa, keys().ca, {.principals = {"x"}}); },
         [](Scene& s) {
             trust(s, "{CA}\n");
             // A tab separates options and principal just as a blank does; were it not taken as a
             // separator, the whole line would be the name and x would not match.
             principals(s, "no-user-rc\tx\n");
         },
         1,
         "no-user-rc",
         {}},
        {"a line whose only blank is inside its quoted option",
         "",
         [] { return certify(keys().rsa, keys().ca, {.principals = {"b\""}}); },
         [](Scene& s) {
             trust(s, "{CA}\n");
             // The principal starts after the last blank even when that blank stands inside
             // quotes, so the name here is b" and the certificate carries just that. The options
             // are read from the start of the line and respect the quotes, which gives the command
             // "a b".
             principals(s, "no-pty,command=\"a b\"\n");
         },
         1,
         "no-pty command=a b",
         {}},
        {"a refusing line does not end the search",
         "",
         [] { return certify(keys().rsa, keys().ca, {.principals = {"x"}}); },
         [](Scene& s) {
             trust(s, "{CA}\n");
             principals(s, "from=\"10.*\" x\nno-pty x\n");
         },
         1,
         "no-pty",
         {}},
        {"an unsafe principals file",
         "",
         [] { return certify(keys().rsa, keys().ca, {.principals = {"x"}}); },
         [](Scene& s) {
             trust(s, "{CA}\n");
             principals(s, "x\n");
             // Has to follow principals(), which writes the file with mode 0600 and would undo an
             // earlier change.
             chmod((s.home + "/.velk/principals").c_str(), 0666);
         },
         0,
         nullptr,
         {"Authentication refused: bad ownership or modes for file {HOME}/.velk/principals"}},
        {"the trusted CA also through a cert-authority line",
         "cert-authority {CA}\n",
         [] { return certify(keys().rsa, keys().ca, {.principals = {}}); },
         [](Scene& s) { trust(s, "{CA}\n"); },
         1,
         "",
         {"Certificate lacks principal list", "~via {HOME}/.velk/authorized_keys"}},
    });
}

// ---- Revoked keys (a plain key list for now) ----

void revoke(Scene& s, const std::string& lines) {
    // The text form, with one public key on each line. The same option also takes the binary form
    // that revoke_listed writes.
    options.revoked_keys_file = xstrdup(s.file(s.base + "/revoked", expand(lines), 0644, 0).c_str());
}

// RevokedKeys as a revocation list filled by fill.
void revoke_listed(Scene& s, const std::function<void(RevocationList*)>& fill) {
    RevocationList* krl = velk_krl_init();
    fill(krl);
    ScopedBuffer blob;
    // A failed assertion returns from this function only. The option would then stay unset and the
    // row would go on without a list, already marked as failed.
    ASSERT_EQ(velk_krl_to_blob(krl, &blob.b, nullptr, 0), 0);
    velk_krl_free(krl);
    // The length is given explicitly because the blob is binary and may contain zero bytes, at
    // which a plain C string would end.
    std::string bytes(static_cast<const char*>(buffer_ptr(&blob.b)), buffer_len(&blob.b));
    options.revoked_keys_file = xstrdup(s.file(s.base + "/revoked.krl", bytes, 0644, 0).c_str());
}

// The list is consulted before any authorized-keys file, so the first row expects no "trying
// public key file" line. For a certificate both its own key and its authority count, and a revoked
// authority is reported by its own fingerprint. A list that cannot be opened refuses every key; a
// path below /etc/passwd brings that about even for root, since a regular file cannot hold
// entries.
TEST_F(PubkeyTest, RevokedKeys) {
    run_cases({
        {"a listed key",
         "{RSA}\n",
         [] { return plain(keys().rsa); },
         [](Scene& s) { revoke(s, "{RSA}\n"); },
         0,
         nullptr,
         {"WARNING: authentication attempt with a revoked RSA key {FP:RSA} "},
         {"trying public key file"}},
        {"a certificate of a listed key",
         "cert-authority {CA}\n",
         [] { return certify(keys().rsa, keys().ca); },
         [](Scene& s) { revoke(s, "{RSA}\n"); },
         0,
         nullptr,
         {"~authentication attempt with a revoked"}},
        {"a certificate of a listed authority",
         "cert-authority {CA}\n",
         [] { return certify(keys().rsa, keys().ca); },
         [](Scene& s) { revoke(s, "{CA}\n"); },
         0,
         nullptr,
         {"WARNING: authentication attempt with a revoked ECDSA key {FP:CA} "}},
        {"other keys listed",
         "{RSA}\n",
         [] { return plain(keys().rsa); },
         [](Scene& s) { revoke(s, "{EC}\n{CA}\n"); },
         1,
         "",
         {}},
        {"a missing list refuses every key",
         "{RSA}\n",
         [] { return plain(keys().rsa); },
         [](Scene& s) { options.revoked_keys_file = xstrdup((s.base + "/none").c_str()); },
         0,
         nullptr,
         {"Revoked keys file not accessible - refusing public key authentication",
          "WARNING: authentication attempt with a revoked RSA key {FP:RSA} "}},
        {"an unreadable list refuses every key",
         "{RSA}\n",
         [] { return plain(keys().rsa); },
         [](Scene&) { options.revoked_keys_file = xstrdup("/etc/passwd/revoked"); },
         0,
         nullptr,
         {"open /etc/passwd/revoked: Not a directory",
          "Revoked keys file not accessible - refusing public key authentication"}},
        {"a revocation list naming the key",
         "{RSA}\n",
         [] { return plain(keys().rsa); },
         [](Scene& s) { revoke_listed(s, [](RevocationList* l) { velk_krl_revoke_key_sha1(l, keys().rsa); }); },
         0,
         nullptr,
         {"WARNING: authentication attempt with a revoked RSA key {FP:RSA} "},
         {"treating"}},
        {"a revocation list naming the authority",
         "cert-authority {CA}\n",
         [] { return certify(keys().rsa, keys().ca); },
         [](Scene& s) { revoke_listed(s, [](RevocationList* l) { velk_krl_revoke_key_explicit(l, keys().ca); }); },
         0,
         nullptr,
         {"~authentication attempt with a revoked"}},
        {"a revocation list naming other keys",
         "{RSA}\n",
         [] { return plain(keys().rsa); },
         [](Scene& s) { revoke_listed(s, [](RevocationList* l) { velk_krl_revoke_key_sha1(l, keys().ca); }); },
         1,
         "",
         {},
         {"treating"}},
    });
}

// ---- The AuthorizedKeysCommand ----

// A directory whose every component up to "/" is owned by root and written
// by nobody else, as a command's path must be; empty when none can be made.
std::string safe_dir() {
    // /run is used because /tmp is writable by everybody, which the check on a command's path
    // refuses for any directory along the way.
    char tmpl[] = "/run/velk-keycmd.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return "";
    // Lets the run-as account enter the directory and execute the scripts; mkdtemp had left it to
    // root alone.
    chmod(tmpl, 0755);
    struct stat st;
    // 022 covers the write bits of group and others. Mode 0755 passes, as 0755 & 022 is 0, while
    // 1777 does not, as it leaves 022. The new directory is removed again before the empty result
    // tells the fixture to skip.
    if (stat("/run", &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        rmdir(tmpl);
        return "";
    }
    return tmpl;
}

// Adds a root-owned directory for scripts to the base fixture. A test calls command() to write a
// script there and gets back the setup function that points the daemon's options at it.
class KeyCommandTest : public PubkeyTest {
protected:
    void SetUp() override {
        PubkeyTest::SetUp();
        // A skip in the base SetUp returns from that function only, so it has to be looked up
        // here, or the rest would run without root.
        if (IsSkipped()) return;
        dir_ = safe_dir();
        if (dir_.empty()) GTEST_SKIP() << "no root-owned directory for the command";
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when no directory was made and dir_ is still
        // empty.
        if (!dir_.empty()) {
            std::string cmd = "rm -rf '" + dir_ + "'";
            if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir_.c_str());
        }
    }
    // Writes the script and returns a setup that configures it.
    std::function<void(Scene&)> command(const std::string& name, const std::string& body,
                                        const char* user = "keycmd", mode_t mode = 0755) {
        // The script is written at once, while the table is being built and outside the sandbox.
        // Only the returned function runs inside it, and it captures both strings by value because
        // the arguments are gone by then.
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << expand(body);
        chmod(path.c_str(), mode);
        // A std::string cannot be made from a null pointer, so "no account" travels as an empty
        // string, and the setup then leaves the run-as option unset.
        std::string u = user != nullptr ? user : "";
        return [path, u](Scene&) {
            options.authorized_keys_command = xstrdup(path.c_str());
            if (!u.empty()) options.authorized_keys_command_user = xstrdup(u.c_str());
            // Takes the authorized-keys files out of play, so that a match can come only from the
            // command. A case that wants both has to set the list again afterwards.
            authtest::set_list(&options.num_authorized_keys_files, options.authorized_keys_files, {"none"});
        };
    }
    std::string dir_;
};

TEST_F(KeyCommandTest, OutputAndExitStatus) {
    // Single quotes keep the shell from touching the key text. The rows built on this line show
    // that output alone is not enough: a key printed before exit 1 or signal 9 is refused. The row
    // that writes 200000 more lines sends far more than a pipe holds, so its output has to be
    // drained after the match for the command to end normally.
    const std::string rsa_line = "echo 'no-pty {RSA}'\n";
    run_cases({
        {"a key printed by the command",
         "",
         [] { return plain(keys().rsa); },
         command("print", rsa_line),
         1,
         "no-pty",
         {"~Running AuthorizedKeysCommand: \"" + dir_ + "/print alice\" as \"keycmd\"",
          "matching key found: file " + dir_ + "/print, line 1"}},
        {"the user name is the argument",
         "",
         [] { return plain(keys().rsa); },
         command("arg", "[ \"$1\" = alice ] && echo '{RSA}'\n"),
         1,
         "",
         {}},
        {"%u names the user as run-as account",
         "",
         [] { return plain(keys().rsa); },
         command("self", "[ \"$(id -u)\" = 2001 ] && echo '{RSA}'\n", "%u"),
         1,
         "",
         {"~as \"alice\""}},
        {"a key printed before a failing exit",
         "",
         [] { return plain(keys().rsa); },
         command("fails", rsa_line + "exit 1\n"),
         0,
         nullptr,
         {"AuthorizedKeysCommand " + dir_ + "/fails returned status 1"}},
        {"a command killed by a signal",
         "",
         [] { return plain(keys().rsa); },
         command("killed", rsa_line + "kill -9 $$\n"),
         0,
         nullptr,
         {"AuthorizedKeysCommand " + dir_ + "/killed exited on signal 9"}},
        {"a command still writing after the key",
         "",
         [] { return plain(keys().rsa); },
         command("chatty", rsa_line + "exec seq -f '# filler line %g' 1 200000\n"),
         1,
         "no-pty",
         {}},
        {"another key only",
         "",
         [] { return plain(keys().ec); },
         command("other", rsa_line),
         0,
         nullptr,
         {"key not found"}},
        {"the run-as account's supplementary groups",
         "",
         [] { return plain(keys().rsa); },
         command("groups", "case \" $(id -G) \" in *\" 3000 \"*) echo '{RSA}';; esac\n"),
         1,
         "",
         {}},
        {"no run-as account",
         "",
         [] { return plain(keys().rsa); },
         command("nouser", rsa_line, nullptr),
         0,
         nullptr,
         {"No user for AuthorizedKeysCommand specified, skipping"},
         {"Running AuthorizedKeysCommand"}},
        {"an unknown run-as account",
         "",
         [] { return plain(keys().rsa); },
         command("unknown", rsa_line, "nosuchuser"),
         0,
         nullptr,
         {"~AuthorizedKeysCommandUser \"nosuchuser\" not found: "}},
        {"a command others may write",
         "",
         [] { return plain(keys().rsa); },
         command("unsafe", rsa_line, "keycmd", 0775),
         0,
         nullptr,
         {"Unsafe AuthorizedKeysCommand: bad ownership or modes for file " + dir_ + "/unsafe"}},
        {"a missing command",
         "",
         [] { return plain(keys().rsa); },
         [this](Scene& s) {
             // Borrows the account and file list from a working configuration and then replaces
             // only the path, so that the missing file is the one thing wrong.
             command("x", "")(s);
             options.authorized_keys_command = xstrdup((dir_ + "/missing").c_str());
         },
         0,
         nullptr,
         {"~Could not stat AuthorizedKeysCommand \"" + dir_ + "/missing\": "}},
        {"a relative command is never run",
         "",
         [] { return plain(keys().rsa); },
         [this](Scene& s) {
             // A script of this name exists and would print the right key, so the refusal comes
             // from the path not being absolute.
             command("rel", "echo '{RSA}'\n")(s);
             options.authorized_keys_command = xstrdup("rel");
         },
         0,
         nullptr,
         {},
         {"Running AuthorizedKeysCommand"}},
        {"the files still apply after the command",
         "{RSA}\n",
         [] { return plain(keys().rsa); },
         [this](Scene& s) {
             // command() sets the file list to "none", so the list has to be restored after this
             // call and not before it.
             command("empty", "exit 0\n")(s);
             authtest::set_list(&options.num_authorized_keys_files, options.authorized_keys_files,
                                {".velk/authorized_keys"});
         },
         1,
         "",
         {"~matching key found: file " + std::string("{HOME}/.velk/authorized_keys")}},
    });
}

// The daemon has no supplementary groups of its own when it runs the
// command: whatever groups the command has come from its account.
TEST_F(KeyCommandTest, GroupsComeFromTheRunAsAccount) {
    auto files = std::make_unique<AccountFiles>(accounts(), groups());
    auto setup = command("groups", "id -G > " + dir_ + "/seen\necho '{RSA}'\n");
    std::string seen_file = dir_ + "/seen";
    // The script runs as keycmd and could not create a file in a directory that belongs to root,
    // so the file is made here and handed over.
    std::ofstream(seen_file) << "";
    ASSERT_EQ(chown(seen_file.c_str(), kKeyCmd, kKeyCmd), 0);
    authtest::in_sandbox(*files, [&] {
        ASSERT_EQ(setgroups(0, nullptr), 0);
        authtest::loopback_connection();
        base_options();
        Scene scene;
        // Sets the command, its account and the "none" file list. It has to follow base_options,
        // which would reset them.
        setup(scene);
        KeyRecord* key = plain(keys().rsa);
        EXPECT_EQ(user_key_allowed(&scene.pw, key), 1);
        key_free(key);
        std::ifstream in(dir_ + "/seen");
        std::string seen;
        std::getline(in, seen);
        // id -G prints the primary group first: 2003 is keycmd's own gid and 3000 comes from its
        // membership in keyreaders. With the caller's groups emptied above, neither can have been
        // inherited.
        EXPECT_EQ(seen, "2003 3000");
    });
}

// ---- The publickey request, against a scripted client ----

using authtest::Bytes;
using authtest::Msg;
using authtest::Reader;

const std::string kSessionId = "0123456789abcdef0123";  // an exchange hash's length

Bytes blob_of(const KeyRecord* k) {
    unsigned char* blob = nullptr;
    uint32_t len = 0;
    key_to_blob(k, &blob, &len);
    Bytes b(blob, blob + len);
    xfree(blob);
    return b;
}

std::string str_of(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// The fields are in wire order, and a caller with have_sig set to 1 appends the signature as one
// more string. An empty alg leaves that field out altogether instead of sending an empty string,
// which is the form a VELK_BUG_PKAUTH peer uses.
Msg userauth_pubkey_msg(const std::string& user, int have_sig, const std::string& alg, const Bytes& blob) {
    Msg m = Msg(SSH2_MSG_USERAUTH_REQUEST).str(user).str("ssh-connection").str("publickey").u8(have_sig);
    if (!alg.empty()) m.str(alg);
    return m.str(str_of(blob));
}

// The data a client signs, encoded here on its own.
Bytes signed_data(const std::string& user, const std::string& alg, const Bytes& blob,
                  bool pkauth_bug = false) {
    Msg m(0);
    // Msg starts with a type byte, which is not signed in that place; the signed data begins with
    // the session id, and the type follows it.
    m.b.clear();
    m.str(kSessionId).u8(SSH2_MSG_USERAUTH_REQUEST).str(user).str("ssh-connection");
    // The older form leaves out the method name and the algorithm, so the flag and the key blob
    // follow the service name directly.
    if (pkauth_bug)
        m.u8(1);
    else
        m.str("publickey").u8(1).str(alg);
    m.str(str_of(blob));
    return m.b;
}

std::string signature(const KeyRecord* key, const Bytes& data) {
    unsigned char* sig = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(key_sign(key, &sig, &len, data.data(), static_cast<uint32_t>(data.size())), 0);
    std::string s(reinterpret_cast<char*>(sig), len);
    xfree(sig);
    return s;
}

// The user and alg go into both the message and the signed data, since a difference between the
// two makes the signature fail. The default alg fits an RSA key; a key of another type has to be
// passed with its own name.
Msg signed_request(const KeyRecord* key, const std::string& user = "alice",
                   const std::string& alg = "ssh-rsa") {
    Bytes blob = blob_of(key);
    return userauth_pubkey_msg(user, 1, alg, blob).str(signature(key, signed_data(user, alg, blob)));
}

// Turns a reply into a short text, so that a whole conversation can be compared as a list of
// strings. FAILURE keeps the list of methods that can continue, PK_OK tells whether the blob
// echoed is that of the shared RSA key, and DISCONNECT skips the reason code to reach the message.
std::string describe_reply(const Bytes& p) {
    Reader r(p);
    switch (r.u8()) {
        case SSH2_MSG_SERVICE_ACCEPT:
            return "ACCEPT";
        case SSH2_MSG_USERAUTH_FAILURE:
            return "FAILURE " + r.str();
        case SSH2_MSG_USERAUTH_SUCCESS:
            return "SUCCESS";
        case SSH2_MSG_USERAUTH_PK_OK: {
            std::string alg = r.str();
            std::string blob = r.str();
            return "PK_OK " + alg + (blob == str_of(blob_of(keys().rsa)) ? " rsa-blob" : " other-blob");
        }
        case SSH2_MSG_DISCONNECT:
            r.u32();
            return "DISCONNECT " + r.str();
        default:
            return "type " + std::to_string(p.empty() ? -1 : p[0]);
    }
}

// Runs in the forked child, with ctx pointing at the write end of the pipe. A line that cannot be
// written is lost without further effect.
void log_line_to_pipe(LogLevel, const char* msg, void* ctx) {
    std::string line = std::string(msg) + "\n";
    if (write(*static_cast<int*>(ctx), line.data(), line.size()) < 0) {
    }
}

struct Exchange {
    std::vector<std::string> replies;
    std::string log;
};

// Runs the daemon's authentication on the client's messages (then the end
// of its input) in a child; what it answered and logged.
Exchange exchange(const std::vector<Msg>& client, uint32_t compat, const std::string& keys_file) {
    Exchange out;
    authtest::Loopback lb = authtest::loopback_connection();
    int logs[2];
    if (pipe(logs) != 0) return out;
    // The service request has to come first, and its answer is the "ACCEPT" that opens every
    // expected reply list.
    std::vector<Msg> all = {Msg(SSH2_MSG_SERVICE_REQUEST).str("ssh-userauth")};
    all.insert(all.end(), client.begin(), client.end());
    // All messages are sent before the daemon side starts, so together they have to fit into the
    // socket's buffers, as nobody is reading yet.
    authtest::send_msgs(lb.client, all);
    // Ends the client's sending direction only. The daemon meets end of input after the last
    // message instead of waiting for more, while its replies can still be read.
    shutdown(lb.client, SHUT_WR);
    pid_t pid = fork();
    if (pid == 0) {
        close(logs[0]);
        log_init("authtest", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_AUTH, 1);
        set_log_handler(&log_line_to_pipe, &logs[1]);
        base_options();
        options.strict_modes = 0;  // the file lies below /tmp
        authtest::set_list(&options.num_authorized_keys_files, options.authorized_keys_files, {keys_file});
        datafellows = compat;
        // Stands in for the key exchange, which does not take place here. It must be the value
        // that signed_data() signs, or no signature would verify.
        session_id2 = reinterpret_cast<uint8_t*>(xstrdup(kSessionId.c_str()));
        session_id2_len = static_cast<uint32_t>(kSessionId.size());
        buffer_init(&loginmsg);
        // Zeroed, so the authentication starts without a user or earlier attempts. The global
        // pointer has to be set before do_authentication2 runs.
        auto* a = static_cast<AuthContext*>(xcalloc(1, sizeof(AuthContext)));
        a->loginmsg = &loginmsg;
        the_authctxt = a;
        do_authentication2(a);
        // Written when do_authentication2 returns, to show which forced command would apply to the
        // session; "-" stands for none.
        logit("result forced=%s", forced_command != nullptr ? forced_command : "-");
        // Leaves without running the destructors and exit handlers inherited from the test
        // process, which belong to the parent.
        _exit(0);
    }
    // The parent has to drop its copies of the pipe's write end and of the server socket, or the
    // two read loops below would never see the end of the data.
    close(logs[1]);
    close(lb.server);
    std::string wire;
    char buf[65536];
    // The replies are read to their end before the log is touched, so the log written up to then
    // has to fit into the pipe; a child blocked on a full pipe would not close the connection.
    for (ssize_t n; (n = read(lb.client, buf, sizeof(buf))) > 0;) wire.append(buf, static_cast<size_t>(n));
    for (ssize_t n; (n = read(logs[0], buf, sizeof(buf))) > 0;) out.log.append(buf, static_cast<size_t>(n));
    close(logs[0]);
    close(lb.client);
    waitpid(pid, nullptr, 0);
    for (const auto& p : authtest::split_payloads(Bytes(wire.begin(), wire.end())))
        out.replies.push_back(describe_reply(p));
    return out;
}

// client is a function so that the messages are built and signed when the case runs. replies must
// match completely and in order, while each entry of logged need only occur somewhere in the
// output.
struct RequestCase {
    const char* what;
    std::function<std::vector<Msg>()> client;
    std::vector<std::string> replies;
    std::vector<std::string> logged;  // parts of lines
    uint32_t compat = 0;
};

TEST_F(PubkeyTest, PublickeyRequests) {
    // The methods that can continue after a failure. A refused key does not use up the publickey
    // method, so the list is the same in each failing case.
    const std::string kFail = "FAILURE publickey,password";
    const std::vector<RequestCase> cases = {
        {"a query for a listed key: PK_OK and no failure",
         [] { return std::vector<Msg>{userauth_pubkey_msg("alice", 0, "ssh-rsa", blob_of(keys().rsa))}; },
         {"ACCEPT", "PK_OK ssh-rsa rsa-blob"},
         {"test whether pkalg/pkblob are acceptable", "Postponed publickey for alice from 127.0.0.1"}},
        {"the options of a queried key do not stay for another method's login",
         [] {
             // The listed key carries command="echo hi", which is read while the query is
             // answered. The password login that follows must end with "forced=-", so the options
             // of a key that was only asked about have to be dropped.
             return std::vector<Msg>{userauth_pubkey_msg("alice", 0, "ssh-rsa", blob_of(keys().rsa)),
                                     Msg(SSH2_MSG_USERAUTH_REQUEST)
                                         .str("alice")
                                         .str("ssh-connection")
                                         .str("password")
                                         .u8(0)
                                         .str(kPassword)};
         },
         {"ACCEPT", "PK_OK ssh-rsa rsa-blob", "SUCCESS"},
         {"Accepted password for alice", "result forced=-"}},
        {"a query for a key not listed",
         [] {
             return std::vector<Msg>{
                 userauth_pubkey_msg("alice", 0, "ecdsa-sha2-nistp256", blob_of(keys().ec))};
         },
         {"ACCEPT", kFail},
         {"Failed publickey for alice"}},
        {"a signed request: its options stay for the session",
         [] { return std::vector<Msg>{signed_request(keys().rsa)}; },
         {"ACCEPT", "SUCCESS"},
         {"Accepted publickey for alice from 127.0.0.1", "userauth_pubkey: authenticated 1 pkalg ssh-rsa",
          "result forced=echo hi"}},
        {"a query, then the signed request",
         [] {
             return std::vector<Msg>{userauth_pubkey_msg("alice", 0, "ssh-rsa", blob_of(keys().rsa)),
                                     signed_request(keys().rsa)};
         },
         {"ACCEPT", "PK_OK ssh-rsa rsa-blob", "SUCCESS"},
         {"Accepted publickey for alice"}},
        {"a signature over other data",
         [] {
             // The signature itself is genuine, but it covers a request for bob while the message
             // is for alice. The user name is part of the signed data, so it does not verify.
             Bytes blob = blob_of(keys().rsa);
             return std::vector<Msg>{userauth_pubkey_msg("alice", 1, "ssh-rsa", blob)
                                         .str(signature(keys().rsa, signed_data("bob", "ssh-rsa", blob)))};
         },
         {"ACCEPT", kFail},
         {"Failed publickey for alice", "userauth_pubkey: authenticated 0 pkalg ssh-rsa"}},
        {"an algorithm the daemon does not know",
         [] {
             return std::vector<Msg>{userauth_pubkey_msg("alice", 0, "rsa-sha2-512", blob_of(keys().rsa))};
         },
         {"ACCEPT", kFail},
         {"userauth_pubkey: unsupported public key algorithm: rsa-sha2-512"}},
        {"a blob of another type than named",
         [] { return std::vector<Msg>{userauth_pubkey_msg("alice", 0, "ssh-dss", blob_of(keys().rsa))}; },
         {"ACCEPT", kFail},
         {"userauth_pubkey: type mismatch for decoded key (received 1, expected 2)"}},
        {"a blob that is no key",
         [] {
             // The length field announces 7 bytes and only one follows, so decoding fails at the
             // first string.
             return std::vector<Msg>{userauth_pubkey_msg("alice", 0, "ssh-rsa", Bytes{0, 0, 0, 7, 's'})};
         },
         {"ACCEPT", kFail},
         {"userauth_pubkey: cannot decode key: ssh-rsa"}},
        {"an unknown user",
         [] { return std::vector<Msg>{signed_request(keys().rsa, "nosuchuser")}; },
         {"ACCEPT", kFail},
         {"userauth_pubkey: disabled because of invalid user"}},
        {"bytes after the signature",
         [] { return std::vector<Msg>{signed_request(keys().rsa).u8(0)}; },
         {"ACCEPT", "DISCONNECT Packet integrity error."},
         {"Packet integrity error (1 bytes remaining) at auth2_pubkey"}},
        {"a peer that names the algorithm only inside the blob",
         [] {
             // The message leaves out the algorithm and the signed data uses the older form to
             // match. The compat flag at the end of this row makes the daemon read the type from
             // the blob.
             Bytes blob = blob_of(keys().rsa);
             return std::vector<Msg>{userauth_pubkey_msg("alice", 1, "", blob)
                                         .str(signature(keys().rsa, signed_data("alice", "", blob, true)))};
         },
         {"ACCEPT", "SUCCESS"},
         {"userauth_pubkey: VELK_BUG_PKAUTH", "Accepted publickey for alice"},
         VELK_BUG_PKAUTH},
    };
    auto files = std::make_unique<AccountFiles>(accounts(), groups());
    std::string keys_file = files->dir + "/keys";
    // Written outside the sandbox but with the same shared key the client signs with. The forced
    // command is what makes it visible whether a key's options were kept or dropped.
    std::ofstream(keys_file) << "command=\"echo hi\" " << text_of(keys().rsa) << "\n";
    chmod(keys_file.c_str(), 0644);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        authtest::in_sandbox(*files, [&] {
            Exchange e = exchange(c.client(), c.compat, keys_file);
            EXPECT_EQ(e.replies, c.replies) << e.log;
            for (const auto& part : c.logged)
                EXPECT_NE(e.log.find(part), std::string::npos) << part << "\n" << e.log;
        });
    }
    unlink(keys_file.c_str());
}

// ---- File names and safe paths ----

TEST(PubkeyFiles, ExpandAuthorizedKeys) {
    // %h is the home, %u the user and %% a single percent sign, and a result that is not absolute
    // is placed below the home. "keys-%u-%%h" becomes "keys-alice-%h" and then
    // "/home/alice/keys-alice-%h"; the percent sign produced by %% is not expanded a second time.
    struct passwd pw = {};
    pw.pw_name = const_cast<char*>("alice");
    pw.pw_dir = const_cast<char*>("/home/alice");
    const std::pair<const char*, const char*> cases[] = {
        {".velk/authorized_keys", "/home/alice/.velk/authorized_keys"},
        {"%h/.velk/keys", "/home/alice/.velk/keys"},
        {"/etc/velk/keys/%u", "/etc/velk/keys/alice"},
        {"keys-%u-%%h", "/home/alice/keys-alice-%h"},
    };
    for (const auto& [in, out] : cases) {
        char* got = expand_authorized_keys(in, &pw);
        EXPECT_STREQ(got, out) << in;
        xfree(got);
    }
    // With "/home/alice/", 12 characters, in front, the 1020 characters become 1032. The process
    // has to end with status 255 and not go on with a shortened path; EXPECT_EXIT runs the call in
    // a child, so the test itself survives.
    std::string long_name(1020, 'k');
    EXPECT_EXIT(expand_authorized_keys(long_name.c_str(), &pw), ::testing::ExitedWithCode(255),
                "expand_authorized_keys: path too long");
    EXPECT_EXIT(expand_authorized_keys("%x", &pw), ::testing::ExitedWithCode(255), "unknown key %x");
}

TEST(PubkeyFiles, AuthorizedPrincipalsFileName) {
    authtest::reset_options();
    struct passwd pw = {};
    pw.pw_name = const_cast<char*>("alice");
    pw.pw_dir = const_cast<char*>("/home/alice");
    // No setting and the word "none", here in capitals, both give null, which a caller has to tell
    // apart from a file name. A returned name is the caller's to free.
    EXPECT_EQ(authorized_principals_file(&pw), nullptr);
    options.authorized_principals_file = xstrdup("NONE");
    EXPECT_EQ(authorized_principals_file(&pw), nullptr);
    xfree(options.authorized_principals_file);
    options.authorized_principals_file = xstrdup("principals/%u");
    char* got = authorized_principals_file(&pw);
    EXPECT_STREQ(got, "/home/alice/principals/alice");
    xfree(got);
}

TEST(PubkeyFiles, SecurePathMessages) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    Scene s;
    std::string file = s.file(s.home + "/.velk/k", "x\n");
    char err[4096];
    struct stat st;
    // err is emptied first so that an old message cannot satisfy the next comparison. When stat
    // fails, st is zeroed and the call is made all the same, because the missing file is meant to
    // be reported by auth_secure_path itself, through its realpath step.
    auto check = [&](const std::string& name, const char* home, uid_t uid) {
        err[0] = '\0';
        if (stat(name.c_str(), &st) != 0) memset(&st, 0, sizeof(st));
        return auth_secure_path(name.c_str(), &st, home, uid, err, sizeof(err));
    };
    EXPECT_EQ(check(file, s.home.c_str(), kAlice), 0) << err;
    // The file belongs to alice, who is neither bob nor root, so the same file that passed above
    // is refused for bob.
    EXPECT_EQ(check(file, s.home.c_str(), kBob), -1);
    EXPECT_EQ(std::string(err), "bad ownership or modes for file " + file);
    EXPECT_EQ(check(s.home + "/.velk", s.home.c_str(), kAlice), -1);
    EXPECT_EQ(std::string(err), s.home + "/.velk is not a regular file");
    EXPECT_EQ(check(s.home + "/nothing", s.home.c_str(), kAlice), -1);
    EXPECT_EQ(std::string(err), "realpath " + s.home + "/nothing failed: No such file or directory");
    // Without a home directory the walk goes on to "/" and meets /tmp.
    EXPECT_EQ(check(file, nullptr, kAlice), -1);
    EXPECT_EQ(std::string(err), "bad ownership or modes for directory /tmp");
    // A symbolic link is judged by what it names.
    std::string link = s.home + "/.velk/link";
    ASSERT_EQ(symlink("/etc/passwd", link.c_str()), 0);
    // The target lies outside the home, so the directories checked are those above /etc/passwd,
    // and root's ownership is accepted for alice.
    EXPECT_EQ(check(link, s.home.c_str(), kAlice), 0) << err;
}

}  // namespace
}  // namespace velk

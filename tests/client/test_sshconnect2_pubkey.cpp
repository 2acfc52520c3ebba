/*
 * Plays the server against the client's publickey and host-based authentication and checks which
 * keys are offered, in what order, who signs and over which bytes. PubkeyAuthTest puts identities
 * into the global options; its run() starts the client with a fixed session id, reads the opening
 * none request and leaves the rest to the test's script. TestAgent serves keys from a forked
 * process and records the requests it gets, so a test can see whether the agent signed. Signatures
 * are verified against data built here field by field. HostbasedTest adds a table of host keys and
 * uses the same script helpers.
 */
#include "client/sshconnect2_pubkey.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/clientstate.h"
#include "client/readconf.h"
#include "crypto/authfile.h"
#include "protocol/compat.h"
#include "protocol/kex.h"
#include "protocol/ssh2.h"
#include "support/atomicio.h"
#include "support/canohost.h"
#include "support/config.h"
#include "support/xmalloc.h"
#include "tests/client/options_reset.h"
#include "tests/client/scripted_peer.h"
#include "tools/authfd.h"

namespace velk {
namespace {

// Prompt answers of the askpass program, one line each; prompts are
// recorded NUL-separated.
const char* const ASKPASS =
    "#!/bin/sh\n"
    "d=$(dirname \"$0\")\n"
    "printf '%s\\0' \"$1\" >> \"$d/prompts\"\n"
    "n=$(tr -cd '\\000' < \"$d/prompts\" | wc -c)\n"
    "sed -n \"${n}p\" \"$d/answers\"\n";

// run() gives the client these 20 bytes as its session id, and the expected signed data starts
// with the same text, so the two must stay in step.
const std::string SESSION_ID = "0123456789abcdefghij";

struct KeyFree {
    void operator()(KeyRecord* k) const {
        key_free(k);
    }
};
using KeyPtr = std::unique_ptr<KeyRecord, KeyFree>;

// The public key in wire form, by which the server and the agent name a key. key_to_blob allocates
// the buffer, so it is copied and freed here; a result of zero means that it failed.
std::string blob_of(const KeyRecord* k) {
    unsigned char* blob = nullptr;
    uint32_t len = 0;
    EXPECT_NE(key_to_blob(k, &blob, &len), 0u);
    std::string r(reinterpret_cast<char*>(blob), len);
    xfree(blob);
    return r;
}

// Only 1 counts as a valid signature; any other result of key_verify, an error included, gives
// false.
bool verifies(const KeyRecord* k, const std::string& sig, const std::string& data) {
    return key_verify(k, reinterpret_cast<const unsigned char*>(sig.data()),
                      static_cast<uint32_t>(sig.size()), reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<uint32_t>(data.size())) == 1;
}

// Private keys of the tests, generated once.
struct Keys {
    KeyRecord* f1;  // identity file only
    KeyRecord* f2;  // identity file, also held by the agent
    KeyRecord* f3;  // identity file without a public key file
    KeyRecord* a1;  // agent only
    KeyRecord* a2;  // agent only
    KeyRecord* host_rsa1;
    KeyRecord* host_ecdsa;
    KeyRecord* host_rsa;
};

// The static is built on the first call and then shared by the tests of the process. The keys are
// never freed, so a test must not pass them to code that would release them in this process;
// key_from_private gives a copy for that.
const Keys& keys() {
    static Keys k = [] {
        Keys r{};
        r.f1 = key_generate(KEY_RSA, 1024);
        r.f2 = key_generate(KEY_ECDSA, 256);
        r.f3 = key_generate(KEY_DSA, 1024);
        r.a1 = key_generate(KEY_ECDSA, 384);
        r.a2 = key_generate(KEY_RSA, 1024);
        r.host_rsa1 = key_generate(KEY_RSA1, 1024);
        r.host_ecdsa = key_generate(KEY_ECDSA, 256);
        r.host_rsa = key_generate(KEY_RSA, 1024);
        return r;
    }();
    return k;
}

// ---- An agent in a process of its own ----

struct AgentKey {
    // The name under which the agent lists the key, and which a sign request has to repeat.
    std::string blob;
    std::string comment;
    const KeyRecord* key;  // signs; none: refuses
};

// Serves the identities and signatures of its keys on a Unix socket and
// records every request it gets.
class TestAgent {
public:
    // The socket is bound and listening before the fork, so a client can connect as soon as the
    // constructor returns, even if the child has not reached accept yet.
    TestAgent(const std::string& dir, std::vector<AgentKey> agent_keys)
        : path_(dir + "/agent"), record_(dir + "/agent-requests"), keys_(std::move(agent_keys)) {
        struct sockaddr_un sa;
        memset(&sa, 0, sizeof(sa));
        sa.sun_family = AF_UNIX;
        // The terminating NUL is copied too. The whole path has to fit into sun_path, roughly a
        // hundred bytes, which the short directory name under /tmp keeps to.
        memcpy(sa.sun_path, path_.c_str(), path_.size() + 1);
        int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        if (bind(listener, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0 ||
            listen(listener, 5) != 0)
            abort();
        // Text still buffered in stdio would be duplicated by the fork and could be written twice,
        // so the buffers are emptied first.
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // serve() loops without end, so the child lives until the destructor kills it.
            serve(listener);
            _exit(0);
        }
        // The child keeps its own copy of the listener; the parent needs only the path.
        close(listener);
    }
    // Waiting after the kill leaves no zombie and makes sure that the child no longer writes when
    // the files are removed. The record goes with the agent, so requests() has to be called while
    // the object still exists.
    ~TestAgent() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        unlink(path_.c_str());
        unlink(record_.c_str());
    }
    const std::string& path() const {
        return path_;
    }
    // The requests seen, in order.
    std::vector<std::string> requests() const {
        std::string all = read_file(record_);
        std::vector<std::string> r;
        // The record is a run of entries, each a four-byte length and that many bytes, so a
        // request of one byte takes five. The loop stops when fewer than four bytes are left.
        for (size_t off = 0; off + 4 <= all.size();) {
            uint32_t len = get_u32(all.data() + off);
            r.push_back(all.substr(off + 4, len));
            off += 4 + len;
        }
        return r;
    }
    std::vector<int> request_types() const {
        std::vector<int> r;
        // The first byte of a request is its type. serve() drops empty requests before recording
        // them, so there is a first byte to read.
        for (const auto& q : requests()) r.push_back(static_cast<uint8_t>(q[0]));
        return r;
    }

private:
    void serve(int listener) {
        // Connections are served one after another. The inner loop answers requests until the
        // client closes or a transfer comes up short, and then the next connection is accepted.
        for (;;) {
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0) continue;
            for (;;) {
                unsigned char len4[4];
                if (atomicio(read, fd, len4, 4) != 4) break;
                std::string req(get_u32(len4), '\0');
                // A zero length ends the connection: an empty request has no type byte to dispatch
                // on.
                if (req.empty() || atomicio(read, fd, &req[0], req.size()) != req.size()) break;
                // Recording comes before the reply, so once the client has its answer the request
                // is already in the file for the test to read.
                record(req);
                std::string reply = answer(req);
                // The agent protocol frames a message as its length followed by its bytes, which
                // is what Body().str() writes.
                std::string framed = Body().str(reply).bytes();
                if (atomicio(vwrite, fd, &framed[0], framed.size()) != framed.size()) break;
            }
            close(fd);
        }
    }
    // The file is opened and closed for each request. Closing flushes the entry; text left in a
    // buffer would be lost when the process is killed.
    void record(const std::string& req) const {
        FILE* f = fopen(record_.c_str(), "a");
        std::string framed = Body().str(req).bytes();
        fwrite(framed.data(), 1, framed.size(), f);
        fclose(f);
    }
    // Dispatches on the type byte. A listing gives blobs and comments in the constructor's order,
    // including keys that cannot sign. A sign request is served by the first key with the same
    // blob and a private part. Any other type, an unknown blob or a failed signature ends in the
    // one-byte failure reply.
    std::string answer(const std::string& req) const {
        Body b(req);
        unsigned type = b.get_u8();
        if (type == AGENTC_REQUEST_IDENTITIES_V2) {
            Body r;
            r.u8(AGENT_IDENTITIES_ANSWER_V2).u32(static_cast<uint32_t>(keys_.size()));
            for (const auto& k : keys_) r.str(k.blob).str(k.comment);
            return r.bytes();
        }
        if (type == AGENTC_SIGN_REQUEST) {
            // The initializers of one declaration are evaluated from left to right, so the blob is
            // read before the data, as they come in the request.
            std::string blob = b.get_str(), data = b.get_str();
            for (const auto& k : keys_) {
                if (k.blob != blob || k.key == nullptr) continue;
                unsigned char* sig = nullptr;
                uint32_t len = 0;
                if (key_sign(k.key, &sig, &len, reinterpret_cast<const unsigned char*>(data.data()),
                             static_cast<uint32_t>(data.size())) != 0)
                    break;
                std::string s(reinterpret_cast<char*>(sig), len);
                xfree(sig);
                return Body().u8(AGENT_SIGN_RESPONSE).str(s).bytes();
            }
        }
        return std::string(1, static_cast<char>(AGENT_FAILURE));
    }

    std::string path_, record_;
    std::vector<AgentKey> keys_;
    pid_t pid_;
};

// A key that the agent both lists and signs with. The pointer is borrowed, so k must live at least
// as long as the agent is being set up.
AgentKey held(const KeyRecord* k, const std::string& comment) {
    return AgentKey{blob_of(k), comment, k};
}

// ---- What the server sees ----

struct PubkeyRequest {
    // Empty when no request came. The flag, algorithm, blob and signature are filled in for
    // publickey only, and a query leaves the signature empty.
    std::string method;
    bool has_sig = false;
    std::string alg, blob, sig;
    std::string body;  // everything after the method name
};

// The data a publickey signature covers, built here from its fields.
std::string pubkey_signed_data(const std::string& service, const std::string& alg, const std::string& blob) {
    // The session id goes first, with its length, then the request as it is sent, up to the key
    // blob. The byte 1 says that a signature follows; the signature itself is not part of the
    // data.
    return Body()
        .str(SESSION_ID)
        .u8(SSH2_MSG_USERAUTH_REQUEST)
        .str("alice")
        .str(service)
        .str("publickey")
        .u8(1)
        .str(alg)
        .str(blob)
        .bytes();
}

// A test sets up identities and options, starts an agent if it needs one, calls run() and then
// checks. The none request is still open when the script starts, so scripts begin with fail(),
// directly or through refuse_all(). What a script finds out comes back through captured variables.
class PubkeyAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_options(&options);
        fill_default_options(&options);
        userauth2_reset_process_state();
        char tmpl[] = "/tmp/velk-pubkey-XXXXXX";
        dir_ = mkdtemp(tmpl);
        write(dir_ + "/askpass", ASKPASS, 0700);
        answers({});
    }
    void TearDown() override {
        // All files have to go before rmdir, which needs an empty directory. The agent's socket
        // and record are gone by now, because an agent is local to the test body and is destroyed
        // before TearDown runs.
        for (const auto& f : files_) unlink(f.c_str());
        for (const char* f : {"/askpass", "/answers", "/prompts"}) unlink((dir_ + f).c_str());
        rmdir(dir_.c_str());
        reset_options(&options);
        userauth2_reset_process_state();
    }

    static void write(const std::string& path, const std::string& text, mode_t mode = 0600) {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
        // Setting the mode explicitly makes it independent of the umask; askpass needs its execute
        // bit.
        chmod(path.c_str(), mode);
    }
    void answers(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        write(dir_ + "/answers", text);
        unlink((dir_ + "/prompts").c_str());
    }
    std::vector<std::string> prompts() const {
        std::string all = read_file(dir_ + "/prompts");
        std::vector<std::string> r;
        size_t start = 0;
        for (size_t nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1)
            r.push_back(all.substr(start, nul - start));
        return r;
    }

    // An identity of the configuration: its private key saved to a file,
    // with its public key known unless public_known is false.
    std::string identity(const KeyRecord* k, const std::string& name, bool public_known = true,
                         const char* passphrase = "", mode_t mode = 0600) {
        // The three option arrays describe one identity under the same index and are filled
        // together. A null k writes no file but still configures the path, which gives an identity
        // that is missing on disk.
        std::string path = dir_ + "/" + name;
        if (k != nullptr) {
            EXPECT_EQ(key_save_private(k, path.c_str(), passphrase, name.c_str()), 1);
            chmod(path.c_str(), mode);
            files_.push_back(path);
        }
        int i = options.num_identityfile++;
        options.identityfile[i] = xstrdup(path.c_str());
        // A null entry means that the public key is not known in advance, so the client has to
        // load the private file before it can offer the key. Otherwise the options get a copy and
        // the shared key stays out of their hands.
        options.identity_keys[i] = public_known && k != nullptr ? key_from_private(k) : nullptr;
        options.identityfile_userprovided[i] = 1;
        return path;
    }
    // An identity whose key is given directly (a certificate or a token key).
    void identity_key(KeyRecord* k, const std::string& name) {
        // The options keep the pointer k itself, so the caller must pass a key of its own and not
        // a shared one. No file is written, and TearDown has nothing to remove.
        int i = options.num_identityfile++;
        options.identityfile[i] = xstrdup((dir_ + "/" + name).c_str());
        options.identity_keys[i] = k;
        options.identityfile_userprovided[i] = 0;
    }

    // Runs the client against server(); agent_path names the agent socket.
    ClientOutcome run(const std::function<void(Peer&)>& server, const std::string& agent_path = "",
                      uint32_t fellows = 0, HostbasedKeys* sensitive = nullptr) {
        std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", ":0"},
                                                                {"VELK_ASKPASS", dir_ + "/askpass"}};
        if (!agent_path.empty()) env.emplace_back(VELK_AUTHSOCKET_ENV_NAME, agent_path);
        // An agent of the surrounding session would add its own keys to the queue. Clearing the
        // variable leaves the client with the agent named in env, or with none.
        unsetenv(VELK_AUTHSOCKET_ENV_NAME);
        return run_against_peer(
            [&] {
                // session_id2 keeps a pointer into this string, so it is static and outlives the
                // lambda.
                static std::string sid = SESSION_ID;
                session_id2 = reinterpret_cast<uint8_t*>(&sid[0]);
                session_id2_len = static_cast<uint32_t>(sid.size());
                // The bug flags, normally derived from the peer's version string, are chosen by
                // the test here.
                datafellows = fellows;
                HostbasedKeys none{nullptr, 0, 0};
                char host[] = "h";
                velk_userauth2("me", "alice", host, sensitive != nullptr ? sensitive : &none);
            },
            [&](Peer& peer) {
                if (peer.expect(SSH2_MSG_SERVICE_REQUEST, nullptr) != SSH2_MSG_SERVICE_REQUEST) return;
                peer.send(SSH2_MSG_SERVICE_ACCEPT, Body().str("ssh-userauth"));
                // The none request is read here but not answered; the script has to send the first
                // failure itself.
                if (next(peer).method != "none") return;
                server(peer);
            },
            env);
    }

    // Next request; its method is "" when something else came.
    PubkeyRequest next(Peer& peer) {
        std::string body;
        PubkeyRequest r;
        if (peer.read(&body) != SSH2_MSG_USERAUTH_REQUEST) return r;
        Body b(body);
        EXPECT_EQ(b.get_str(), "alice");
        EXPECT_EQ(b.get_str(), "ssh-connection");
        r.method = b.get_str();
        // Taken before the publickey fields are read off b, so it still holds all of them. The
        // host-based test decodes this body by itself.
        r.body = b.bytes();
        if (r.method == "publickey") {
            // The wire order is the signature flag, the algorithm, the blob and, if the flag is
            // set, the signature; nothing may follow. A peer with VELK_BUG_PKAUTH gets no
            // algorithm, so this decoding does not fit its requests.
            r.has_sig = b.get_u8() != 0;
            r.alg = b.get_str();
            r.blob = b.get_str();
            if (r.has_sig) r.sig = b.get_str();
            EXPECT_EQ(b.left(), 0u);
        }
        return r;
    }
    // Refuses every publickey request; returns what was offered.
    std::vector<PubkeyRequest> refuse_all(Peer& peer, const std::string& list = "publickey") {
        std::vector<PubkeyRequest> offers;
        // The first failure answers whatever came before the call; each offer then gets one of its
        // own. The loop ends when no further request comes.
        fail(peer, list);
        for (PubkeyRequest r = next(peer); !r.method.empty(); r = next(peer)) {
            offers.push_back(r);
            fail(peer, list);
        }
        return offers;
    }
    static void fail(Peer& peer, const std::string& list) {
        peer.send(SSH2_MSG_USERAUTH_FAILURE, Body().str(list).u8(0));
    }
    static void pk_ok(Peer& peer, const std::string& alg, const std::string& blob) {
        peer.send(SSH2_MSG_USERAUTH_PK_OK, Body().str(alg).str(blob));
    }
    // Accepts the signed request when its signature by k holds.
    static bool accept_signed(Peer& peer, const PubkeyRequest& r, const KeyRecord* k) {
        // Checks the flag, the key and the signature over data rebuilt from the request's own
        // algorithm and blob. If one of them does not hold, nothing is sent and the caller gets
        // false.
        bool ok = r.has_sig && r.blob == blob_of(k) &&
                  verifies(k, r.sig, pubkey_signed_data("ssh-connection", r.alg, r.blob));
        if (ok) peer.send(SSH2_MSG_USERAUTH_SUCCESS, std::string());
        return ok;
    }

    std::string dir_;
    std::vector<std::string> files_;
};

bool logged(const ClientOutcome& out, const std::string& line) {
    // The added newline ties the match to the end of a line. The start is left open, so the line
    // may carry a prefix.
    return out.log.find(line + "\n") != std::string::npos;
}

// ---- The queue ----

TEST_F(PubkeyAuthTest, QueueOrder) {
    // The agent lists a1, an unknown key, f2 and a2, and the files are f1, f2 and f3. f2 is in
    // both and goes first, a1 and a2 follow in the agent's order, then f1 and f3, which the agent
    // does not hold. With identitiesonly the agent keys without a file, a1 and a2, drop out.
    const Keys& k = keys();
    std::string unknown = Body().str("ssh-ed25519").str(std::string(32, 'e')).bytes();
    struct Case {
        const char* name;
        bool identities_only;
        std::vector<std::string> offered;  // comments or file names, in order
    } cases[] = {
        // Agent keys a file names, the other agent keys, then the files; the
        // agent's key of an unknown type hides none after it.
        {"all sources", false, {"f2", "a1", "a2", "f1", "f3"}},
        {"identities only", true, {"f2", "f1", "f3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_options(&options);
        fill_default_options(&options);
        userauth2_reset_process_state();
        options.identitiesonly = c.identities_only;
        // Blobs are mapped to short names so that a failed comparison can be read. An unexpected
        // key looks up as an empty name and makes the comparison fail.
        std::map<std::string, std::string> name_of;
        name_of[blob_of(k.f1)] = "f1";
        name_of[blob_of(k.f2)] = "f2";
        name_of[blob_of(k.f3)] = "f3";
        name_of[blob_of(k.a1)] = "a1";
        name_of[blob_of(k.a2)] = "a2";
        identity(k.f1, "f1");
        identity(k.f2, "f2");
        identity(k.f3, "f3", false);
        TestAgent agent(
            dir_,
            {held(k.a1, "a1"), {unknown, "unknown", nullptr}, held(k.f2, "agent f2"), held(k.a2, "a2")});
        std::vector<PubkeyRequest> offers;
        ClientOutcome out = run([&](Peer& peer) { offers = refuse_all(peer); }, agent.path());
        EXPECT_EQ(out.status, 255);
        EXPECT_TRUE(logged(out, "Permission denied (publickey).")) << out.log;
        std::vector<std::string> offered;
        for (const auto& o : offers) offered.push_back(name_of[o.blob]);
        EXPECT_EQ(offered, c.offered) << out.log;
        // Known public keys are queried; the file without one is signed at once.
        for (const auto& o : offers) EXPECT_EQ(o.has_sig, name_of[o.blob] == "f3") << name_of[o.blob];
        for (const auto& o : offers) {
            if (o.has_sig) {
                EXPECT_TRUE(verifies(k.f3, o.sig, pubkey_signed_data("ssh-connection", o.alg, o.blob)));
            }
        }
        // f2 is logged under its file name although the agent holds it under a comment of its own.
        EXPECT_TRUE(logged(out, "Offering ECDSA public key: " + dir_ + "/f2")) << out.log;
        EXPECT_TRUE(logged(out, "Trying private key: " + dir_ + "/f3"));
        EXPECT_EQ(out.log.find("Offering ECDSA public key: agent f2"), std::string::npos);
        EXPECT_EQ(logged(out, "Offering ECDSA public key: a1"), !c.identities_only);
        // The agent sees the listing and nothing else: no signature is asked for before the server
        // has accepted a key, and f3 is signed from its file.
        EXPECT_EQ(agent.request_types(), std::vector<int>{AGENTC_REQUEST_IDENTITIES_V2});
    }
}

// The file f2 and the token key f2 have the same public key, so the token key counts as named by a
// file and goes ahead of the file itself. The token key a1 is configured before it but matches no
// file, so it goes last, or is dropped with identitiesonly.
TEST_F(PubkeyAuthTest, TokenKeysNamedByAFileComeFirst) {
    const Keys& k = keys();
    struct Case {
        bool identities_only;
        std::vector<std::string> offered;
    } cases[] = {
        {false, {"token f2", "f2", "token a1"}},
        // A token key no file names is dropped.
        {true, {"token f2", "f2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identities_only);
        reset_options(&options);
        fill_default_options(&options);
        userauth2_reset_process_state();
        options.identitiesonly = c.identities_only;
        identity(k.f2, "f2");
        // A fresh copy for each case: the token flag must not end up on the shared key, and the
        // options keep the pointer.
        KeyRecord* token_a1 = key_from_private(k.a1);
        token_a1->flags |= KEY_FLAG_ON_TOKEN;
        identity_key(token_a1, "token a1");
        KeyRecord* token_f2 = key_from_private(k.f2);
        token_f2->flags |= KEY_FLAG_ON_TOKEN;
        identity_key(token_f2, "token f2");
        // The two f2 entries have the same blob, so the offers themselves cannot tell them apart.
        // The log names each by its path and is used instead.
        ClientOutcome out = run([&](Peer& peer) { refuse_all(peer); });
        // The order of the log lines is the order of the offers.
        std::vector<std::pair<size_t, std::string>> seen;
        for (const char* name : {"token f2", "f2", "token a1"}) {
            // The directory in front of the name keeps "f2" from matching the line of "token f2",
            // and the newline ends the match at the full name.
            size_t at = out.log.find(std::string("public key: ") + dir_ + "/" + name + "\n");
            if (at != std::string::npos) seen.emplace_back(at, name);
        }
        std::sort(seen.begin(), seen.end());
        std::vector<std::string> offered;
        for (const auto& s : seen) offered.push_back(s.second);
        EXPECT_EQ(offered, c.offered) << out.log;
    }
}

// ---- Accepted keys: who signs ----

TEST_F(PubkeyAuthTest, AcceptedKeySignedByItsSource) {
    // The queue is f2, a1, f1, and offers_before is the number of keys ahead of the accepted one.
    // A key that the agent holds is signed there, even f2 with its private file at hand; f1 is
    // known to the client alone and is loaded from its file.
    const Keys& k = keys();
    struct Case {
        const char* name;
        const KeyRecord* accepted;
        size_t offers_before;  // refused offers before the accepted one
        bool agent_signs;
    } cases[] = {
        {"agent key named by a file", k.f2, 0, true},
        {"agent key", k.a1, 1, true},
        {"file key, private part loaded to sign", k.f1, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_options(&options);
        fill_default_options(&options);
        userauth2_reset_process_state();
        identity(k.f1, "f1");
        identity(k.f2, "f2");
        TestAgent agent(dir_, {held(k.a1, "a1"), held(k.f2, "f2 in agent")});
        bool accepted = false;
        ClientOutcome out = run(
            [&](Peer& peer) {
                fail(peer, "publickey");
                // Reads and refuses the offers ahead of the accepted key, so that the next query
                // is the one for it.
                for (size_t i = 0; i < c.offers_before; i++) {
                    next(peer);
                    fail(peer, "publickey");
                }
                PubkeyRequest query = next(peer);
                // An unexpected request ends the script with accepted still false, and the check
                // after the run reports it together with the log.
                if (query.has_sig || query.blob != blob_of(c.accepted)) return;
                pk_ok(peer, query.alg, query.blob);
                accepted = accept_signed(peer, next(peer), c.accepted);
            },
            agent.path());
        EXPECT_TRUE(accepted) << out.log;
        EXPECT_EQ(out.status, 0) << out.log;
        EXPECT_TRUE(logged(out, "Authentication succeeded (publickey).")) << out.log;
        // The agent's record tells who signed: a sign request after the listing means the agent
        // did, and its absence means that the client used the file.
        std::vector<int> expected = {AGENTC_REQUEST_IDENTITIES_V2};
        if (c.agent_signs) expected.push_back(AGENTC_SIGN_REQUEST);
        EXPECT_EQ(agent.request_types(), expected);
    }
}

TEST_F(PubkeyAuthTest, AgentRefusesToSign) {
    const Keys& k = keys();
    // a1 is listed without a private part, so a sign request for it gets the failure reply, while
    // a2 would be signed.
    TestAgent agent(dir_, {{blob_of(k.a1), "a1", nullptr}, held(k.a2, "a2")});
    std::vector<PubkeyRequest> after;
    ClientOutcome out = run(
        [&](Peer& peer) {
            fail(peer, "publickey");
            PubkeyRequest query = next(peer);
            pk_ok(peer, query.alg, query.blob);
            // Nothing is sent for the refused key: the next key is offered.
            after = refuse_all(peer);
        },
        agent.path());
    EXPECT_TRUE(logged(out, "Agent admitted failure to sign using the key.")) << out.log;
    // One request follows the acceptance of a1, the query for a2. A signed request for a1 would
    // appear here as one more entry.
    ASSERT_EQ(after.size(), 1u) << out.log;
    EXPECT_EQ(after[0].blob, blob_of(k.a2));
    EXPECT_FALSE(after[0].has_sig);
}

// Offers stay in the queue after a refusal. The server accepts f1 while f2 is the latest offer,
// and the client must find f1 by the blob in the reply and sign with it, not with the key it sent
// last.
TEST_F(PubkeyAuthTest, PkOkForAnEarlierOffer) {
    const Keys& k = keys();
    identity(k.f1, "f1");
    identity(k.f2, "f2");
    bool accepted = false;
    ClientOutcome out = run([&](Peer& peer) {
        fail(peer, "publickey");
        PubkeyRequest first = next(peer);
        fail(peer, "publickey");
        PubkeyRequest second = next(peer);
        if (second.blob != blob_of(k.f2)) return;
        pk_ok(peer, first.alg, first.blob);
        accepted = accept_signed(peer, next(peer), k.f1);
    });
    EXPECT_TRUE(accepted) << out.log;
    EXPECT_EQ(out.status, 0);
}

// The replies fail at different steps: the algorithm name, the decoding of the blob, the match
// between the two, and the search in the queue. The third pairs an RSA blob with the name ssh-dss,
// hence type 1 received and 2 expected. The last names a2, a proper RSA key that the client did
// not offer.
TEST_F(PubkeyAuthTest, PkOkThatSignsNothing) {
    const Keys& k = keys();
    std::string rsa_blob = blob_of(k.f1);
    struct Case {
        const char* name;
        std::string alg, blob;
        const char* line;
    } cases[] = {
        {"unknown algorithm", "ssh-foo", rsa_blob, "unknown pkalg ssh-foo"},
        {"blob that does not decode", "ssh-rsa", "garbage", "no key from blob. pkalg ssh-rsa"},
        {"type mismatch", "ssh-dss", rsa_blob,
         "input_userauth_pk_ok: type mismatch for decoded key (received 1, expected 2)"},
        {"key not in the queue", "ssh-rsa", blob_of(k.a2), "input_userauth_pk_ok: fp "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_options(&options);
        fill_default_options(&options);
        userauth2_reset_process_state();
        identity(k.f1, "f1");
        identity(k.f2, "f2");
        std::vector<PubkeyRequest> after;
        ClientOutcome out = run([&](Peer& peer) {
            fail(peer, "publickey");
            // The offer of f1 is read without a look at it; the reply under test takes the place
            // of its answer.
            next(peer);
            pk_ok(peer, c.alg, c.blob);
            after = refuse_all(peer);
        });
        EXPECT_NE(out.log.find(c.line), std::string::npos) << out.log;
        // The next key is offered, still without a signature.
        ASSERT_EQ(after.size(), 1u) << out.log;
        EXPECT_EQ(after[0].blob, blob_of(k.f2));
        EXPECT_FALSE(after[0].has_sig);
        EXPECT_EQ(out.status, 255);
    }
}

// ---- Private key files ----

TEST_F(PubkeyAuthTest, PrivateKeyFiles) {
    // The public key is not known in advance in these cases, so the private file must be opened
    // before anything is sent. A key that cannot be loaded therefore gives no request at all.
    const Keys& k = keys();
    struct Case {
        const char* name;
        const char* passphrase;  // of the file; null: no file
        mode_t mode;
        std::function<void(ClientConfig*)> set;
        std::vector<std::string> answers;
        // Passphrase prompts that were made, which can be fewer than the answers on offer.
        size_t prompts;
        // Whether the key could be loaded, so that a signed request was sent and accepted. If not,
        // the client runs out of methods and exits with 255.
        bool signs;
        // Text that the log must contain, or null when the case looks for none.
        const char* line;
    } cases[] = {
        {"no passphrase", "", 0600, [](ClientConfig*) {}, {}, 0, true, nullptr},
        {"second answer right",
         "right",
         0600,
         [](ClientConfig*) {},
         {"wrong", "right"},
         2,
         true,
         "bad passphrase given, try again..."},
        {"empty answer moves on",
         "right",
         0600,
         [](ClientConfig*) {},
         {"", "right"},
         1,
         false,
         "no passphrase given, try next key"},
        {"three wrong answers",
         "right",
         0600,
         [](ClientConfig*) {},
         {"a", "b", "c", "right"},
         3,
         false,
         "bad passphrase given, try again..."},
        {"one prompt allowed",
         "right",
         0600,
         [](ClientConfig* o) { o->numberofpasswordprompts = 1; },
         {"a", "right"},
         1,
         false,
         nullptr},
        {"batch mode",
         "right",
         0600,
         [](ClientConfig* o) { o->batchmode = 1; },
         {"right"},
         0,
         false,
         nullptr},
        {"open to others",
         "",
         0644,
         [](ClientConfig*) {},
         {},
         0,
         false,
         "@         WARNING: UNPROTECTED PRIVATE KEY FILE!          @"},
        {"missing", nullptr, 0600, [](ClientConfig*) {}, {}, 0, false, "no such identity: "},
    };
    // After three wrong answers the right one in fourth place is not asked for, since
    // numberofpasswordprompts limits passphrases too; set to 1, it stops after the first answer.
    // An empty answer gives up on the key at once, so the right one behind it goes unused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_options(&options);
        fill_default_options(&options);
        userauth2_reset_process_state();
        c.set(&options);
        answers(c.answers);
        // For the missing file a null key is passed, which configures the path without writing
        // anything.
        std::string path = identity(c.passphrase != nullptr ? k.f3 : nullptr, "key", false,
                                    c.passphrase != nullptr ? c.passphrase : "", c.mode);
        std::vector<PubkeyRequest> offers;
        bool accepted = false;
        ClientOutcome out = run([&](Peer& peer) {
            fail(peer, "publickey");
            PubkeyRequest r = next(peer);
            // The first request is already signed, so no query has to be answered. An empty method
            // means that the client gave up.
            if (r.method.empty()) return;
            offers.push_back(r);
            accepted = accept_signed(peer, r, k.f3);
        });
        EXPECT_EQ(prompts(),
                  std::vector<std::string>(c.prompts, "Enter passphrase for key '" + path + "': "));
        EXPECT_EQ(accepted, c.signs) << out.log;
        EXPECT_EQ(offers.size(), c.signs ? 1u : 0u);
        EXPECT_EQ(out.status, c.signs ? 0 : 255);
        if (c.line != nullptr) {
            EXPECT_NE(out.log.find(c.line), std::string::npos) << out.log;
        }
        // The cases share one path, so the file goes before the next case, and the missing case
        // relies on that. TearDown unlinks the path again, which then has no effect.
        unlink(path.c_str());
    }
}

// ---- Peers with old bugs ----

TEST_F(PubkeyAuthTest, CompatibilityVariants) {
    const Keys& k = keys();
    const std::string blob = blob_of(k.f2);
    const std::string alg = "ecdsa-sha2-nistp256";
    // The session id with its length in front, 24 bytes. The raw variant signs the 20 bytes alone.
    auto sid_string = [] { return Body().str(SESSION_ID).bytes(); };
    // What is sent and what is signed vary separately. With the fixed service the signed data says
    // ssh-userauth while the request still says ssh-connection. Without algorithm names the query
    // and the signed request hold just the flag byte and the blob, and the signed data leaves out
    // the method name as well.
    struct Case {
        const char* name;
        uint32_t fellows;
        std::string query;          // body after the method name
        std::string signed_prefix;  // signed data before the fields that follow the service
        std::string signed_fields;
        std::string sent;  // body after the method name, without the signature
    } cases[] = {
        {"current", 0, Body().u8(0).str(alg).str(blob).bytes(),
         sid_string() + Body().u8(50).str("alice").str("ssh-connection").bytes(),
         Body().str("publickey").u8(1).str(alg).str(blob).bytes(), Body().u8(1).str(alg).str(blob).bytes()},
        {"raw session id", VELK_BUG_RAW_SESSION_ID, Body().u8(0).str(alg).str(blob).bytes(),
         SESSION_ID + Body().u8(50).str("alice").str("ssh-connection").bytes(),
         Body().str("publickey").u8(1).str(alg).str(blob).bytes(), Body().u8(1).str(alg).str(blob).bytes()},
        {"fixed service", VELK_BUG_PK_FIXED_SERVICE, Body().u8(0).str(alg).str(blob).bytes(),
         sid_string() + Body().u8(50).str("alice").str("ssh-userauth").bytes(),
         Body().str("publickey").u8(1).str(alg).str(blob).bytes(), Body().u8(1).str(alg).str(blob).bytes()},
        {"no algorithm name", VELK_BUG_PKAUTH | VELK_BUG_PK_FIXED_SERVICE, Body().u8(0).str(blob).bytes(),
         sid_string() + Body().u8(50).str("alice").str("ssh-userauth").bytes(),
         Body().u8(1).str(blob).bytes(), Body().u8(1).str(blob).bytes()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_options(&options);
        fill_default_options(&options);
        userauth2_reset_process_state();
        identity(k.f2, "f2");
        std::string query, sent;
        ClientOutcome out = run(
            [&](Peer& peer) {
                fail(peer, "publickey");
                std::string body;
                // The body is read raw, because next() expects an algorithm name, which one of the
                // variants leaves out.
                if (peer.read(&body) != SSH2_MSG_USERAUTH_REQUEST) return;
                query = body;
                // The reply carries the algorithm in each of these variants, even where the
                // request did not.
                pk_ok(peer, alg, blob);
                if (peer.read(&body) != SSH2_MSG_USERAUTH_REQUEST) return;
                sent = body;
                peer.send(SSH2_MSG_USERAUTH_SUCCESS, std::string());
            },
            "", c.fellows);
        const std::string head = Body().str("alice").str("ssh-connection").str("publickey").bytes();
        EXPECT_EQ(query, head + c.query);
        // Makes sure that bytes follow the fixed part, so the substr that cuts out the signature
        // starts inside the string and cannot throw.
        ASSERT_GT(sent.size(), head.size() + c.sent.size()) << out.log;
        EXPECT_EQ(sent.substr(0, head.size() + c.sent.size()), head + c.sent);
        // What remains must be a single string, the signature, with nothing after it.
        Body sig(sent.substr(head.size() + c.sent.size()));
        EXPECT_TRUE(verifies(k.f2, sig.get_str(), c.signed_prefix + c.signed_fields));
        EXPECT_EQ(sig.left(), 0u);
        EXPECT_EQ(out.status, 0) << out.log;
    }
}

TEST_F(PubkeyAuthTest, PkOkWithTheBlobAlone) {
    const Keys& k = keys();
    identity(k.f2, "f2");
    bool accepted = false;
    ClientOutcome out = run(
        [&](Peer& peer) {
            fail(peer, "publickey");
            PubkeyRequest q = next(peer);
            // The body is built here because pk_ok() would add the algorithm name. With
            // VELK_BUG_PKOK set, the client has just the blob to find the key by.
            peer.send(SSH2_MSG_USERAUTH_PK_OK, Body().str(q.blob));
            accepted = accept_signed(peer, next(peer), k.f2);
        },
        "", VELK_BUG_PKOK);
    EXPECT_TRUE(accepted) << out.log;
    EXPECT_TRUE(logged(out, "input_userauth_pk_ok: VELK_BUG_PKOK"));
}

// ---- Host-based ----

class HostbasedTest : public PubkeyAuthTest {
protected:
    void SetUp() override {
        // The base class goes first: it fills in the default options, which the next two lines
        // then change so that host-based requests are tried and publickey ones are not.
        PubkeyAuthTest::SetUp();
        options.hostbasedauthentication = 1;
        options.pubkeyauthentication = 0;
        // The client (in its own process) takes the keys out of their slots
        // and releases them there; the shared keys stay here.
        for (auto& slot : slots_) slot = nullptr;
        // Three keys with empty slots between them, so the client has to step over the gaps. The
        // first is a protocol-1 key, which these requests cannot use.
        slots_[0] = keys().host_rsa1;
        slots_[2] = keys().host_ecdsa;
        slots_[5] = keys().host_rsa;
        // Points at slots_ without copying it, so the array must outlive run(); as a member of the
        // fixture it does. The 0 means that the client signs with the keys itself.
        sensitive_ = HostbasedKeys{slots_, HOSTBASED_KEY_SLOTS, 0};
    }
    KeyRecord* slots_[HOSTBASED_KEY_SLOTS];
    HostbasedKeys sensitive_;
};

// The client host name the server is told: the local name of the
// connection (a socket pair here) and a dot.
std::string expected_chost() {
    // The name is obtained with the client's kind of call on the same kind of socket, so the
    // expectation does not depend on the machine. get_local_name allocates its result, which is
    // freed here.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
    char* name = get_local_name(sv[0]);
    std::string r = std::string(name) + ".";
    xfree(name);
    close(sv[0]);
    close(sv[1]);
    return r;
}

struct HostbasedRequest {
    // In wire order: algorithm, key blob, client host name, local user and signature.
    std::string alg, blob, chost, luser, sig;
};

TEST_F(HostbasedTest, EachHostKeyOnceThenDisabled) {
    const std::string chost = expected_chost();
    // VELK_BUG_HB_FIXED_SERVICE changes only the service name inside the signed data. Both rounds
    // can use the same sensitive_, because the client empties its own copy of the slots.
    for (uint32_t fellows : {0u, VELK_BUG_HB_FIXED_SERVICE}) {
        SCOPED_TRACE(fellows);
        userauth2_reset_process_state();
        std::vector<HostbasedRequest> seen;
        ClientOutcome out = run(
            [&](Peer& peer) {
                fail(peer, "hostbased");
                // Each request is refused, so the client moves on to its next host key. Once the
                // keys are used up no request comes, and the empty method ends the loop.
                for (PubkeyRequest r = next(peer); r.method == "hostbased"; r = next(peer)) {
                    Body b(r.body);
                    HostbasedRequest h;
                    h.alg = b.get_str();
                    h.blob = b.get_str();
                    h.chost = b.get_str();
                    h.luser = b.get_str();
                    h.sig = b.get_str();
                    EXPECT_EQ(b.left(), 0u);
                    seen.push_back(h);
                    fail(peer, "hostbased");
                }
            },
            "", fellows, &sensitive_);
        EXPECT_EQ(out.status, 255);
        EXPECT_TRUE(logged(out, "No more client hostkeys for hostbased authentication.")) << out.log;
        EXPECT_TRUE(logged(out, "userauth_hostbased: chost " + chost)) << out.log;
        // The protocol-1 key is passed over; each other key is offered once.
        ASSERT_EQ(seen.size(), 2u) << out.log;
        // The offers follow the slots, 2 before 5.
        const KeyRecord* offered[] = {keys().host_ecdsa, keys().host_rsa};
        const std::string service = fellows ? "ssh-userauth" : "ssh-connection";
        for (size_t i = 0; i < 2; i++) {
            EXPECT_EQ(seen[i].blob, blob_of(offered[i]));
            EXPECT_EQ(seen[i].alg, key_velk_name(offered[i]));
            EXPECT_EQ(seen[i].chost, chost);
            EXPECT_EQ(seen[i].luser, "me");
            // Unlike the publickey data this has no flag byte, and the client host name and the
            // local user are covered along with the key.
            std::string data = Body()
                                   .str(SESSION_ID)
                                   .u8(SSH2_MSG_USERAUTH_REQUEST)
                                   .str("alice")
                                   .str(service)
                                   .str("hostbased")
                                   .str(seen[i].alg)
                                   .str(seen[i].blob)
                                   .str(chost)
                                   .str("me")
                                   .bytes();
            EXPECT_TRUE(verifies(offered[i], seen[i].sig, data)) << i;
        }
    }
}

TEST_F(HostbasedTest, SigningThroughTheHelperFailsWithoutIt) {
    struct stat st;
    // With the helper installed the expected error would not occur, so the test is skipped on such
    // a machine.
    if (stat(VELK_KEYSIGN_DEFAULT, &st) == 0) GTEST_SKIP() << VELK_KEYSIGN_DEFAULT << " is installed";
    // Signing now goes to the helper program and not to the private keys in the slots.
    sensitive_.external_keysign = 1;
    std::vector<std::string> methods;
    ClientOutcome out = run(
        [&](Peer& peer) {
            fail(peer, "hostbased");
            // Collects whatever is requested after the first failure. The signature is needed
            // before a request can be sent, so without the helper the list stays empty.
            for (PubkeyRequest r = next(peer); !r.method.empty(); r = next(peer)) methods.push_back(r.method);
        },
        "", 0, &sensitive_);
    EXPECT_TRUE(logged(out, "velk_keysign called")) << out.log;
    EXPECT_TRUE(logged(out, "velk_keysign: not installed: No such file or directory")) << out.log;
    EXPECT_TRUE(logged(out, "key_sign failed"));
    // The failure disables the method: the other host key is not tried.
    EXPECT_EQ(out.log.find("No more client hostkeys"), std::string::npos);
    EXPECT_TRUE(methods.empty());
    EXPECT_EQ(out.status, 255);
}

}  // namespace
}  // namespace velk

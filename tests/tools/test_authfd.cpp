/*
 * Tests the client side of the authentication agent protocol against a fake agent. Msg builds and
 * takes apart wire messages, and ScriptedAgent plays canned replies from a thread on one end of a
 * socket pair while recording what the client sends on the other. A typical test makes one client
 * call, checks its result and the log, then asks the agent for the recorded requests, which closes
 * the connection and joins the thread. Violations of the protocol are fatal to the client, so
 * those cases run as death tests. The socket tests use real listening sockets in a temporary
 * directory and the environment variable that names the agent.
 */
#include "tools/authfd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/core_names.h>

#include "crypto/key.h"
#include "protocol/compat.h"
#include "support/bufaux.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {
namespace {

// ---- Wire helpers of the test (the agent's side) ----

struct Msg {
    // Put calls append at the end and get calls consume from the front. After some reads, bytes()
    // and left() therefore cover just the part not yet read, which the tests use to check for
    // trailing data.
    ByteBuffer b;
    Msg() {
        buffer_init(&b);
    }
    explicit Msg(const std::string& bytes) {
        buffer_init(&b);
        buffer_append(&b, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    // The struct owns the storage of b and frees it in the destructor; a copied struct would free
    // the same storage a second time.
    Msg(const Msg&) = delete;
    Msg& operator=(const Msg&) = delete;
    ~Msg() {
        buffer_free(&b);
    }
    // The put methods return the object so that a message can be written as one chain, in the
    // order of its fields on the wire.
    Msg& u8(int v) {
        buffer_put_char(&b, v);
        return *this;
    }
    Msg& u32(uint32_t v) {
        buffer_put_int(&b, v);
        return *this;
    }
    // Writes a 32-bit length and then the bytes. raw() below leaves the length out, for fields
    // whose size is fixed by the protocol, such as the 16-byte session id.
    Msg& str(const std::string& s) {
        buffer_put_string(&b, s.data(), static_cast<uint32_t>(s.size()));
        return *this;
    }
    Msg& raw(const std::string& s) {
        buffer_append(&b, s.data(), static_cast<uint32_t>(s.size()));
        return *this;
    }
    // The number format of protocol 1, the counterpart of get_mp1. Protocol 2 numbers use another
    // encoding and are read with get_mpint.
    Msg& mp1(const BIGNUM* n) {
        buffer_put_bignum(&b, n);
        return *this;
    }
    std::string bytes() const {
        return std::string(static_cast<const char*>(buffer_ptr(&b)), buffer_len(&b));
    }
    unsigned get_u8() {
        return static_cast<unsigned>(buffer_get_char(&b));
    }
    uint32_t get_u32() {
        return buffer_get_int(&b);
    }
    // Copies by length, so strings with zero bytes inside, such as key blobs, survive, and then
    // frees the buffer that buffer_get_string allocated.
    std::string get_str() {
        uint32_t len = 0;
        char* s = static_cast<char*>(buffer_get_string(&b, &len));
        std::string r(s, len);
        xfree(s);
        return r;
    }
    // The caller owns the number; the tests put it straight into a BnPtr.
    BIGNUM* get_mp1() {
        BIGNUM* n = BN_new();
        buffer_get_bignum(&b, n);
        return n;
    }
    // Reads the protocol 2 encoding. Using it on a field written with mp1() would misread the
    // length and put all later reads out of step.
    BIGNUM* get_mpint() {
        BIGNUM* n = BN_new();
        buffer_get_bignum2(&b, n);
        return n;
    }
    uint32_t left() const {
        return buffer_len(&b);
    }
};

// Puts the length in front of a whole message, as the agent connection expects. A message of one
// type byte becomes five bytes: the 32-bit length 1 and the byte itself.
std::string frame(const std::string& message) {
    Msg m;
    m.str(message);
    return m.bytes();
}

struct KeyFree {
    void operator()(KeyRecord* k) const {
        key_free(k);
    }
};
using KeyPtr = std::unique_ptr<KeyRecord, KeyFree>;
struct BnFree {
    void operator()(BIGNUM* n) const {
        // Wipes the number before freeing it, since some of these hold private key parts.
        BN_clear_free(n);
    }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Returns the public encoding of the key as a string, freeing the allocated blob, so that it can
// be compared or put into a message with str().
std::string blob_of(const KeyRecord* k) {
    unsigned char* blob = nullptr;
    uint32_t len = 0;
    EXPECT_NE(key_to_blob(k, &blob, &len), 0u);
    std::string r(reinterpret_cast<char*>(blob), len);
    xfree(blob);
    return r;
}

// Reads a number from whichever of the three key slots is filled. Since bn starts out null,
// OpenSSL allocates the number, and the caller has to free it.
BIGNUM* param(const KeyRecord* k, const char* name) {
    EVP_PKEY* pkey = k->rsa != nullptr ? k->rsa : k->dsa != nullptr ? k->dsa : k->ecdsa;
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, name, &bn), 1) << name;
    return bn;
}

// Keys shared by the tests: generated once.
struct Keys {
    // Plain pointers that stay alive until the process ends; tests borrow them and must not free
    // or change them.
    KeyRecord* rsa1;
    KeyRecord* rsa;
    KeyRecord* dsa;
    KeyRecord* ecdsa;
    KeyRecord* ca;
    KeyRecord* rsa_cert;  // private keys that carry a user certificate
    KeyRecord* dsa_cert;
    KeyRecord* ecdsa_cert;
    KeyRecord* rsa_cert_v00;
};

// Returns a private key that carries a user certificate signed by ca. The fields are filled in
// between key_to_certified, which creates the certificate, and key_certify, which signs it; a
// field changed after that would not match the signature.
KeyRecord* certified_private(int type, uint32_t bits, int legacy, const KeyRecord* ca) {
    KeyRecord* k = key_generate(type, bits);
    EXPECT_EQ(key_to_certified(k, legacy), 0);
    k->cert->type = CERT_TYPE_USER;
    k->cert->key_id = xstrdup("test key");
    k->cert->valid_before = UINT64_MAX;
    EXPECT_EQ(key_certify(k, ca), 0);
    return k;
}

const Keys& keys() {
    // Built on the first call, because generating keys is slow. A death test that starts the
    // program afresh generates its own set, so a test must not expect the same key values in
    // parent and child.
    static Keys k = [] {
        Keys r{};
        r.rsa1 = key_generate(KEY_RSA1, 1024);
        r.rsa = key_generate(KEY_RSA, 1024);
        r.dsa = key_generate(KEY_DSA, 1024);
        r.ecdsa = key_generate(KEY_ECDSA, 256);
        r.ca = key_generate(KEY_ECDSA, 256);
        r.rsa_cert = certified_private(KEY_RSA, 1024, 0, r.ca);
        r.dsa_cert = certified_private(KEY_DSA, 1024, 0, r.ca);
        r.ecdsa_cert = certified_private(KEY_ECDSA, 384, 0, r.ca);
        r.rsa_cert_v00 = certified_private(KEY_RSA, 1024, 1, r.ca);
        return r;
    }();
    return k;
}

// ---- Log lines; fatal lines also go to standard error for death tests ----

struct LogCapture {
    // The lines in the order they were logged, without newlines. The handler holds a pointer to
    // this object, so one capture is meant to be active at a time and has to live until the calls
    // under test are done.
    std::vector<std::string> lines;
    LogCapture() {
        // The most detailed level, so that debug messages reach the handler too.
        log_init("test_authfd", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_USER, 1);
        set_log_handler(collect, this);
    }
    ~LogCapture() {
        // Takes the handler away before the object goes, as it would otherwise write into a
        // destroyed vector.
        set_log_handler(nullptr, nullptr);
        log_init("test", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
    }
    // A static member, because the handler is a plain function pointer; ctx carries the object.
    // The copy to standard error is needed since EXPECT_EXIT matches its pattern against that
    // stream and cannot see lines collected in the child.
    static void collect(LogLevel level, const char* msg, void* ctx) {
        static_cast<LogCapture*>(ctx)->lines.emplace_back(msg);
        if (level == SYSLOG_LEVEL_FATAL) fprintf(stderr, "%s\n", msg);
    }
    // Compares whole lines, so an expected text must be the complete message and not a part of it.
    bool has(const std::string& text) const {
        for (const auto& l : lines)
            if (l == text) return true;
        return false;
    }
    std::string all() const {
        std::string s;
        for (const auto& l : lines) s += l + "\n";
        return s;
    }
};

// ---- A scripted agent on the other end of a socket pair ----

// Answers each request with the next canned reply (raw bytes, usually
// framed) and records the requests; after the last reply the client sees
// the end of the stream.
class ScriptedAgent {
public:
    // Builds the AgentConnection by hand around one end of a socket pair, so no environment
    // variable or socket path is involved.
    explicit ScriptedAgent(std::vector<std::string> replies) : replies_(std::move(replies)) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
        agent_fd_ = sv[0];
        // Allocated with xcalloc so that the fields not set here start at zero; the object is
        // later handed to velk_close_authentication_connection.
        conn = static_cast<AgentConnection*>(xcalloc(1, sizeof(AgentConnection)));
        conn->fd = sv[1];
        buffer_init(&conn->identities);
        // The thread starts last, when replies_ and agent_fd_ are already set, because serve()
        // reads both without a lock.
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedAgent() {
        finish();
        if (conn != nullptr) velk_close_authentication_connection(conn);
    }
    // Closes the client's end and returns every request seen.
    const std::vector<std::string>& requests() {
        // The thread has to be joined before requests_ is read, as it appends to that vector
        // without a lock. Since conn is null afterwards, this call comes after the last client
        // call of a test.
        finish();
        return requests_;
    }

    AgentConnection* conn;

private:
    void finish() {
        // Closing comes before the join: the thread may be waiting for another request and notices
        // the closed connection at once, where it would otherwise sit out its poll timeout.
        // Setting conn to null lets finish() run a second time from the destructor.
        if (conn != nullptr) {
            velk_close_authentication_connection(conn);
            conn = nullptr;
        }
        if (thread_.joinable()) thread_.join();
    }
    bool read_exact(std::string* out, size_t n) {
        out->assign(n, '\0');
        size_t off = 0;
        // A stream socket may deliver fewer bytes than asked for, so the loop goes on until n are
        // there. The 20-second limit keeps a client that stops sending from hanging the test;
        // false means timeout, error or end of stream.
        while (off < n) {
            struct pollfd pfd = {agent_fd_, POLLIN, 0};
            if (poll(&pfd, 1, 20000) <= 0) return false;
            ssize_t r = ::read(agent_fd_, &(*out)[off], n - off);
            if (r <= 0) return false;
            off += static_cast<size_t>(r);
        }
        return true;
    }
    void serve() {
        // One round per request: length, body, record, reply. The index i selects the reply that
        // belongs to the request.
        for (size_t i = 0;; i++) {
            std::string len4, body;
            if (!read_exact(&len4, 4)) break;
            uint32_t len = get_u32(len4.data());
            // A length above 1 MiB ends the session instead of allocating a buffer for it.
            if (len > 1024 * 1024 || !read_exact(&body, len)) break;
            // Recorded before looking for a reply, so a request that gets no answer still appears
            // in requests(). With an empty reply list the agent reads one request and then closes,
            // which is the "agent gone" case.
            requests_.push_back(body);
            if (i >= replies_.size()) break;
            const std::string& r = replies_[i];
            for (size_t off = 0; off < r.size();) {
                // send may take part of a long reply, hence the offset. MSG_NOSIGNAL turns a
                // client that has already closed into an error return instead of a SIGPIPE that
                // would kill the test program.
                ssize_t w = ::send(agent_fd_, r.data() + off, r.size() - off, MSG_NOSIGNAL);
                if (w <= 0) break;
                off += static_cast<size_t>(w);
            }
            // After the last reply the client reads the end of the stream.
            if (i + 1 == replies_.size()) shutdown(agent_fd_, SHUT_WR);
        }
        close(agent_fd_);
    }

    std::vector<std::string> replies_;
    std::vector<std::string> requests_;
    int agent_fd_;
    std::thread thread_;
};

std::string failure() {
    return frame(Msg().u8(AGENT_FAILURE).bytes());
}
std::string success() {
    return frame(Msg().u8(AGENT_SUCCESS).bytes());
}

// ---- Finding and connecting to the agent ----

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/velk-authfd-XXXXXX";
        dir_ = mkdtemp(tmpl);
        saved_ = getenv(VELK_AUTHSOCKET_ENV_NAME) != nullptr ? getenv(VELK_AUTHSOCKET_ENV_NAME) : "";
        // Kept apart from saved_, which cannot tell an unset variable from an empty one.
        had_ = getenv(VELK_AUTHSOCKET_ENV_NAME) != nullptr;
        unsetenv(VELK_AUTHSOCKET_ENV_NAME);
    }
    void TearDown() override {
        // Sockets are closed and their files unlinked before rmdir, which removes nothing but an
        // empty directory.
        for (int fd : listeners_) close(fd);
        for (const auto& p : paths_) unlink(p.c_str());
        rmdir(dir_.c_str());
        if (had_)
            setenv(VELK_AUTHSOCKET_ENV_NAME, saved_.c_str(), 1);
        else
            unsetenv(VELK_AUTHSOCKET_ENV_NAME);
    }
    // A listening socket at dir/name.
    std::string listen_at(const std::string& name) {
        std::string path = dir_ + "/" + name;
        struct sockaddr_un sa;
        // The zeroed structure supplies the NUL after the path, which memcpy does not copy; a path
        // must therefore be shorter than sun_path.
        memset(&sa, 0, sizeof(sa));
        sa.sun_family = AF_UNIX;
        EXPECT_LT(path.size(), sizeof(sa.sun_path));
        memcpy(sa.sun_path, path.data(), path.size());
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)), 0) << path;
        // Nobody calls accept. A connection that waits in the backlog already counts as connected
        // for the client, which is enough for these tests.
        EXPECT_EQ(listen(fd, 5), 0);
        listeners_.push_back(fd);
        paths_.push_back(path);
        return path;
    }
    // A name that makes dir/name exactly len bytes long.
    std::string name_of_length(size_t len) const {
        // Takes off the directory and the slash. With a directory of 23 characters and a length of
        // 107, the name gets 107 - 23 - 1 = 83 letters.
        return std::string(len - dir_.size() - 1, 'a');
    }

    std::string dir_, saved_;
    bool had_ = false;
    std::vector<int> listeners_;
    std::vector<std::string> paths_;
};

// Runs first in this binary: nothing has reached an agent yet.
TEST_F(SocketTest, NoAgentAnywhere) {
    EXPECT_EQ(velk_get_authentication_socket(), -1);
    EXPECT_EQ(velk_get_authentication_connection(), nullptr);
    setenv(VELK_AUTHSOCKET_ENV_NAME, (dir_ + "/missing").c_str(), 1);
    EXPECT_EQ(velk_get_authentication_socket(), -1);
    // Once an agent has been reached, velk_agent_present keeps answering 1 in the process, so this
    // 0 depends on no earlier test having connected.
    EXPECT_EQ(velk_agent_present(), 0);
}

TEST_F(SocketTest, PathLengths) {
    // The address field less one byte for the NUL.
    const size_t longest = sizeof(sockaddr_un::sun_path) - 1;
    std::string fits = listen_at(name_of_length(longest));
    std::string shorter = listen_at("agent");
    struct Case {
        std::string path;
        bool connects;
    } cases[] = {
        {shorter, true},
        {fits, true},
        // Cut to the address field this would reach the socket above.
        {fits + "x", false},
        {fits + "/elsewhere", false},
        {dir_ + "/none", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.size());
        LogCapture log;
        setenv(VELK_AUTHSOCKET_ENV_NAME, c.path.c_str(), 1);
        int fd = velk_get_authentication_socket();
        EXPECT_EQ(fd >= 0, c.connects);
        if (fd >= 0) {
            // The descriptor must not leak into programs started later, so it has to be marked
            // close-on-exec.
            EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            close(fd);
        }
        // An overlong path must be refused with a log line. If it were cut to fit, fits + "x"
        // would silently reach the socket at fits, a different path from the one named.
        if (c.path.size() > longest) {
            EXPECT_TRUE(
                log.has("velk_get_authentication_socket: VELK_AUTH_SOCK is too long for a socket "
                        "address"))
                << log.all();
        }
    }
}

TEST_F(SocketTest, ConnectionAndPresence) {
    setenv(VELK_AUTHSOCKET_ENV_NAME, listen_at("agent").c_str(), 1);
    // Getting a connection sends no request, so howmany is still 0 although nothing accepts or
    // answers on the socket.
    AgentConnection* ac = velk_get_authentication_connection();
    ASSERT_NE(ac, nullptr);
    EXPECT_GE(ac->fd, 0);
    EXPECT_EQ(ac->howmany, 0);
    velk_close_authentication_connection(ac);
    EXPECT_EQ(velk_agent_present(), 1);
    // Once reached, the agent stays known to be present.
    unsetenv(VELK_AUTHSOCKET_ENV_NAME);
    EXPECT_EQ(velk_agent_present(), 1);
}

TEST_F(SocketTest, CloseOnlyWhileTheVariableIsSet) {
    // A spare descriptor that may be closed freely. F_GETFD fails on a closed descriptor, so it
    // serves as the probe for whether the call closed it.
    int fd = dup(STDERR_FILENO);
    velk_close_authentication_socket(fd);
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    setenv(VELK_AUTHSOCKET_ENV_NAME, "/x", 1);
    velk_close_authentication_socket(fd);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// ---- Listing ----

std::string identities_v2(const std::vector<std::pair<std::string, std::string>>& entries,
                          uint32_t count = UINT32_MAX) {
    // Layout of the answer: type byte, 32-bit count, then a blob and a comment for each entry,
    // both as strings with a length.
    Msg m;
    m.u8(AGENT_IDENTITIES_ANSWER_V2).u32(count == UINT32_MAX ? static_cast<uint32_t>(entries.size()) : count);
    for (const auto& [blob, comment] : entries) m.str(blob).str(comment);
    return frame(m.bytes());
}

struct Listed {
    std::vector<KeyPtr> keys;
    std::vector<std::string> comments;
};

// Walks a listing the way callers do: the first call sends the request, the following ones step
// through the stored answer until null. The keys move into owning pointers, and the comment,
// allocated anew for each key, is freed once it is copied.
Listed list_all(AgentConnection* ac, int version) {
    Listed l;
    char* comment = nullptr;
    for (KeyRecord* k = velk_get_first_identity(ac, &comment, version); k != nullptr;
         k = velk_get_next_identity(ac, &comment, version)) {
        l.keys.emplace_back(k);
        l.comments.emplace_back(comment);
        xfree(comment);
    }
    return l;
}

TEST(AgentListing, Version2InOrderSkippingKeysWeCannotUse) {
    const Keys& k = keys();
    // A well-formed blob of a key type the client does not know.
    std::string unknown = Msg().str("ssh-ed25519").str(std::string(32, 'k')).bytes();
    // A known type whose first number announces 3 bytes that are not there. Neither of the two bad
    // entries may end the listing or shift the ones after it, so four of six keys remain.
    std::string broken = Msg().str("ssh-rsa").u32(3).bytes();
    ScriptedAgent agent({identities_v2({{blob_of(k.rsa), "rsa"},
                                        {unknown, "unknown type"},
                                        {blob_of(k.dsa), "dsa"},
                                        {broken, "broken"},
                                        {blob_of(k.ecdsa), "ecdsa"},
                                        {blob_of(k.rsa_cert), "cert"}})});
    Listed l = list_all(agent.conn, 2);
    ASSERT_EQ(l.keys.size(), 4u);
    EXPECT_EQ(l.comments, (std::vector<std::string>{"rsa", "dsa", "ecdsa", "cert"}));
    EXPECT_TRUE(key_equal(l.keys[0].get(), k.rsa));
    EXPECT_TRUE(key_equal(l.keys[1].get(), k.dsa));
    EXPECT_TRUE(key_equal(l.keys[2].get(), k.ecdsa));
    EXPECT_TRUE(key_equal(l.keys[3].get(), k.rsa_cert));
    EXPECT_EQ(l.keys[3]->type, KEY_RSA_CERT);
    // The request consists of its type byte alone, and one request serves the whole listing.
    EXPECT_EQ(agent.requests(), std::vector<std::string>{std::string(1, AGENTC_REQUEST_IDENTITIES_V2)});
}

TEST(AgentListing, Version1WithSizeWarning) {
    const Keys& k = keys();
    BnPtr e(param(k.rsa1, OSSL_PKEY_PARAM_RSA_E)), n(param(k.rsa1, OSSL_PKEY_PARAM_RSA_N));
    // Two copies of the same 1024-bit key, the second announced as 1000 bits. The wrong size leads
    // to a warning, but the key is still returned.
    std::string answer = frame(Msg()
                                   .u8(AGENT_IDENTITIES_ANSWER_V1)
                                   .u32(2)
                                   .u32(1024)
                                   .mp1(e.get())
                                   .mp1(n.get())
                                   .str("first")
                                   .u32(1000)
                                   .mp1(e.get())
                                   .mp1(n.get())
                                   .str("second")
                                   .bytes());
    LogCapture log;
    ScriptedAgent agent({answer});
    // This call sends the request and reports the number of entries; the keys are then fetched
    // with velk_get_next_identity alone.
    EXPECT_EQ(velk_get_num_identities(agent.conn, 1), 2);
    char* comment = nullptr;
    KeyPtr first(velk_get_next_identity(agent.conn, &comment, 1));
    ASSERT_TRUE(first);
    EXPECT_STREQ(comment, "first");
    xfree(comment);
    EXPECT_EQ(first->type, KEY_RSA1);
    EXPECT_TRUE(key_equal(first.get(), k.rsa1));
    // Keys are decoded one at a time, so the warning for the second entry must not have appeared
    // yet.
    EXPECT_FALSE(log.has("Warning: identity keysize mismatch: actual 1024, announced 1000"));
    // A null comment pointer says that the caller does not want the comment.
    KeyPtr second(velk_get_next_identity(agent.conn, nullptr, 1));
    ASSERT_TRUE(second);
    EXPECT_TRUE(log.has("Warning: identity keysize mismatch: actual 1024, announced 1000")) << log.all();
    // At the end of the list the comment is set to null as well, so the caller cannot free the
    // previous one twice.
    EXPECT_EQ(velk_get_next_identity(agent.conn, &comment, 1), nullptr);
    EXPECT_EQ(comment, nullptr);
    EXPECT_EQ(agent.requests(), std::vector<std::string>{std::string(1, AGENTC_REQUEST_IDENTITIES_V1)});
}

TEST(AgentListing, ManyKeys) {
    std::string blob = blob_of(keys().ecdsa);
    // Exactly the highest number allowed; ListingViolations sends one more and expects the process
    // to end.
    std::vector<std::pair<std::string, std::string>> entries(AGENT_MAX_IDENTITIES, {blob, "k"});
    ScriptedAgent agent({identities_v2(entries)});
    EXPECT_EQ(list_all(agent.conn, 2).keys.size(), AGENT_MAX_IDENTITIES);
}

// Replies that give no keys without ending the process.
TEST(AgentListing, NoKeys) {
    struct Case {
        const char* name;
        // The cut reply keeps 6 of its 9 bytes: the full length field, then 2 of the 5 announced
        // body bytes. The client gets past the length and fails while reading the body, hence the
        // different log line.
        std::vector<std::string> replies;
        const char* line;
    } cases[] = {
        {"empty list", {identities_v2({})}, nullptr},
        {"failure", {failure()}, nullptr},
        {"failure 30", {frame(std::string(1, AGENT_FAILURE_ALT_30))}, nullptr},
        {"failure 102", {frame(std::string(1, AGENT_FAILURE_ALT_102))}, nullptr},
        {"agent gone", {}, "Error reading response length from authentication socket."},
        {"reply cut short",
         {identities_v2({}).substr(0, 6)},
         "Error reading response from authentication socket."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ScriptedAgent agent(c.replies);
        EXPECT_EQ(velk_get_num_identities(agent.conn, 2), 0);
        // Asking for the next key after a listing that gave none must return null and not read
        // from an empty answer.
        EXPECT_EQ(velk_get_next_identity(agent.conn, nullptr, 2), nullptr);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(c.line)) << log.all();
        }
    }
}

TEST(AgentListing, OtherVersionsAskNothing) {
    ScriptedAgent agent({});
    // Versions other than 1 and 2 are turned down before anything is written. The agent has no
    // replies and must see no request.
    EXPECT_EQ(velk_get_num_identities(agent.conn, 3), 0);
    EXPECT_EQ(velk_get_first_identity(agent.conn, nullptr, 0), nullptr);
    EXPECT_TRUE(agent.requests().empty());
}

TEST(AgentListing, ANewListingReplacesTheOld) {
    const Keys& k = keys();
    ScriptedAgent agent({identities_v2({{blob_of(k.rsa), "a"}, {blob_of(k.dsa), "b"}}),
                         identities_v2({{blob_of(k.ecdsa), "c"}})});
    // Takes one key and leaves "b" unread. The second listing has to discard that rest, or the old
    // entry would be mixed in with the new answer.
    KeyPtr first(velk_get_first_identity(agent.conn, nullptr, 2));
    EXPECT_TRUE(key_equal(first.get(), k.rsa));
    Listed l = list_all(agent.conn, 2);
    ASSERT_EQ(l.keys.size(), 1u);
    EXPECT_TRUE(key_equal(l.keys[0].get(), k.ecdsa));
}

// The scripted agent runs a thread: the dying child starts afresh.
class AgentProtocolDeath : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(AgentProtocolDeath, ListingViolations) {
    std::string blob = blob_of(keys().ecdsa);
    // One entry above the limit of 1024, which gives the 1025 in the expected message. The other
    // bad count, 0x7fffffff, comes with no entries at all, so the count must be judged before any
    // key is read.
    std::vector<std::pair<std::string, std::string>> too_many(AGENT_MAX_IDENTITIES + 1, {blob, "k"});
    struct Case {
        std::string reply;
        const char* message;
    } cases[] = {
        {frame(Msg().u8(AGENT_SUCCESS).u32(0).bytes()), "Bad authentication reply message type: 6"},
        {frame(Msg().u8(AGENT_IDENTITIES_ANSWER_V1).u32(0).bytes()),
         "Bad authentication reply message type: 2"},
        {identities_v2(too_many), "Too many identities in authentication reply: 1025"},
        {frame(Msg().u8(AGENT_IDENTITIES_ANSWER_V2).u32(0x7fffffff).bytes()),
         "Too many identities in authentication reply: 2147483647"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Created outside the death statement: the child runs the test again up to this point and
        // so gets an agent thread of its own.
        ScriptedAgent agent({c.reply});
        EXPECT_EXIT(
            {
                LogCapture log;
                velk_get_num_identities(agent.conn, 2);
            },
            ::testing::ExitedWithCode(255), c.message);
    }
}

// ---- Framing limits ----

std::string sign_response_of_length(uint32_t total) {
    // type byte, string length, signature bytes
    return frame(Msg().u8(AGENT_SIGN_RESPONSE).str(std::string(total - 5, 's')).bytes());
}

TEST(AgentFraming, LongestReplyAccepted) {
    // The limit applies to the message without its length field. Type byte and string length take
    // 5 bytes, which leaves 262144 - 5 = 262139 bytes of signature.
    ScriptedAgent agent({sign_response_of_length(AGENT_MAX_MESSAGE)});
    unsigned char* sig = nullptr;
    uint32_t len = 0;
    const unsigned char data[] = "data";
    // Signs 4 bytes; the NUL that ends the array is left out.
    ASSERT_EQ(velk_agent_sign(agent.conn, keys().rsa, &sig, &len, data, 4), 0);
    EXPECT_EQ(len, AGENT_MAX_MESSAGE - 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sig), len), std::string(len, 's'));
    xfree(sig);
}

TEST_F(AgentProtocolDeath, ReplyTooLong) {
    // Only the announced length is needed to refuse it.
    std::string header(4, '\0');
    // Announces 262145 bytes and sends none. A client that tried to read them would report a read
    // error and carry on, so the expected fatal message shows that the length is checked first.
    put_u32(&header[0], AGENT_MAX_MESSAGE + 1);
    ScriptedAgent agent({header});
    EXPECT_EXIT(
        {
            LogCapture log;
            velk_lock_agent(agent.conn, 1, "pw");
        },
        ::testing::ExitedWithCode(255), "Authentication response too long: 262145");
}

// SIGPIPE is set back to its default action, so an unprotected write to the closed socket would
// kill the child by signal. Exit code 7 means that the call returned 0 and logged the write error,
// 8 that it behaved otherwise, and 1 that the socket pair could not be made.
TEST(AgentFraming, AgentGoneBeforeTheRequestDoesNotKillTheCaller) {
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_DFL);
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) _exit(1);
            close(sv[0]);
            AgentConnection ac{};
            ac.fd = sv[1];
            buffer_init(&ac.identities);
            LogCapture log;
            int r = velk_lock_agent(&ac, 1, "pw");
            _exit(r == 0 && log.has("Error writing to authentication socket.") ? 7 : 8);
        },
        ::testing::ExitedWithCode(7), "");
}

// ---- Signing and challenges ----

TEST(AgentSign, RequestFlagsAndReplies) {
    const Keys& k = keys();
    struct Case {
        const char* name;
        // The value given to datafellows for the call. The bit VELK_BUG_DSA_RAWSIG must turn up in
        // the request as AGENT_OLD_SIGNATURE, so the agent makes the signature form the peer
        // expects.
        uint32_t fellows;
        std::string reply;
        int expected;
        uint32_t flags;
        const char* line;
    } cases[] = {
        {"signed", 0, frame(Msg().u8(AGENT_SIGN_RESPONSE).str("SIG").bytes()), 0, 0, nullptr},
        {"old signature form", VELK_BUG_DSA_RAWSIG, frame(Msg().u8(AGENT_SIGN_RESPONSE).str("SIG").bytes()),
         0, AGENT_OLD_SIGNATURE, nullptr},
        {"refused", 0, failure(), -1, 0, "Agent admitted failure to sign using the key."},
        {"refused 102", 0, frame(std::string(1, AGENT_FAILURE_ALT_102)), -1, 0,
         "Agent admitted failure to sign using the key."},
        {"agent gone", 0, "", -1, 0, "Error reading response length from authentication socket."},
    };
    // datafellows is global and is put back after the loop.
    const uint32_t saved = datafellows;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        datafellows = c.fellows;
        LogCapture log;
        // An empty reply string means an agent without answers, which reads the request and
        // closes.
        ScriptedAgent agent(c.reply.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.reply});
        unsigned char* sig = nullptr;
        uint32_t len = 0;
        // The zero byte in the middle shows that the data is sent by its length and not as a C
        // string.
        const unsigned char data[] = {'d', 0, 'x'};
        EXPECT_EQ(velk_agent_sign(agent.conn, k.dsa, &sig, &len, data, sizeof(data)), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(sig), len), "SIG");
            xfree(sig);
        }
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(c.line)) << log.all();
        }
        const auto& reqs = agent.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0], Msg()
                               .u8(AGENTC_SIGN_REQUEST)
                               .str(blob_of(k.dsa))
                               .str(std::string("d\0x", 3))
                               .u32(c.flags)
                               .bytes());
    }
    datafellows = saved;
}

TEST(AgentSign, CertificateSendsItsBlob) {
    ScriptedAgent agent({frame(Msg().u8(AGENT_SIGN_RESPONSE).str("S").bytes())});
    const unsigned char data[] = "x";
    // Null result pointers are allowed when the caller does not want the signature.
    ASSERT_EQ(velk_agent_sign(agent.conn, keys().ecdsa_cert, nullptr, nullptr, data, 1), 0);
    Msg req(agent.requests().at(0));
    EXPECT_EQ(req.get_u8(), AGENTC_SIGN_REQUEST);
    // For a certificate the signed blob itself is sent, byte for byte, so that the agent can find
    // the matching entry.
    EXPECT_EQ(req.get_str(),
              std::string(static_cast<const char*>(buffer_ptr(&keys().ecdsa_cert->cert->certblob)),
                          buffer_len(&keys().ecdsa_cert->cert->certblob)));
}

TEST(AgentChallenge, Rsa1Challenge) {
    const Keys& k = keys();
    BnPtr e(param(k.rsa1, OSSL_PKEY_PARAM_RSA_E)), n(param(k.rsa1, OSSL_PKEY_PARAM_RSA_N));
    BnPtr challenge(BN_new());
    BN_set_word(challenge.get(), 0x123456789abcdefULL);
    unsigned char session_id[16];
    // Sixteen different bytes from 0 to 105, so a shifted or shortened copy would be noticed.
    for (int i = 0; i < 16; i++) session_id[i] = static_cast<unsigned char>(i * 7);
    const std::string answer = "0123456789abcdef";
    struct Case {
        const char* name;
        const KeyRecord* key;
        unsigned int response_type;
        std::vector<std::string> replies;
        int expected;
        // Whether a request may reach the agent. Response type 0 and a key that is not of protocol
        // 1 are refused first, and their agents must have recorded nothing.
        bool sent;
        const char* line;
    } cases[] = {
        {"answered",
         k.rsa1,
         1,
         {frame(Msg().u8(AGENT_RSA_RESPONSE_V1).raw(answer).bytes())},
         1,
         true,
         nullptr},
        {"refused", k.rsa1, 1, {failure()}, 0, true, "Agent admitted failure to authenticate using the key."},
        {"response type 0",
         k.rsa1,
         0,
         {},
         0,
         false,
         "Compatibility with velk protocol version 1.0 no longer supported."},
        {"not a protocol-1 key", k.rsa, 1, {}, 0, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ScriptedAgent agent(c.replies);
        unsigned char response[16] = {};
        EXPECT_EQ(
            velk_decrypt_challenge(agent.conn, c.key, challenge.get(), session_id, c.response_type, response),
            c.expected);
        if (c.expected == 1) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(response), 16), answer);
        }
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(c.line)) << log.all();
        }
        const auto& reqs = agent.requests();
        ASSERT_EQ(reqs.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            // Field order: key size in bits, e, n, the challenge, the 16 bare session id bytes and
            // the response type.
            EXPECT_EQ(reqs[0], Msg()
                                   .u8(AGENTC_RSA_CHALLENGE_V1)
                                   .u32(1024)
                                   .mp1(e.get())
                                   .mp1(n.get())
                                   .mp1(challenge.get())
                                   .raw(std::string(reinterpret_cast<char*>(session_id), 16))
                                   .u32(1)
                                   .bytes());
        }
    }
}

TEST_F(AgentProtocolDeath, UnexpectedReplyTypes) {
    const Keys& k = keys();
    const unsigned char data[] = "x";
    unsigned char session_id[16] = {};
    BnPtr challenge(BN_new());
    BN_set_word(challenge.get(), 5);
    // Each statement gets a reply of a type that is valid elsewhere in the protocol but not as an
    // answer to this request. The client must end the process, as it can no longer tell what the
    // agent is answering.
    EXPECT_EXIT(
        {
            ScriptedAgent agent({success()});
            LogCapture log;
            velk_agent_sign(agent.conn, k.rsa, nullptr, nullptr, data, 1);
        },
        ::testing::ExitedWithCode(255), "Bad authentication response: 6");
    EXPECT_EXIT(
        {
            ScriptedAgent agent({frame(std::string(1, AGENT_SIGN_RESPONSE))});
            LogCapture log;
            unsigned char response[16];
            velk_decrypt_challenge(agent.conn, k.rsa1, challenge.get(), session_id, 1, response);
        },
        ::testing::ExitedWithCode(255), "Bad authentication response: 14");
    EXPECT_EXIT(
        {
            ScriptedAgent agent({frame(std::string(1, AGENT_SIGN_RESPONSE))});
            LogCapture log;
            velk_lock_agent(agent.conn, 0, "pw");
        },
        ::testing::ExitedWithCode(255), "Bad response from authentication agent: 14");
}

// ---- Adding keys: the private-key encodings, decoded here ----

// Reads the numbers of a protocol-1 key message and checks them against key.
void check_rsa1_body(Msg* m, const KeyRecord* key) {
    // The reference values come from the original key; the message is consumed from behind its
    // type byte up to the comment, which the caller reads next.
    BnPtr n(param(key, OSSL_PKEY_PARAM_RSA_N)), e(param(key, OSSL_PKEY_PARAM_RSA_E));
    BnPtr d(param(key, OSSL_PKEY_PARAM_RSA_D)), p(param(key, OSSL_PKEY_PARAM_RSA_FACTOR1));
    BnPtr q(param(key, OSSL_PKEY_PARAM_RSA_FACTOR2));
    EXPECT_EQ(m->get_u32(), static_cast<uint32_t>(BN_num_bits(n.get())));
    // These reads have to keep the order of the wire: n, e, d, iqmp, then q before p. Variables
    // declared in one statement are initialised from left to right, so the order here is fixed.
    BnPtr got_n(m->get_mp1()), got_e(m->get_mp1()), got_d(m->get_mp1()), got_iqmp(m->get_mp1());
    BnPtr got_q(m->get_mp1()), got_p(m->get_mp1());
    EXPECT_EQ(BN_cmp(got_n.get(), n.get()), 0);
    EXPECT_EQ(BN_cmp(got_e.get(), e.get()), 0);
    EXPECT_EQ(BN_cmp(got_d.get(), d.get()), 0);
    EXPECT_EQ(BN_cmp(got_q.get(), q.get()), 0);
    EXPECT_EQ(BN_cmp(got_p.get(), p.get()), 0);
    // iqmp is the inverse of q modulo p.
    BN_CTX* bnctx = BN_CTX_new();
    // Checks iqmp by its definition instead of comparing it. With p = 11 and q = 3, iqmp is 4,
    // because 4 * 3 = 12 leaves 1 modulo 11.
    BnPtr check(BN_new());
    BN_mod_mul(check.get(), got_iqmp.get(), got_q.get(), got_p.get(), bnctx);
    BN_CTX_free(bnctx);
    EXPECT_TRUE(BN_is_one(check.get()));
}

// Rebuilds the private key of a protocol-2 key message and proves it by a
// signature that the original key verifies.
void check_velk2_body(Msg* m, const KeyRecord* key) {
    EXPECT_EQ(m->get_str(), key_velk_name(key));
    KeyRecord* rebuilt = nullptr;
    // The key type without its certificate variant, so a certified RSA key takes the same branch
    // as a bare one.
    const int plain = key_type_plain(key->type);
    if (key_is_cert(key)) {
        // With a certificate the blob stands in for the public numbers, and only private values
        // follow it.
        std::string certblob = m->get_str();
        EXPECT_EQ(certblob, blob_of(key));
    }
    if (plain == KEY_RSA) {
        // For a certificate n and e come from the original key, because reading them from the
        // message would consume the private numbers. Here p precedes q, unlike in the protocol 1
        // message.
        BnPtr n(key_is_cert(key) ? param(key, OSSL_PKEY_PARAM_RSA_N) : m->get_mpint());
        BnPtr e(key_is_cert(key) ? param(key, OSSL_PKEY_PARAM_RSA_E) : m->get_mpint());
        BnPtr d(m->get_mpint()), iqmp(m->get_mpint()), p(m->get_mpint()), q(m->get_mpint());
        BN_CTX* bnctx = BN_CTX_new();
        BnPtr check(BN_new());
        BN_mod_mul(check.get(), iqmp.get(), q.get(), p.get(), bnctx);
        EXPECT_TRUE(BN_is_one(check.get()));
        // The message carries no CRT exponents, so they are worked out as d mod (p - 1) and d mod
        // (q - 1). With p = 11, q = 3 and d = 7 they are 7 and 1.
        BnPtr p1(BN_dup(p.get())), q1(BN_dup(q.get())), dmp1(BN_new()), dmq1(BN_new());
        BN_sub_word(p1.get(), 1);
        BN_sub_word(q1.get(), 1);
        BN_mod(dmp1.get(), d.get(), p1.get(), bnctx);
        BN_mod(dmq1.get(), d.get(), q1.get(), bnctx);
        BN_CTX_free(bnctx);
        rebuilt = key_new(KEY_RSA);
        rebuilt->rsa =
            key_rsa_pkey_new(n.get(), e.get(), d.get(), p.get(), q.get(), dmp1.get(), dmq1.get(), iqmp.get());
    } else if (plain == KEY_DSA) {
        // The public values p, q, g and y are on the wire for a bare key alone; the private x
        // comes last in both forms.
        BnPtr p(key_is_cert(key) ? param(key, OSSL_PKEY_PARAM_FFC_P) : m->get_mpint());
        BnPtr q(key_is_cert(key) ? param(key, OSSL_PKEY_PARAM_FFC_Q) : m->get_mpint());
        BnPtr g(key_is_cert(key) ? param(key, OSSL_PKEY_PARAM_FFC_G) : m->get_mpint());
        BnPtr y(key_is_cert(key) ? param(key, OSSL_PKEY_PARAM_PUB_KEY) : m->get_mpint());
        BnPtr x(m->get_mpint());
        rebuilt = key_new(KEY_DSA);
        rebuilt->dsa = key_dsa_pkey_new(p.get(), q.get(), g.get(), y.get(), x.get());
    } else {
        int nid = key->ecdsa_nid;
        EC_POINT* point = nullptr;
        EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
        // A bare key sends the curve name and the public point before the private number. With a
        // certificate point stays null, and the key is rebuilt from the curve and the private
        // number.
        if (!key_is_cert(key)) {
            EXPECT_EQ(m->get_str(), key_curve_nid_to_name(nid));
            point = EC_POINT_new(group);
            buffer_get_ecpoint(&m->b, group, point);
        }
        BnPtr priv(m->get_mpint());
        rebuilt = key_new(KEY_ECDSA);
        rebuilt->ecdsa_nid = nid;
        rebuilt->ecdsa = key_ec_pkey_new(nid, point, priv.get());
        EC_POINT_free(point);
        EC_GROUP_free(group);
    }
    ASSERT_NE(rebuilt->rsa != nullptr   ? rebuilt->rsa
              : rebuilt->dsa != nullptr ? rebuilt->dsa
                                        : rebuilt->ecdsa,
              nullptr);
    // Compares the public halves first. The signature below then proves that the private part
    // received belongs to them.
    EXPECT_TRUE(key_equal_public(rebuilt, key));
    unsigned char* sig = nullptr;
    uint32_t siglen = 0;
    const unsigned char data[] = "proof";
    ASSERT_EQ(key_sign(rebuilt, &sig, &siglen, data, 5), 0);
    KeyPtr plain_key(key_from_private(key));
    // The rebuilt key is a plain one and signs as such, so the certificate is taken off the key
    // that verifies.
    if (key_is_cert(plain_key.get())) key_drop_cert(plain_key.get());
    EXPECT_EQ(key_verify(plain_key.get(), sig, siglen, data, 5), 1);
    xfree(sig);
    key_free(rebuilt);
}

TEST(AgentAdd, EveryKeyTypeWithAndWithoutConstraints) {
    const Keys& k = keys();
    struct Constraint {
        uint32_t life, confirm;
        // The bytes expected after the comment. A lifetime is a type byte and a 32-bit number of
        // seconds, a confirmation a type byte alone, and the lifetime comes first when both are
        // given.
        std::string tail;
    } constraints[] = {
        {0, 0, ""},
        {3600, 0, Msg().u8(AGENT_CONSTRAIN_LIFETIME).u32(3600).bytes()},
        {0, 1, std::string(1, AGENT_CONSTRAIN_CONFIRM)},
        {60, 1, Msg().u8(AGENT_CONSTRAIN_LIFETIME).u32(60).u8(AGENT_CONSTRAIN_CONFIRM).bytes()},
    };
    const KeyRecord* all[] = {k.rsa1,     k.rsa,      k.dsa,        k.ecdsa,
                              k.rsa_cert, k.dsa_cert, k.ecdsa_cert, k.rsa_cert_v00};
    // Eight keys with four sets of constraints, each with a new agent, give 32 requests.
    for (const KeyRecord* key : all) {
        for (const auto& c : constraints) {
            SCOPED_TRACE(std::string(key_type(key)) + " life " + std::to_string(c.life) + " confirm " +
                         std::to_string(c.confirm));
            ScriptedAgent agent({success()});
            EXPECT_EQ(velk_add_identity_constrained(agent.conn, key, "my comment", c.life, c.confirm), 1);
            const auto& reqs = agent.requests();
            ASSERT_EQ(reqs.size(), 1u);
            Msg m(reqs[0]);
            // Constraints change the type byte of the request too, so that an agent which does not
            // know them refuses the request instead of ignoring the tail.
            const bool constrained = c.life != 0 || c.confirm != 0;
            if (key->type == KEY_RSA1) {
                EXPECT_EQ(m.get_u8(),
                          constrained ? AGENTC_ADD_IDENTITY_CONSTRAINED_V1 : AGENTC_ADD_IDENTITY_V1);
                check_rsa1_body(&m, key);
            } else {
                EXPECT_EQ(m.get_u8(),
                          constrained ? AGENTC_ADD_IDENTITY_CONSTRAINED_V2 : AGENTC_ADD_IDENTITY_V2);
                check_velk2_body(&m, key);
            }
            EXPECT_EQ(m.get_str(), "my comment");
            // Everything before has been consumed, so this also shows that an unconstrained
            // request ends right after the comment.
            EXPECT_EQ(m.bytes(), c.tail);
        }
    }
}

TEST(AgentAdd, RefusedAndUnsendable) {
    const Keys& k = keys();
    {
        LogCapture log;
        ScriptedAgent agent({failure()});
        EXPECT_EQ(velk_add_identity_constrained(agent.conn, k.rsa, "c", 0, 0), 0);
        EXPECT_TRUE(log.has("VELK_AGENT_FAILURE"));
    }
    {
        // A public key has nothing to add; an unspecified key no encoding.
        KeyPtr pub(key_from_private(k.ecdsa));
        KeyPtr unspec(key_new(KEY_UNSPEC));
        ScriptedAgent agent({});
        EXPECT_EQ(velk_add_identity_constrained(agent.conn, pub.get(), "c", 0, 0), 0);
        EXPECT_EQ(velk_add_identity_constrained(agent.conn, unspec.get(), "c", 0, 0), 0);
        EXPECT_TRUE(agent.requests().empty());
    }
}

TEST_F(AgentProtocolDeath, CertificateWithoutBlob) {
    // Turned into a certificate type but not signed with key_certify, so there is no certificate
    // blob to send. The client has to stop before it writes a malformed request.
    KeyPtr key(key_generate(KEY_ECDSA, 256));
    ASSERT_EQ(key_to_certified(key.get(), 0), 0);
    ScriptedAgent agent({success()});
    EXPECT_EXIT(
        {
            LogCapture log;
            velk_add_identity_constrained(agent.conn, key.get(), "c", 0, 0);
        },
        ::testing::ExitedWithCode(255), "velk_encode_identity_velk2: no cert/certblob");
}

// ---- Removing, token keys, locking: the request bytes ----

TEST(AgentRequests, Bytes) {
    const Keys& k = keys();
    BnPtr e(param(k.rsa1, OSSL_PKEY_PARAM_RSA_E)), n(param(k.rsa1, OSSL_PKEY_PARAM_RSA_N));
    // The expected blob is taken from the certificate itself, which makes the removal name the
    // same bytes that were sent when it was added.
    std::string certblob(static_cast<const char*>(buffer_ptr(&k.dsa_cert->cert->certblob)),
                         buffer_len(&k.dsa_cert->cert->certblob));
    using Call = std::function<int(AgentConnection*)>;
    struct Case {
        const char* name;
        // Wraps one client function with fixed arguments, so that requests with different
        // signatures can share the loop below.
        Call call;
        std::string request;
    } cases[] = {
        {"remove protocol-1 key", [&](AgentConnection* a) { return velk_remove_identity(a, k.rsa1); },
         Msg().u8(AGENTC_REMOVE_IDENTITY_V1).u32(1024).mp1(e.get()).mp1(n.get()).bytes()},
        {"remove protocol-2 key", [&](AgentConnection* a) { return velk_remove_identity(a, k.ecdsa); },
         Msg().u8(AGENTC_REMOVE_IDENTITY_V2).str(blob_of(k.ecdsa)).bytes()},
        {"remove certificate", [&](AgentConnection* a) { return velk_remove_identity(a, k.dsa_cert); },
         Msg().u8(AGENTC_REMOVE_IDENTITY_V2).str(certblob).bytes()},
        {"remove all version 1", [](AgentConnection* a) { return velk_remove_all_identities(a, 1); },
         std::string(1, AGENTC_REMOVE_ALL_IDENTITIES_V1)},
        {"remove all version 2", [](AgentConnection* a) { return velk_remove_all_identities(a, 2); },
         std::string(1, AGENTC_REMOVE_ALL_IDENTITIES_V2)},
        {"add token keys",
         [](AgentConnection* a) { return velk_update_card(a, 1, "/lib/p11.so", "1234", 0, 0); },
         Msg().u8(AGENTC_ADD_TOKEN_KEYS).str("/lib/p11.so").str("1234").bytes()},
        {"add token keys constrained",
         [](AgentConnection* a) { return velk_update_card(a, 1, "/lib/p11.so", "1234", 30, 1); },
         Msg()
             .u8(AGENTC_ADD_TOKEN_KEYS_CONSTRAINED)
             .str("/lib/p11.so")
             .str("1234")
             .u8(AGENT_CONSTRAIN_LIFETIME)
             .u32(30)
             .u8(AGENT_CONSTRAIN_CONFIRM)
             .bytes()},
        {"remove token keys",
         [](AgentConnection* a) { return velk_update_card(a, 0, "/lib/p11.so", "", 0, 0); },
         Msg().u8(AGENTC_REMOVE_TOKEN_KEYS).str("/lib/p11.so").str("").bytes()},
        {"remove token keys keeps constraints",
         [](AgentConnection* a) { return velk_update_card(a, 0, "/lib/p11.so", "", 0, 1); },
         Msg().u8(AGENTC_REMOVE_TOKEN_KEYS).str("/lib/p11.so").str("").u8(AGENT_CONSTRAIN_CONFIRM).bytes()},
        {"lock", [](AgentConnection* a) { return velk_lock_agent(a, 1, "secret"); },
         Msg().u8(AGENTC_LOCK).str("secret").bytes()},
        {"unlock", [](AgentConnection* a) { return velk_lock_agent(a, 0, "secret"); },
         Msg().u8(AGENTC_UNLOCK).str("secret").bytes()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every call is tried with success and two kinds of failure. The result is 1 or 0
        // accordingly, while the request bytes must not depend on the answer.
        const std::vector<std::pair<std::string, int>> replies = {
            {success(), 1}, {failure(), 0}, {frame(std::string(1, AGENT_FAILURE_ALT_30)), 0}};
        for (const auto& [reply, expected] : replies) {
            LogCapture log;
            ScriptedAgent agent({reply});
            EXPECT_EQ(c.call(agent.conn), expected);
            EXPECT_EQ(agent.requests(), std::vector<std::string>{c.request});
        }
    }
}

TEST(AgentRequests, RemovingWhatHasNoEncodingSendsNothing) {
    // An unspecified key has no blob by which the agent could find it, so the call returns 0
    // without sending anything.
    KeyPtr unspec(key_new(KEY_UNSPEC));
    ScriptedAgent agent({});
    EXPECT_EQ(velk_remove_identity(agent.conn, unspec.get()), 0);
    EXPECT_TRUE(agent.requests().empty());
}

}  // namespace
}  // namespace velk

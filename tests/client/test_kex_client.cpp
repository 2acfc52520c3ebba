/*
 * Tests the client side of the SSH2 key exchange by running velk_kex2 in a child process against a
 * server scripted on the test's side. The fixture prepares the global options and two temporary
 * known-hosts files, and the child starts from that state, so options and keys must be in place
 * before a run. The scripted server answers the client's KEXINIT, carries out one exchange method
 * with at most one deliberate fault, and records what it received and signed. The tests compare
 * that record with the child's exit status and log, because the child's own variables cannot be
 * read back. The host-key order test needs no peer and calls order_hostkeyalgs directly.
 */
#include "client/kex_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>

#include "client/readconf.h"
#include "client/sshconnect.h"
#include "protocol/compat.h"
#include "protocol/dh.h"
#include "protocol/ecdh.h"
#include "protocol/kex.h"
#include "protocol/kexhash.h"
#include "protocol/ssh2.h"
#include "support/xmalloc.h"
#include "tests/client/options_reset.h"
#include "tests/client/scripted_peer.h"

namespace velk {
namespace {

const char* const CLIENT_VERSION = "SSH-2.0-Taldrin_6.2";
const char* const SERVER_VERSION = "SSH-2.0-Scripted_1.0";

std::string hex(const uint8_t* p, uint32_t n) {
    std::string s;
    // Two digits and the terminating NUL that snprintf writes.
    char b[3];
    for (uint32_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

std::string key_line(const KeyRecord* k) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    EXPECT_EQ(key_write(k, f), 1);
    // open_memstream guarantees buf and len only after a flush or close, so the stream has to be
    // closed before they are read. The buffer then belongs to the caller and is released with
    // free.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

// The key's wire encoding, as a string that owns its bytes. The same bytes must go into the reply
// and the exchange hash, so both take them from here.
std::string blob_of(const KeyRecord* k) {
    uint8_t* blob = nullptr;
    uint32_t len = 0;
    key_to_blob(k, &blob, &len);
    std::string s(reinterpret_cast<char*>(blob), len);
    xfree(blob);
    return s;
}

// One key of each type, generated when the struct is constructed. Nothing here frees them; they
// last for the whole test program.
struct HostKeys {
    KeyRecord* rsa = key_generate(KEY_RSA, 1024);
    KeyRecord* dsa = key_generate(KEY_DSA, 1024);
    KeyRecord* ecdsa = key_generate(KEY_ECDSA, 256);
};

const HostKeys& host_keys() {
    // Generated at the first call and shared from then on. The tests call this before the child
    // starts, so the known_hosts lines, the server's signatures and the child all refer to the
    // same keys.
    static HostKeys k;
    return k;
}

// Splits a KEXINIT body into its name-lists, indexed by the PROPOSAL_ constants. The first 16
// bytes are the random cookie and are skipped; the flag byte and reserved word after the lists are
// left unread. A body shorter than 16 bytes makes substr throw.
std::vector<std::string> parse_kexinit(const std::string& body) {
    Body b(body.substr(16));
    std::vector<std::string> lists;
    for (int i = 0; i < PROPOSAL_MAX; i++) lists.push_back(b.get_str());
    return lists;
}

// What the scripted server does wrong, if anything.
enum class Fault {
    NONE,
    // The two group faults replace the whole group offer, so they have an effect only in the
    // group-exchange methods.
    GROUP_TOO_SMALL,
    GROUP_TOO_LARGE,
    // The server shows its ECDSA key but still signs with host_key.
    WRONG_KEY_TYPE,
    // The fixed-group reply carries 1 as the server's public value.
    BAD_DH_VALUE,
    EC_INFINITY,
    EC_OFF_CURVE,
    // Adds a byte to the group offer or to the final reply, whichever the method sends first; the
    // client should stop at that message.
    TRAILING_BYTE,
    // The signature is well formed and made with the right key, but over a hash with one bit
    // changed.
    BAD_SIGNATURE,
};

// The server half of one exchange, built from the engine's shared functions
// with plain framing; it keeps the exchange hash it signed.
struct ScriptedKexServer {
    ScriptedKexServer(std::string kex, std::string alg, const KeyRecord* key, Fault f = Fault::NONE)
        : kex_alg(std::move(kex)), hostkey_alg(std::move(alg)), host_key(key), fault(f) {}

    std::string kex_alg;
    std::string hostkey_alg;
    // Borrowed, not owned; it must stay valid until the run is over.
    const KeyRecord* host_key;
    Fault fault;
    // Joined to kex_alg without a separator, so a non-empty value has to begin with a comma.
    std::string extra_kex = "";  // appended to the offered methods

    // The exact bodies as received and sent. Both go into the exchange hash, so any re-encoding
    // would make the two sides' hashes differ.
    std::string client_kexinit, server_kexinit;
    std::vector<std::string> client_lists;
    // Set by dh_gex alone; it stays -1 for the other methods, which lets a test tell whether there
    // is a request to check.
    int request_type = -1;
    std::string request;  // the group-exchange request body
    // Holds the correct hash even when the signature is deliberately made over altered data.
    std::string hash;
    // Becomes true once the client's NEWKEYS arrives, which is the sign that the client accepted
    // the reply.
    bool newkeys = false;

    // Offers a single cipher, MAC and compression method, so negotiation has one possible outcome.
    // The order is fixed by the protocol: methods, host-key algorithms, then client-to-server and
    // server-to-client entries for cipher, MAC, compression and language, then the follows flag
    // and a reserved word.
    std::string make_kexinit() {
        Body b;
        // The cookie may hold any bytes; a constant one keeps the server's message the same from
        // run to run.
        b.raw(std::string(16, '\x5a'));
        b.str(kex_alg + extra_kex).str(hostkey_alg);
        for (int i = 0; i < 2; i++) b.str("aes128-ctr");
        for (int i = 0; i < 2; i++) b.str("hmac-sha1");
        for (int i = 0; i < 2; i++) b.str("none");
        b.str("").str("").u8(0).u32(0);
        return b.bytes();
    }

    // The key whose blob goes into both the reply and the hash. With WRONG_KEY_TYPE the hash
    // therefore agrees with the reply, and the key's type is the first thing the client can object
    // to.
    const KeyRecord* shown_key() const {
        return fault == Fault::WRONG_KEY_TYPE ? host_keys().ecdsa : host_key;
    }

    // Records the hash, then signs it with host_key. The fault alters a copy, so the hash member
    // keeps the true value.
    std::string sign(const uint8_t* h, uint32_t hlen) {
        hash.assign(reinterpret_cast<const char*>(h), hlen);
        std::string signed_data = hash;
        if (fault == Fault::BAD_SIGNATURE) signed_data[0] ^= 1;
        uint8_t* sig = nullptr;
        uint32_t slen = 0;
        EXPECT_EQ(key_sign(host_key, &sig, &slen, reinterpret_cast<const uint8_t*>(signed_data.data()),
                           static_cast<uint32_t>(signed_data.size())),
                  0);
        std::string s(reinterpret_cast<char*>(sig), slen);
        xfree(sig);
        return s;
    }

    // Sends host key blob, server value and signature, in that order. The value arrives already
    // encoded, as an mpint or a length-prefixed point, so it is appended raw; str would give it a
    // second length.
    void send_reply(Peer& peer, int type, const std::string& value, const std::string& sig) {
        Body b;
        b.str(blob_of(shown_key())).raw(value).str(sig);
        if (fault == Fault::TRAILING_BYTE) b.u8(0);
        peer.send(type, b);
    }

    // Points into client_kexinit, so the pointer is good only while that string is left unchanged.
    const uint8_t* ck() const {
        return reinterpret_cast<const uint8_t*>(client_kexinit.data());
    }
    const uint8_t* sk() const {
        return reinterpret_cast<const uint8_t*>(server_kexinit.data());
    }

    // One exchange with a fixed group: read the client's value e, make a key pair, derive the
    // secret k, hash, sign, reply. Any other message ends it with no reply, and run then finds no
    // NEWKEYS.
    void dh_fixed(Peer& peer) {
        std::string body;
        if (peer.read(&body) != SSH2_MSG_KEXDH_INIT) return;
        BIGNUM* e = BN_new();
        Body b(body);
        buffer_get_bignum2(&b.b, e);
        DhGroup* dh = kex_alg == KEX_DH1 ? dh_new_group1() : dh_new_group14();
        dh_gen_key(dh, 160);
        BIGNUM* k = dh_shared_secret(dh, e, "scripted");
        std::string blob = blob_of(shown_key());
        uint8_t* h;
        uint32_t hlen;
        // The argument order follows the hash input: versions, KEXINIT bodies, host key blob,
        // client value, server value, secret. The client computes the same from its side, and its
        // signature check passes only if all of them agree.
        kex_dh_hash(CLIENT_VERSION, SERVER_VERSION, ck(), static_cast<uint32_t>(client_kexinit.size()), sk(),
                    static_cast<uint32_t>(server_kexinit.size()),
                    reinterpret_cast<const uint8_t*>(blob.data()), static_cast<uint32_t>(blob.size()), e,
                    dh->pub_key, k, &h, &hlen);
        std::string sig = sign(h, hlen);
        // The hash above was made with the real public value; only the value sent is replaced. A
        // peer value of 1 would force the secret to 1 whatever the client's exponent, since 1 to
        // any power is 1.
        BIGNUM* one = BN_new();
        BN_one(one);
        send_reply(peer, SSH2_MSG_KEXDH_REPLY,
                   Body().mpint(fault == Fault::BAD_DH_VALUE ? one : dh->pub_key).bytes(), sig);
        BN_free(one);
        // k is the shared secret, so it is wiped as well as freed.
        BN_clear_free(k);
        BN_free(e);
        dh_free(dh);
    }

    // One group exchange: request, group offer, client value, reply. Both request forms are
    // accepted and the raw request is kept for the tests to compare.
    void dh_gex(Peer& peer) {
        request_type = peer.read(&request);
        if (request_type != SSH2_MSG_KEX_DH_GEX_REQUEST && request_type != SSH2_MSG_KEX_DH_GEX_REQUEST_OLD)
            return;
        // The old request carries nbits alone, so min and max remain -1 and kexgex_hash is told
        // that there are no bounds to include.
        int min = -1, nbits, max = -1;
        Body req(request);
        if (request_type == SSH2_MSG_KEX_DH_GEX_REQUEST) {
            min = static_cast<int>(req.get_u32());
            nbits = static_cast<int>(req.get_u32());
            max = static_cast<int>(req.get_u32());
        } else {
            nbits = static_cast<int>(req.get_u32());
        }
        if (fault == Fault::GROUP_TOO_SMALL || fault == Fault::GROUP_TOO_LARGE) {
            BIGNUM* p = BN_new();
            // Bits are numbered from 0, so a top bit of 1022 makes a 1023-bit number, one below
            // the client's minimum of 1024, and a top bit of 8192 makes an 8193-bit one, one above
            // its maximum. Bit 0 makes the number odd. It need not be prime, because the test
            // expects a refusal on size.
            BN_set_bit(p, fault == Fault::GROUP_TOO_SMALL ? 1022 : 8192);
            BN_set_bit(p, 0);
            BIGNUM* g = BN_new();
            BN_set_word(g, 2);
            peer.send(SSH2_MSG_KEX_DH_GEX_GROUP, Body().mpint(p).mpint(g));
            BN_free(p);
            BN_free(g);
            return;
        }
        // Group 14 is offered whatever size was asked for; its 2048 bits lie within the 1024 to
        // 8192 that the client requests.
        DhGroup* dh = dh_new_group14();
        Body group;
        group.mpint(dh->p).mpint(dh->g);
        if (fault == Fault::TRAILING_BYTE) group.u8(1);
        peer.send(SSH2_MSG_KEX_DH_GEX_GROUP, group);
        std::string body;
        // A client that refused the group sends no INIT, so this is also where the trailing-byte
        // case ends; the group still has to be freed.
        if (peer.read(&body) != SSH2_MSG_KEX_DH_GEX_INIT) return dh_free(dh);
        BIGNUM* e = BN_new();
        Body b(body);
        buffer_get_bignum2(&b.b, e);
        dh_gen_key(dh, 160);
        BIGNUM* k = dh_shared_secret(dh, e, "scripted");
        std::string blob = blob_of(shown_key());
        // The two group-exchange methods differ in this digest alone; client and server must
        // choose it by the negotiated name.
        const EVP_MD* md = kex_alg == KEX_DHGEX_SHA1 ? EVP_sha1() : EVP_sha256();
        uint8_t* h;
        uint32_t hlen;
        kexgex_hash(md, CLIENT_VERSION, SERVER_VERSION, ck(), static_cast<uint32_t>(client_kexinit.size()),
                    sk(), static_cast<uint32_t>(server_kexinit.size()),
                    reinterpret_cast<const uint8_t*>(blob.data()), static_cast<uint32_t>(blob.size()), min,
                    nbits, max, dh->p, dh->g, e, dh->pub_key, k, &h, &hlen);
        send_reply(peer, SSH2_MSG_KEX_DH_GEX_REPLY, Body().mpint(dh->pub_key).bytes(), sign(h, hlen));
        BN_clear_free(k);
        BN_free(e);
        dh_free(dh);
    }

    // One elliptic-curve exchange. The method name determines both the curve and the digest, and
    // the genuine point is hashed and signed before a fault changes the bytes to be sent.
    void ecdh(Peer& peer) {
        std::string body;
        if (peer.read(&body) != SSH2_MSG_KEX_ECDH_INIT) return;
        int nid = kex_ecdh_name_to_nid(kex_alg.c_str());
        EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
        EC_POINT* client_pub = EC_POINT_new(group);
        Body b(body);
        buffer_get_ecpoint(&b.b, group, client_pub);
        EVP_PKEY* own = kex_ecdh_generate(nid, "scripted");
        EC_POINT* own_pub = key_ec_get_public_point(own, group);
        BIGNUM* k = kex_ecdh_shared_secret(own, nid, group, client_pub, "scripted");
        std::string blob = blob_of(shown_key());
        uint8_t* h;
        uint32_t hlen;
        kex_ecdh_hash(kex_ecdh_name_to_evpmd(kex_alg.c_str()), group, CLIENT_VERSION, SERVER_VERSION, ck(),
                      static_cast<uint32_t>(client_kexinit.size()), sk(),
                      static_cast<uint32_t>(server_kexinit.size()),
                      reinterpret_cast<const uint8_t*>(blob.data()), static_cast<uint32_t>(blob.size()),
                      client_pub, own_pub, k, &h, &hlen);
        std::string sig = sign(h, hlen);
        Body point;
        buffer_put_ecpoint(&point.b, group, own_pub);
        // Already includes the length prefix, which is why the replacement below is wrapped with
        // str and why the reply appends it raw.
        std::string q = point.bytes();
        // The standard encoding of the point at infinity is a single zero byte.
        if (fault == Fault::EC_INFINITY) q = Body().str(std::string(1, '\0')).bytes();
        // Flips the lowest bit of the last encoded byte. The length prefix and the leading format
        // byte stay valid, so the client has to notice that the coordinates do not fit the curve.
        if (fault == Fault::EC_OFF_CURVE) q.back() ^= 1;
        send_reply(peer, SSH2_MSG_KEX_ECDH_REPLY, q, sig);
        BN_clear_free(k);
        EC_POINT_free(own_pub);
        EVP_PKEY_free(own);
        EC_POINT_free(client_pub);
        EC_GROUP_free(group);
    }

    // Plays the server from KEXINIT to NEWKEYS. Both KEXINIT bodies are stored before a method
    // runs because the hash covers them. An early return leaves the later records at their initial
    // values.
    void run(Peer& peer) {
        if (peer.read(&client_kexinit) != SSH2_MSG_KEXINIT) return;
        client_lists = parse_kexinit(client_kexinit);
        server_kexinit = make_kexinit();
        peer.send(SSH2_MSG_KEXINIT, server_kexinit);
        // Any name that is not one of the four finite-field methods is treated as an
        // elliptic-curve method.
        if (kex_alg == KEX_DH1 || kex_alg == KEX_DH14)
            dh_fixed(peer);
        else if (kex_alg == KEX_DHGEX_SHA1 || kex_alg == KEX_DHGEX_SHA256)
            dh_gex(peer);
        else
            ecdh(peer);
        std::string body;
        // After a refused reply the client ends the connection, so something other than NEWKEYS
        // comes back and newkeys stays false.
        if (peer.read(&body) != SSH2_MSG_NEWKEYS) return;
        newkeys = true;
        peer.send(SSH2_MSG_NEWKEYS, std::string());
    }
};

// Gives each test fresh global options and an empty temporary directory, so the user's own
// known-hosts files play no part in the exchanges that reach the host-key check.
class KexClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_options(&options);
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/velk-kexc-XXXXXX";
        dir_ = mkdtemp(tmpl);
        known_ = dir_ + "/known_hosts";
        // Both file lists are set before fill_default_options, so the temporary paths are already
        // there when defaults are filled in.
        options.userknownhostsfile[options.num_userknownhostsfile++] = xstrdup(known_.c_str());
        options.globalknownhostsfile[options.num_globalknownhostsfile++] =
            xstrdup((dir_ + "/global").c_str());
        fill_default_options(&options);
        // An unknown host key now ends the connection, so a test that expects success must add the
        // key with know first.
        options.stricthostkeychecking = 1;
        datafellows = 0;
    }
    void TearDown() override {
        unlink(known_.c_str());
        unlink((dir_ + "/global").c_str());
        // rmdir removes only an empty directory, so both files go first. Unlinking one that was
        // never created just fails, without harm.
        rmdir(dir_.c_str());
        reset_options(&options);
        datafellows = 0;
    }

    // Appends, so repeated calls build up one file; a test that needs new content per case has to
    // unlink it first. Empty text still creates the file.
    void know(const std::string& text, const std::string& file = "known_hosts") {
        FILE* f = fopen((dir_ + "/" + file).c_str(), "a");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }

    // velk_kex2 for host h at 127.0.0.1 port 22 in a child against the script.
    ClientOutcome run(ScriptedKexServer* server, uint32_t flags = 0) {
        return run_against_peer(
            [flags] {
                // Set inside the child, so the compatibility flags do not carry over to the next
                // run.
                datafellows = flags;
                client_version_string = xstrdup(CLIENT_VERSION);
                server_version_string = xstrdup(SERVER_VERSION);
                struct sockaddr_in sin;
                memset(&sin, 0, sizeof(sin));
                sin.sin_family = AF_INET;
                sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                char host[] = "h";
                velk_kex2(host, reinterpret_cast<struct sockaddr*>(&sin), 22);
                // The log is the way back to the test: the session id and the possibly changed
                // roaming option exist in the child's memory.
                logit("session id %s", hex(session_id2, session_id2_len).c_str());
                logit("useroaming %d", options.useroaming);
            },
            [server](Peer& peer) { server->run(peer); });
    }

    std::string dir_, known_;
};

// Runs each of the seven methods once, with the three host-key types spread over them. A zero exit
// status means that the client computed the same hash, since the server's signature is over its
// own.
TEST_F(KexClientTest, EveryMethodAndHostKeyType) {
    struct Case {
        const char* kex;
        const char* hostkey_alg;
        const KeyRecord* key;
    } cases[] = {
        {KEX_DH1, "ssh-rsa", host_keys().rsa},
        {KEX_DH14, "ssh-dss", host_keys().dsa},
        {KEX_DHGEX_SHA1, "ecdsa-sha2-nistp256", host_keys().ecdsa},
        {KEX_DHGEX_SHA256, "ssh-rsa", host_keys().rsa},
        {KEX_ECDH_SHA2_NISTP256, "ecdsa-sha2-nistp256", host_keys().ecdsa},
        {KEX_ECDH_SHA2_NISTP384, "ssh-rsa", host_keys().rsa},
        {KEX_ECDH_SHA2_NISTP521, "ssh-dss", host_keys().dsa},
    };
    // The line names both the host and its address, so a lookup by either finds the key.
    know("h,127.0.0.1 " + key_line(host_keys().rsa) + "\n");
    know("h,127.0.0.1 " + key_line(host_keys().dsa) + "\n");
    know("h,127.0.0.1 " + key_line(host_keys().ecdsa) + "\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kex);
        ScriptedKexServer server(c.kex, c.hostkey_alg, c.key);
        ClientOutcome out = run(&server);
        EXPECT_EQ(out.status, 0) << out.log;
        EXPECT_TRUE(server.newkeys);
        ASSERT_FALSE(server.hash.empty());
        // The first exchange hash is the session id.
        EXPECT_NE(out.log.find("session id " +
                               hex(reinterpret_cast<const uint8_t*>(server.hash.data()),
                                   static_cast<uint32_t>(server.hash.size())) +
                               "\n"),
                  std::string::npos)
            << out.log;
        if (server.request_type == SSH2_MSG_KEX_DH_GEX_REQUEST) {
            // Minimum, preferred and maximum group size, each as a 32-bit number.
            EXPECT_EQ(server.request, Body().u32(1024).u32(2048).u32(8192).bytes());
        }
    }
}

TEST_F(KexClientTest, OldGroupExchangeRequest) {
    know("h,127.0.0.1 " + key_line(host_keys().rsa) + "\n");
    for (const char* kex : {KEX_DHGEX_SHA1, KEX_DHGEX_SHA256}) {
        SCOPED_TRACE(kex);
        ScriptedKexServer server(kex, "ssh-rsa", host_keys().rsa);
        // The flag marks the peer as one that knows only the older request, which has a single
        // size and no bounds.
        ClientOutcome out = run(&server, VELK_BUG_OLD_GEX_REQUEST);
        EXPECT_EQ(server.request_type, SSH2_MSG_KEX_DH_GEX_REQUEST_OLD);
        EXPECT_EQ(server.request, Body().u32(2048).bytes());
        // The server hashed nbits alone; the signature only verifies if the client did too.
        EXPECT_EQ(out.status, 0) << out.log;
        EXPECT_NE(out.log.find("VELK2_MSG_KEX_DH_GEX_REQUEST_OLD(2048) sent"), std::string::npos);
    }
}

// Each case spoils one message and expects exit status 255, no NEWKEYS, and a log line naming that
// particular cause, so that a failure for some other reason does not pass.
TEST_F(KexClientTest, FaultsEndTheConnection) {
    struct Case {
        const char* name;
        const char* kex;
        const char* hostkey_alg;
        Fault fault;
        const char* line;
    } cases[] = {
        {"1023-bit group", KEX_DHGEX_SHA256, "ssh-rsa", Fault::GROUP_TOO_SMALL,
         "DH_GEX group out of range: 1024 !< 1023 !< 8192"},
        {"8193-bit group", KEX_DHGEX_SHA1, "ssh-rsa", Fault::GROUP_TOO_LARGE,
         "DH_GEX group out of range: 1024 !< 8193 !< 8192"},
        {"host key of another type", KEX_DH14, "ssh-rsa", Fault::WRONG_KEY_TYPE,
         "type mismatch for decoded server_host_key_blob"},
        {"host key of another type, elliptic curve", KEX_ECDH_SHA2_NISTP256, "ssh-rsa", Fault::WRONG_KEY_TYPE,
         "type mismatch for decoded server_host_key_blob"},
        {"public value 1", KEX_DH1, "ssh-rsa", Fault::BAD_DH_VALUE,
         "Disconnecting: bad server public DH value"},
        {"point at infinity", KEX_ECDH_SHA2_NISTP256, "ssh-rsa", Fault::EC_INFINITY,
         "kexecdh_client: invalid server public key"},
        {"point off the curve", KEX_ECDH_SHA2_NISTP384, "ssh-rsa", Fault::EC_OFF_CURVE,
         "kexecdh_client: invalid server public key"},
        {"trailing byte, fixed group", KEX_DH14, "ssh-rsa", Fault::TRAILING_BYTE,
         "Packet integrity error (1 bytes remaining) at kexdhc:"},
        {"trailing byte, group offer", KEX_DHGEX_SHA1, "ssh-rsa", Fault::TRAILING_BYTE,
         "Packet integrity error (1 bytes remaining) at kexgexc:"},
        {"trailing byte, elliptic curve", KEX_ECDH_SHA2_NISTP521, "ssh-rsa", Fault::TRAILING_BYTE,
         "Packet integrity error (1 bytes remaining) at kexecdhc:"},
        {"signature over other data, fixed group", KEX_DH1, "ssh-rsa", Fault::BAD_SIGNATURE,
         "key_verify failed for server_host_key"},
        {"signature over other data, group exchange", KEX_DHGEX_SHA256, "ssh-rsa", Fault::BAD_SIGNATURE,
         "key_verify failed for server_host_key"},
        {"signature over other data, elliptic curve", KEX_ECDH_SHA2_NISTP256, "ssh-rsa", Fault::BAD_SIGNATURE,
         "key_verify failed for server_host_key"},
    };
    know("h,127.0.0.1 " + key_line(host_keys().rsa) + "\n");
    // The ECDSA key is known too, so the wrong-type cases cannot fail merely because the key shown
    // is unknown.
    know("h,127.0.0.1 " + key_line(host_keys().ecdsa) + "\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The signing key is RSA in every case, matching the negotiated "ssh-rsa"; the wrong-type
        // fault changes just the key that is shown.
        ScriptedKexServer server(c.kex, c.hostkey_alg, host_keys().rsa, c.fault);
        ClientOutcome out = run(&server);
        EXPECT_EQ(out.status, 255);
        EXPECT_FALSE(server.newkeys);
        EXPECT_NE(out.log.find(c.line), std::string::npos) << out.log;
        // A wrong key type is refused before its signature is looked at.
        if (c.fault == Fault::WRONG_KEY_TYPE) {
            EXPECT_EQ(out.log.find("Server host key:"), std::string::npos);
        }
    }
}

TEST_F(KexClientTest, HostKeyChecks) {
    // Same type as the server's key but a different key, which makes it a changed key rather than
    // an unknown one.
    KeyRecord* other = key_generate(KEY_ECDSA, 256);
    struct Case {
        const char* name;
        std::string known;
        int status;
        const char* line;
    } cases[] = {
        {"known", "h,127.0.0.1 " + key_line(host_keys().ecdsa) + "\n", 0, "Host 'h' is known and matches"},
        {"unknown with strict checking", "", 255, "Host key verification failed."},
        {"changed", "h,127.0.0.1 " + key_line(other) + "\n", 255, "Host key verification failed."},
    };
    // The table already holds the key as text, so the record is no longer needed.
    key_free(other);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(known_.c_str());
        know(c.known);
        ScriptedKexServer server(KEX_ECDH_SHA2_NISTP256, "ecdsa-sha2-nistp256", host_keys().ecdsa);
        ClientOutcome out = run(&server);
        EXPECT_EQ(out.status, c.status) << out.log;
        EXPECT_NE(out.log.find(c.line), std::string::npos) << out.log;
        // The client must not send NEWKEYS to a host whose key it has refused.
        EXPECT_EQ(server.newkeys, c.status == 0);
    }
}

// Roaming stays on only if the client asks for it and the server lists KEX_RESUME among its
// methods. If the server does not, the client turns it off with a log line and the exchange still
// succeeds; if it was never asked for, nothing is logged.
TEST_F(KexClientTest, Roaming) {
    know("h,127.0.0.1 " + key_line(host_keys().rsa) + "\n");
    struct Case {
        int useroaming;
        std::string offer;
        const char* result;
        bool refused_line;
    } cases[] = {
        {1, "", "useroaming 0", true},
        {1, "," KEX_RESUME, "useroaming 1", false},
        {0, "", "useroaming 0", false},
    };
    for (const auto& c : cases) {
        // Set before the run, so the child starts with it.
        options.useroaming = c.useroaming;
        ScriptedKexServer server(KEX_DH14, "ssh-rsa", host_keys().rsa);
        server.extra_kex = c.offer;
        ClientOutcome out = run(&server);
        EXPECT_EQ(out.status, 0) << out.log;
        EXPECT_NE(out.log.find(c.result), std::string::npos) << out.log;
        EXPECT_EQ(out.log.find("Roaming not allowed by server") != std::string::npos, c.refused_line);
    }
}

// Re-exchanges check the host key again, long after the caller's host
// string is gone.
TEST_F(KexClientTest, CallbackOutlivesTheCallersHostName) {
    know("h,127.0.0.1 " + key_line(host_keys().rsa) + "\n");
    ScriptedKexServer server(KEX_DH14, "ssh-rsa", host_keys().rsa);
    ClientOutcome out = run_against_peer(
        [] {
            client_version_string = xstrdup(CLIENT_VERSION);
            server_version_string = xstrdup(SERVER_VERSION);
            // Static storage starts zeroed, so no memset is needed here.
            static struct sockaddr_in sin;
            sin.sin_family = AF_INET;
            sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            char* host = xstrdup("h");
            velk_kex2(host, reinterpret_cast<struct sockaddr*>(&sin), 22);
            // Changes "h" to "x" before freeing. A callback that had kept the caller's pointer
            // would then look up the wrong name even if the freed memory had not been reused.
            memset(host, 'x', 1);
            xfree(host);
            KeyRecord* again = key_from_private(host_keys().rsa);
            // Calls the installed callback directly, as a later re-exchange would; 0 means that
            // the key was accepted.
            if (xxx_kex->verify_host_key(again) == 0) logit("checked again");
            key_free(again);
        },
        [&server](Peer& peer) { server.run(peer); });
    EXPECT_EQ(out.status, 0) << out.log;
    EXPECT_NE(out.log.find("checked again"), std::string::npos) << out.log;
    // Once for the exchange itself and once for the direct call, both under the original name.
    EXPECT_EQ(count_of(out.log, "Host 'h' is known and matches the RSA host key."), 2u);
}

// ---- The proposal ----

const std::string DEFAULT_CIPHERS = KEX_DEFAULT_ENCRYPT;

// Compares the lists in the client's KEXINIT with what the options and peer flags should produce.
// For a peer without AES, "aes128-ctr,3des-cbc,aes256-cbc,arcfour" must shrink to
// "3des-cbc,arcfour", with the order kept and no stray commas.
TEST_F(KexClientTest, Proposal) {
    struct Case {
        const char* name;
        std::function<void(ClientConfig*)> set;
        uint32_t flags;
        // Just the slots that a case cares about; the others are not checked.
        std::vector<std::pair<int, std::string>> slots;
        const char* line;
    } cases[] = {
        {"defaults",
         [](ClientConfig*) {},
         0,
         {{PROPOSAL_KEX_ALGS, KEX_DEFAULT_KEX},
          {PROPOSAL_ENC_ALGS_CTOS, DEFAULT_CIPHERS},
          {PROPOSAL_ENC_ALGS_STOC, DEFAULT_CIPHERS},
          {PROPOSAL_MAC_ALGS_CTOS, KEX_DEFAULT_MAC},
          {PROPOSAL_MAC_ALGS_STOC, KEX_DEFAULT_MAC},
          {PROPOSAL_COMP_ALGS_CTOS, "none,zlib" VELK_AT ",zlib"},
          {PROPOSAL_COMP_ALGS_STOC, "none,zlib" VELK_AT ",zlib"},
          {PROPOSAL_LANG_CTOS, ""},
          {PROPOSAL_LANG_STOC, ""}},
         nullptr},
        {"compression",
         [](ClientConfig* o) { o->compression = 1; },
         0,
         {{PROPOSAL_COMP_ALGS_CTOS, "zlib" VELK_AT ",zlib,none"},
          {PROPOSAL_COMP_ALGS_STOC, "zlib" VELK_AT ",zlib,none"}},
         nullptr},
        {"settings replace lists",
         [](ClientConfig* o) {
             o->ciphers = xstrdup("aes256-ctr,3des-cbc");
             o->macs = xstrdup("hmac-sha1");
             o->kexalgorithms = xstrdup(KEX_DH14);
             o->hostkeyalgorithms = xstrdup("ssh-dss,ssh-rsa");
         },
         0,
         {{PROPOSAL_KEX_ALGS, KEX_DH14},
          {PROPOSAL_SERVER_HOST_KEY_ALGS, "ssh-dss,ssh-rsa"},
          {PROPOSAL_ENC_ALGS_CTOS, "aes256-ctr,3des-cbc"},
          {PROPOSAL_ENC_ALGS_STOC, "aes256-ctr,3des-cbc"},
          {PROPOSAL_MAC_ALGS_CTOS, "hmac-sha1"},
          {PROPOSAL_MAC_ALGS_STOC, "hmac-sha1"}},
         nullptr},
        {"no protocol-2 cipher given",
         [](ClientConfig* o) { o->ciphers = const_cast<char*>(CIPHERS_SSH2_INVALID); },
         0,
         {{PROPOSAL_ENC_ALGS_CTOS, DEFAULT_CIPHERS}, {PROPOSAL_ENC_ALGS_STOC, DEFAULT_CIPHERS}},
         "No valid ciphers for protocol version 2 given, using defaults."},
        {"peer without AES",
         [](ClientConfig* o) { o->ciphers = xstrdup("aes128-ctr,3des-cbc,aes256-cbc,arcfour"); },
         VELK_BUG_NO_AES,
         {{PROPOSAL_ENC_ALGS_CTOS, "3des-cbc,arcfour"}, {PROPOSAL_ENC_ALGS_STOC, "3des-cbc,arcfour"}},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Changes the parent's options before the child starts; they are reset at the end of the
        // loop.
        c.set(&options);
        ScriptedKexServer server(KEX_DH14, "ssh-rsa", host_keys().rsa);
        // The script stops after the client's KEXINIT.
        ClientOutcome out = run_against_peer(
            [&c] {
                datafellows = c.flags;
                client_version_string = xstrdup(CLIENT_VERSION);
                server_version_string = xstrdup(SERVER_VERSION);
                char host[] = "h";
                struct sockaddr_in sin;
                memset(&sin, 0, sizeof(sin));
                sin.sin_family = AF_INET;
                velk_kex2(host, reinterpret_cast<struct sockaddr*>(&sin), 22);
            },
            [&server](Peer& peer) {
                if (peer.read(&server.client_kexinit) == SSH2_MSG_KEXINIT)
                    server.client_lists = parse_kexinit(server.client_kexinit);
            });
        // The exit status is not checked, since the server leaves in the middle of the exchange.
        // The size must be checked before indexing: without a KEXINIT the vector is empty.
        ASSERT_EQ(server.client_lists.size(), static_cast<size_t>(PROPOSAL_MAX)) << out.log;
        for (const auto& [slot, list] : c.slots)
            EXPECT_EQ(server.client_lists[slot], list) << "slot " << slot;
        if (c.line != nullptr) {
            EXPECT_NE(out.log.find(c.line), std::string::npos) << out.log;
        }
        // Keeps one case's settings out of the next. Strict checking is not set again, which does
        // not matter here because no run gets as far as a host key.
        reset_options(&options);
        options.userknownhostsfile[options.num_userknownhostsfile++] = xstrdup(known_.c_str());
        fill_default_options(&options);
    }
}

// ---- Host-key algorithm order ----

TEST_F(KexClientTest, HostKeyAlgorithmOrder) {
    const std::string ecdsa_certs =
        "ecdsa-sha2-nistp256-cert-v01" VELK_AT ",ecdsa-sha2-nistp384-cert-v01" VELK_AT
        ",ecdsa-sha2-nistp521-cert-v01" VELK_AT;
    const std::string ecdsa = "ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521";
    const std::string rsa_v01 = "ssh-rsa-cert-v01" VELK_AT, dss_v01 = "ssh-dss-cert-v01" VELK_AT;
    const std::string rsa_v00 = "ssh-rsa-cert-v00" VELK_AT, dss_v00 = "ssh-dss-cert-v00" VELK_AT;
    const std::string rsa = key_line(host_keys().rsa), dsa = key_line(host_keys().dsa);
    const std::string ec = key_line(host_keys().ecdsa);
    struct Case {
        const char* name;
        std::string user_file, global_file;
        // Changes the name that is looked up: at port 2222 the DSA key filed under "[h]:2222"
        // counts and the RSA key under plain "h" does not.
        unsigned short port;
        std::string expected;
    } cases[] = {
        {"nothing known", "", "", 22, KEX_DEFAULT_PK_ALG},
        {"RSA known", "h " + rsa + "\n", "", 22,
         rsa_v01 + "," + rsa_v00 + ",ssh-rsa," + ecdsa_certs + "," + dss_v01 + "," + dss_v00 + "," + ecdsa +
             ",ssh-dss"},
        {"everything known: one list, no trailing comma", "h " + rsa + "\nh " + ec + "\n", "h " + dsa + "\n",
         22, KEX_DEFAULT_PK_ALG},
        {"ECDSA in the system file", "", "h " + ec + "\n", 22,
         ecdsa_certs + "," + ecdsa + "," + rsa_v01 + "," + dss_v01 + "," + rsa_v00 + "," + dss_v00 +
             ",ssh-rsa,ssh-dss"},
        {"another host's key", "other " + rsa + "\n", "", 22, KEX_DEFAULT_PK_ALG},
        {"revoked and authority lines do not count", "@revoked h " + rsa + "\n@cert-authority h " + ec + "\n",
         "", 22, KEX_DEFAULT_PK_ALG},
        {"a non-default port files the host as [h]:port", "[h]:2222 " + dsa + "\nh " + rsa + "\n", "", 2222,
         dss_v01 + "," + dss_v00 + ",ssh-dss," + ecdsa_certs + "," + rsa_v01 + "," + rsa_v00 + "," + ecdsa +
             ",ssh-rsa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(known_.c_str());
        // know appends, so both files are removed to keep the previous case's keys from counting.
        unlink((dir_ + "/global").c_str());
        know(c.user_file);
        know(c.global_file, "global");
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        char* order = order_hostkeyalgs("h", reinterpret_cast<struct sockaddr*>(&sin), c.port);
        EXPECT_EQ(std::string(order), c.expected);
        // The returned list belongs to the caller.
        xfree(order);
    }
}

}  // namespace
}  // namespace velk

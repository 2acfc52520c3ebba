/*
 * Agrees on protocol-2 keys with the server and proves the server's identity before those keys are
 * used. velk_kex2 turns the options into a proposal, hooks the client halves into a KexState and
 * blocks in the dispatcher until the exchange is done. A half sends its public value, reads the
 * server's host key, public value and signature in wire order, computes the shared secret and
 * exchange hash, and ends in verify_and_finish. The host-key callback is handed just a key, so
 * xxx_host and xxx_hostaddr carry the name and address to it and must be set before the dispatcher
 * runs.
 */
#include "client/kex_client.h"

#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "client/readconf.h"
#include "client/sshconnect.h"
#include "crypto/hostfile.h"
#include "protocol/compat.h"
#include "protocol/dh.h"
#include "protocol/dispatch.h"
#include "protocol/ecdh.h"
#include "protocol/kexhash.h"
#include "protocol/packet.h"
#include "protocol/ssh2.h"
#include "support/bufaux.h"
#include "support/buffer.h"
#include "support/config.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

char* xxx_host = nullptr;
struct sockaddr* xxx_hostaddr = nullptr;

namespace {

// Wipes the number before releasing it, because a BnPtr here may hold the shared secret.
struct BnFree {
    void operator()(BIGNUM* b) const {
        BN_clear_free(b);
    }
};
struct EcGroupFree {
    void operator()(EC_GROUP* g) const {
        EC_GROUP_free(g);
    }
};
// The clearing variant overwrites the coordinates before the memory goes back to the heap.
struct EcPointFree {
    void operator()(EC_POINT* p) const {
        EC_POINT_clear_free(p);
    }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const {
        EVP_PKEY_free(k);
    }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, EcGroupFree>;
using EcPointPtr = std::unique_ptr<EC_POINT, EcPointFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A string of the packet being read, released with xfree.
struct PacketString {
    uint8_t* data = nullptr;
    uint32_t len = 0;
    PacketString() = default;
    // Copying is ruled out because two owners would both pass the same pointer to xfree.
    PacketString(const PacketString&) = delete;
    PacketString& operator=(const PacketString&) = delete;
    ~PacketString() {
        if (data != nullptr) xfree(data);
    }
    // Takes the next string of the current packet, so the order of read() calls must follow the
    // wire format. Use it once per object, since data is overwritten and the destructor releases
    // just the last pointer.
    void read() {
        data = static_cast<uint8_t*>(packet_get_string(&len));
    }
};

// The server's host key from the reply: decoded, of the negotiated type,
// and accepted by the callback.
KeyRecord* accept_server_host_key(KexState* kex, const PacketString& blob) {
    // The checks run from cheap to costly: the blob must decode, its type must be the one
    // negotiated, and only then is the callback asked whether this key belongs to the host. The
    // caller owns the returned key and hands it to verify_and_finish, which frees it.
    KeyRecord* key = key_from_blob(blob.data, blob.len);
    if (key == nullptr) fatal("cannot decode server_host_key_blob");
    if (key->type != kex->hostkey_type) fatal("type mismatch for decoded server_host_key_blob");
    if (kex->verify_host_key == nullptr) fatal("cannot verify server_host_key");
    // A result of -1 alone means refusal; any other value lets the exchange go on.
    if (kex->verify_host_key(key) == -1) fatal("server_host_key verification failed");
    return key;
}

// The common end of every half: the server's signature over H, the session
// id on the first exchange, the keys, and NEWKEYS both ways.
void verify_and_finish(KexState* kex, KeyRecord* server_host_key, const PacketString& signature,
                       const uint8_t* hash, uint32_t hashlen, BnPtr shared_secret) {
    // Anything but 1 is fatal, so a wrong signature (0) and an error (negative) are treated alike.
    // This check ties the accepted host key to this exchange, and it has to come before key
    // derivation.
    if (key_verify(server_host_key, signature.data, signature.len, hash, hashlen) != 1)
        fatal("key_verify failed for server_host_key");
    key_free(server_host_key);
    // A re-exchange finds session_id already set and leaves it alone, so the id stays the hash of
    // the first exchange for the life of the connection. The bytes are copied, which keeps the id
    // apart from the hash buffer.
    if (kex->session_id == nullptr) {
        kex->session_id_len = hashlen;
        kex->session_id = static_cast<uint8_t*>(xmalloc(hashlen));
        memcpy(kex->session_id, hash, hashlen);
    }
    // Needs session_id in place, because the protocol mixes it into the derived keys along with
    // the shared secret and H.
    kex_derive_keys(kex, hash, hashlen, shared_secret.get());
    // Wipes the secret before kex_finish, so it does not linger in memory while the NEWKEYS
    // messages are exchanged.
    shared_secret.reset();
    kex_finish(kex);
}

BIGNUM* new_server_pub() {
    BIGNUM* pub = BN_new();
    if (pub == nullptr) fatal("dh_server_pub == NULL");
    return pub;
}

// Reads one group number of the group-exchange offer.
BIGNUM* read_group_number() {
    BIGNUM* n = BN_new();
    if (n == nullptr) fatal("BN_new");
    packet_get_bignum2(n);
    return n;
}

// The reply shared by both Diffie-Hellman families, after its type was
// checked: K_S, f, signature; f is checked against the group.
struct DhReply {
    PacketString blob;
    PacketString signature;
    BnPtr server_pub;
    // A plain pointer that DhReply does not release; verify_and_finish does.
    KeyRecord* host_key = nullptr;
};

// Reads the fields in wire order and leaves the accepted key, f and the signature in r. The range
// check on f comes last but still before the caller computes the shared secret, since a degenerate
// f would make that secret predictable.
void read_dh_reply(KexState* kex, const DhGroup* dh, DhReply* r, const char* module) {
    r->blob.read();  // K_S
    r->host_key = accept_server_host_key(kex, r->blob);
    r->server_pub.reset(new_server_pub());
    packet_get_bignum2(r->server_pub.get());  // f
    r->signature.read();                      // signature of H
    // Bytes left over after the signature mean a malformed packet.
    packet_check_eom_at(module, __LINE__);
    if (!dh_pub_is_valid(dh, r->server_pub.get())) packet_disconnect("bad server public DH value");
}

// Adds one name to a comma-separated list being built.
void list_append(ByteBuffer* list, const char* name) {
    // The comma goes in front of every name but the first, so "a" and then "b" give "a,b" with no
    // stray separator.
    if (buffer_len(list) > 0) buffer_append(list, ",", 1);
    buffer_append(list, name, static_cast<uint32_t>(strlen(name)));
}

// Ends the list with a NUL, copies it out as a new string for the caller and frees the buffer,
// which must be initialised again before reuse. An empty list gives "", not null.
char* list_take(ByteBuffer* list) {
    buffer_append(list, "\0", 1);
    char* s = xstrdup(static_cast<const char*>(buffer_ptr(list)));
    buffer_free(list);
    return s;
}

// Gathers the entries for one host name from the user's files and then the global ones into a
// single list. The caller releases it with free_hostkeys.
HostKeyList* load_known_host_keys(const char* hostname) {
    HostKeyList* hostkeys = init_hostkeys();
    for (uint32_t i = 0; i < options.num_userknownhostsfile; i++)
        load_hostkeys(hostkeys, hostname, options.userknownhostsfile[i]);
    for (uint32_t i = 0; i < options.num_globalknownhostsfile; i++)
        load_hostkeys(hostkeys, hostname, options.globalknownhostsfile[i]);
    return hostkeys;
}

// Replaces a proposal slot by a list of our own, kept in owned[] for release.
void set_slot(const char* proposal[PROPOSAL_MAX], char* owned[PROPOSAL_MAX], int slot, char* list) {
    // A list placed here earlier is released first, unless it is the very one being stored again.
    if (owned[slot] != nullptr && owned[slot] != list) xfree(owned[slot]);
    owned[slot] = list;
    proposal[slot] = list;
}

// The cipher lists through the peer's compatibility filter.
void filter_ciphers(const char* proposal[PROPOSAL_MAX], char* owned[PROPOSAL_MAX], int slot) {
    char* filtered = compat_cipher_proposal(const_cast<char*>(proposal[slot]));
    // An unchanged pointer means the filter had nothing to replace, and the slot goes on borrowing
    // its string. Just a different pointer is recorded as owned, so built-in lists and option
    // strings are not freed by velk_kex2.
    if (filtered != proposal[slot]) set_slot(proposal, owned, slot, filtered);
}

// Starts from the built-in proposal and overrides slots from the options. A proposal slot may
// point to borrowed text; owned[] records which lists were made here and must be released after
// kex_setup has copied them.
void client_proposal(const char* proposal[PROPOSAL_MAX], char* owned[PROPOSAL_MAX], char* host,
                     struct sockaddr* hostaddr, unsigned short port) {
    for (int i = 0; i < PROPOSAL_MAX; i++) {
        proposal[i] = myproposal[i];
        owned[i] = nullptr;
    }
    // The marker is recognised by its address, not its text. It is set by -c when the named cipher
    // has no protocol-2 counterpart, and the built-in list is used instead.
    if (options.ciphers == CIPHERS_SSH2_INVALID) {
        logit("No valid ciphers for protocol version 2 given, using defaults.");
        options.ciphers = nullptr;
    }
    if (options.ciphers != nullptr)
        proposal[PROPOSAL_ENC_ALGS_CTOS] = proposal[PROPOSAL_ENC_ALGS_STOC] = options.ciphers;
    // Both directions may point to the same string at this time. They are filtered one by one, so
    // that a replacement gets its own entry in owned[] for each direction and is freed once.
    filter_ciphers(proposal, owned, PROPOSAL_ENC_ALGS_CTOS);
    filter_ciphers(proposal, owned, PROPOSAL_ENC_ALGS_STOC);
    // The client's order decides in negotiation, so the option moves zlib or none to the front
    // while the rest stay as fallbacks.
    if (options.compression)
        proposal[PROPOSAL_COMP_ALGS_CTOS] = proposal[PROPOSAL_COMP_ALGS_STOC] = "zlib" VELK_AT ",zlib,none";
    else
        proposal[PROPOSAL_COMP_ALGS_CTOS] = proposal[PROPOSAL_COMP_ALGS_STOC] = "none,zlib" VELK_AT ",zlib";
    if (options.macs != nullptr)
        proposal[PROPOSAL_MAC_ALGS_CTOS] = proposal[PROPOSAL_MAC_ALGS_STOC] = options.macs;
    // A configured list is taken as it stands; known hosts influence the order only when no list
    // was given.
    if (options.hostkeyalgorithms != nullptr)
        proposal[PROPOSAL_SERVER_HOST_KEY_ALGS] = options.hostkeyalgorithms;
    else
        set_slot(proposal, owned, PROPOSAL_SERVER_HOST_KEY_ALGS, order_hostkeyalgs(host, hostaddr, port));
    if (options.kexalgorithms != nullptr) proposal[PROPOSAL_KEX_ALGS] = options.kexalgorithms;
}

}  // namespace

// Splits the default algorithms into those with a known key and the others, keeps the default
// order inside both groups, and joins them. With defaults "a,b,c" and a known key for b, the
// result is "b,a,c". The server is thus asked first for a key that can be checked against a stored
// one.
char* order_hostkeyalgs(const char* host, struct sockaddr* hostaddr, unsigned short port) {
    char* hostname = nullptr;
    get_hostfile_hostname_ipaddr(host, hostaddr, port, &hostname, nullptr);
    HostKeyList* hostkeys = load_known_host_keys(hostname);

    ByteBuffer known, others;
    buffer_init(&known);
    buffer_init(&others);
    char* defaults = xstrdup(KEX_DEFAULT_PK_ALG);
    char* cp = defaults;
    for (char* alg = strsep(&cp, ","); alg != nullptr && *alg != '\0'; alg = strsep(&cp, ",")) {
        // A name that does not map to a key type is an error in the built-in list, so it ends the
        // process instead of being skipped.
        int ktype = key_type_from_name(alg);
        if (ktype == KEY_UNSPEC) fatal("%s: unknown alg %s", __func__, alg);
        // The lookup goes by the plain key type, so a certificate algorithm counts as known when
        // an entry of its underlying type is found.
        if (lookup_key_in_hostkeys_by_type(hostkeys, key_type_plain(ktype), nullptr))
            list_append(&known, alg);
        else
            list_append(&others, alg);
    }
    xfree(defaults);
    free_hostkeys(hostkeys);
    xfree(hostname);

    char* first = list_take(&known);
    char* second = list_take(&others);
    if (*first != '\0') debug3("%s: prefer hostkeyalgs: %s", __func__, first);
    char* ret;
    // Empty groups are handled apart, because joining them blindly would give ",a,b" or "a,b,".
    if (*first == '\0')
        ret = xstrdup(second);
    else if (*second == '\0')
        ret = xstrdup(first);
    else
        xasprintf(&ret, "%s,%s", first, second);
    xfree(first);
    xfree(second);
    return ret;
}

int verify_host_key_cb(KeyRecord* hostkey) {
    if (verify_host_key(xxx_host, xxx_hostaddr, hostkey) == -1) fatal("Host key verification failed.");
    return 0;
}

void velk_kex2(char* host, struct sockaddr* hostaddr, unsigned short port) {
    // Our own copy: the caller's string is gone before the client loop
    // re-keys, and every re-exchange checks the host key again.
    if (xxx_host != nullptr) xfree(xxx_host);
    xxx_host = xstrdup(host);
    // The address is kept by pointer, unlike the name, so the caller's storage must last through
    // later re-exchanges.
    xxx_hostaddr = hostaddr;

    const char* proposal[PROPOSAL_MAX];
    char* owned[PROPOSAL_MAX];
    client_proposal(proposal, owned, host, hostaddr, port);
    if (options.rekeylimit != 0) packet_set_rekey_limit(static_cast<uint32_t>(options.rekeylimit));

    KexState* kex = kex_setup(proposal);  // copies the lists into our KEXINIT
    for (char* list : owned)
        if (list != nullptr) xfree(list);
    // The methods, version strings and callback must be filled in before dispatch_run, which is
    // where the client halves run and read them.
    kex_set_client_methods(kex);
    kex->client_version_string = client_version_string;
    kex->server_version_string = server_version_string;
    kex->verify_host_key = verify_host_key_cb;
    xxx_kex = kex;

    // Blocks, handling packets until kex->done becomes nonzero.
    dispatch_run(DISPATCH_BLOCK, &kex->done, kex);

    if (options.useroaming && !kex->roaming) {
        debug("Roaming not allowed by server");
        options.useroaming = 0;
    }
    // Shares the pointer held by kex rather than copying, so the id must stay allocated as long as
    // session_id2 is in use.
    session_id2 = kex->session_id;
    session_id2_len = kex->session_id_len;
}

// Both fixed groups share one function, which picks the group by kex_type. The two group-exchange
// variants also share one and differ by kex->digest.
void kex_set_client_methods(KexState* kex) {
    kex->kex[KEX_DH_GRP1_SHA1] = kexdh_client;
    kex->kex[KEX_DH_GRP14_SHA1] = kexdh_client;
    kex->kex[KEX_DH_GEX_SHA1] = kexgex_client;
    kex->kex[KEX_DH_GEX_SHA256] = kexgex_client;
    kex->kex[KEX_ECDH_SHA2] = kexecdh_client;
}

void kexdh_client(KexState* kex) {
    DhGroup* dh = nullptr;
    switch (kex->kex_type) {
        case KEX_DH_GRP1_SHA1:
            dh = dh_new_group1();
            break;
        case KEX_DH_GRP14_SHA1:
            dh = dh_new_group14();
            break;
        default:
            fatal("%s: Unexpected KEX type %d", __func__, kex->kex_type);
    }
    // key_material_len counts bytes and the key generator wants bits, so 32 becomes 256.
    dh_gen_key(dh, static_cast<int>(kex->key_material_len * 8));
    packet_start(SSH2_MSG_KEXDH_INIT);
    packet_put_bignum2(dh->pub_key);  // e
    packet_send();
    debug("sending VELK2_MSG_KEXDH_INIT");

    debug("expecting VELK2_MSG_KEXDH_REPLY");
    packet_read_expect(SSH2_MSG_KEXDH_REPLY);
    DhReply reply;
    read_dh_reply(kex, dh, &reply, "kexdhc");
    BnPtr shared_secret(dh_shared_secret(dh, reply.server_pub.get(), __func__));

    uint8_t* hash;
    uint32_t hashlen;
    // Both sides must hash the same bytes in the same order: client before server for the version
    // strings and KEXINIT payloads, then the host key blob as received, e, f and the shared
    // secret.
    kex_dh_hash(kex->client_version_string, kex->server_version_string,
                static_cast<const uint8_t*>(buffer_ptr(&kex->my)), buffer_len(&kex->my),
                static_cast<const uint8_t*>(buffer_ptr(&kex->peer)), buffer_len(&kex->peer), reply.blob.data,
                reply.blob.len, dh->pub_key, reply.server_pub.get(), shared_secret.get(), &hash, &hashlen);
    // Freed only now because the hash reads dh->pub_key.
    dh_free(dh);
    verify_and_finish(kex, reply.host_key, reply.signature, hash, hashlen, std::move(shared_secret));
}

void kexgex_client(KexState* kex) {
    // Turns the needed key strength into a modulus size to ask for. The same nbits, min and max
    // that are sent must go into the hash later, or the signature will not verify.
    int nbits = dh_estimate(static_cast<int>(kex->key_material_len * 8));
    int min = DH_GRP_MIN, max = DH_GRP_MAX;
    bool old_request = (datafellows & VELK_BUG_OLD_GEX_REQUEST) != 0;
    if (old_request) {
        packet_start(SSH2_MSG_KEX_DH_GEX_REQUEST_OLD);
        packet_put_int(static_cast<uint32_t>(nbits));  // n
        debug("VELK2_MSG_KEX_DH_GEX_REQUEST_OLD(%u) sent", nbits);
    } else {
        packet_start(SSH2_MSG_KEX_DH_GEX_REQUEST);
        packet_put_int(static_cast<uint32_t>(min));    // min
        packet_put_int(static_cast<uint32_t>(nbits));  // n
        packet_put_int(static_cast<uint32_t>(max));    // max
        debug("VELK2_MSG_KEX_DH_GEX_REQUEST(%u<%u<%u) sent", min, nbits, max);
    }
    packet_send();

    debug("expecting VELK2_MSG_KEX_DH_GEX_GROUP");
    packet_read_expect(SSH2_MSG_KEX_DH_GEX_GROUP);
    BIGNUM* p = read_group_number();  // p
    BIGNUM* g = read_group_number();  // g
    packet_check_eom_at("kexgexc", __LINE__);
    int bits = BN_num_bits(p);
    // The server picks the group, so its size is held to the limits sent in the request; both ends
    // of the range are allowed.
    if (bits < min || bits > max) fatal("DH_GEX group out of range: %d !< %d !< %d", min, bits, max);
    // The generator comes first in this call, although p arrives first on the wire.
    DhGroup* dh = dh_new_group(g, p);
    dh_gen_key(dh, static_cast<int>(kex->key_material_len * 8));

    debug("VELK2_MSG_KEX_DH_GEX_INIT sent");
    packet_start(SSH2_MSG_KEX_DH_GEX_INIT);
    packet_put_bignum2(dh->pub_key);  // e
    packet_send();

    debug("expecting VELK2_MSG_KEX_DH_GEX_REPLY");
    packet_read_expect(SSH2_MSG_KEX_DH_GEX_REPLY);
    DhReply reply;
    read_dh_reply(kex, dh, &reply, "kexgexc");
    BnPtr shared_secret(dh_shared_secret(dh, reply.server_pub.get(), __func__));

    // The old request is hashed as the size alone.
    if (old_request) min = max = -1;
    uint8_t* hash;
    uint32_t hashlen;
    kexgex_hash(kex->digest, kex->client_version_string, kex->server_version_string,
                static_cast<const uint8_t*>(buffer_ptr(&kex->my)), buffer_len(&kex->my),
                static_cast<const uint8_t*>(buffer_ptr(&kex->peer)), buffer_len(&kex->peer), reply.blob.data,
                reply.blob.len, min, nbits, max, dh->p, dh->g, dh->pub_key, reply.server_pub.get(),
                shared_secret.get(), &hash, &hashlen);
    dh_free(dh);
    verify_and_finish(kex, reply.host_key, reply.signature, hash, hashlen, std::move(shared_secret));
}

void kexecdh_client(KexState* kex) {
    // The curve comes from the negotiated method name, so one function serves the different
    // curves.
    int nid = kex_ecdh_name_to_nid(kex->name);
    if (nid == -1) fatal("%s: unsupported ECDH curve \"%s\"", __func__, kex->name);
    PkeyPtr client_key(kex_ecdh_generate(nid, __func__));
    EcGroupPtr group(EC_GROUP_new_by_curve_name(nid));
    if (!group) fatal("%s: EC_KEY_new_by_curve_name failed", __func__);
    EcPointPtr client_public(key_ec_get_public_point(client_key.get(), group.get()));
    if (!client_public) fatal("%s: EC_KEY_generate_key failed", __func__);

    packet_start(SSH2_MSG_KEX_ECDH_INIT);
    packet_put_ecpoint(group.get(), client_public.get());  // Q_C
    packet_send();
    debug("sending VELK2_MSG_KEX_ECDH_INIT");
    debug("expecting VELK2_MSG_KEX_ECDH_REPLY");
    packet_read_expect(SSH2_MSG_KEX_ECDH_REPLY);

    PacketString blob;
    blob.read();  // K_S
    KeyRecord* server_host_key = accept_server_host_key(kex, blob);
    EcPointPtr server_public(EC_POINT_new(group.get()));
    if (!server_public) fatal("%s: EC_POINT_new failed", __func__);
    // Decoded from a copy, so that a point off the curve or at infinity is
    // refused under this half's own name.
    PacketString point;
    point.read();  // Q_S
    ByteBuffer pb;
    buffer_init(&pb);
    buffer_put_string(&pb, point.data, point.len);
    int decoded = buffer_get_ecpoint_ret(&pb, group.get(), server_public.get());
    buffer_free(&pb);
    // Both the decoding and the point itself must pass before the private key is used with it.
    if (decoded != 0 || key_ec_validate_public(group.get(), server_public.get()) != 0)
        fatal("%s: invalid server public key", __func__);
    PacketString signature;
    signature.read();  // signature of H
    packet_check_eom_at("kexecdhc", __LINE__);

    BnPtr shared_secret(
        kex_ecdh_shared_secret(client_key.get(), nid, group.get(), server_public.get(), __func__));
    uint8_t* hash;
    uint32_t hashlen;
    kex_ecdh_hash(kex->digest, group.get(), kex->client_version_string, kex->server_version_string,
                  static_cast<const uint8_t*>(buffer_ptr(&kex->my)), buffer_len(&kex->my),
                  static_cast<const uint8_t*>(buffer_ptr(&kex->peer)), buffer_len(&kex->peer), blob.data,
                  blob.len, client_public.get(), server_public.get(), shared_secret.get(), &hash, &hashlen);
    // The private key has done its work once the secret and hash exist, so it is released before
    // the signature check and the NEWKEYS exchange.
    client_key.reset();
    server_public.reset();
    verify_and_finish(kex, server_host_key, signature, hash, hashlen, std::move(shared_secret));
}

}  // namespace velk

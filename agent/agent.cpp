/*
 * Serves a key agent's clients over sockets: keeps private keys in one table for each protocol
 * version and answers requests to list, use, add, remove and lock them. prepare_select expires old
 * keys and builds the descriptor sets, and service_agent_sockets then accepts, writes and reads on
 * the entries that are ready. Bytes read go to an entry's input, dispatch_agent_message moves one
 * whole frame into request, and a handler parses that and appends its reply to output, which a
 * later pass sends. The key tables, the lock state and the socket array are shared by all
 * connections. prepare_select must run before each service pass, because the highest descriptor it
 * records tells which entries the sets cover.
 */
#include "agent/agent.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <initializer_list>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "agent/pkcs11_client.h"
#include "crypto/fingerprint.h"
#include "crypto/ossl_ptr.h"
#include "crypto/rsa.h"
#include "protocol/compat.h"
#include "support/bufaux.h"
#include "support/config.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/port.h"
#include "support/random.h"
#include "support/readpass.h"
#include "support/xmalloc.h"
#include "tools/authfd.h"

namespace velk {

// add_agent_socket may move this array when it grows, so a pointer to an entry is stale after that
// call. Closed slots stay in place as AUTH_UNUSED and are reused.
AgentSocket* sockets = nullptr;
unsigned int sockets_alloc = 0;
// Set and cleared together with lock_passwd; while it is set, dispatch_agent_message lets just the
// unlock request through to a handler.
int locked = 0;
// Default key lifetime in seconds, used by parse_constraints when a request names none; 0 means
// such keys do not expire.
long lifetime = 0;

namespace {

// Indexed directly by protocol version, so idtab_lookup hands out entries 1 and 2.
AgentIdentityTable idtable[3];
char* lock_passwd = nullptr;
int max_fd = 0;
// Highest descriptor of the last select pass, for the shrink notice.
int last_select_max = 0;

// Lets the parsing functions return early at any failed read without leaking a half-checked key;
// release() hands the key on when it is to be kept.
struct KeyFree {
    void operator()(KeyRecord* k) const {
        if (k != nullptr) key_free(k);
    }
};
using KeyPtr = std::unique_ptr<KeyRecord, KeyFree>;

// Ends the process on failure, so callers can use the result without a null check.
BIGNUM* bn_new() {
    BIGNUM* bn = BN_new();
    if (bn == nullptr) fatal("%s: BN_new failed", "process_add_identity");
    return bn;
}

// ---- Replies ----

void put_frame(AgentSocket* e, const ByteBuffer* msg) {
    // The length counts the type byte and the payload but not its own four bytes, the same
    // convention dispatch_agent_message uses for requests.
    buffer_put_int(&e->output, buffer_len(msg));
    buffer_append(&e->output, buffer_ptr(msg), buffer_len(msg));
}

void send_status(AgentSocket* e, int success) {
    // The whole body is the one status byte, hence the fixed length 1.
    buffer_put_int(&e->output, 1);
    buffer_put_char(&e->output, success ? AGENT_SUCCESS : AGENT_FAILURE);
}

// A secret string read from the request: wiped before release.
void free_secret(char* s) {
    // Callers pass the result of a failed read straight in, so null has to be accepted.
    if (s == nullptr) return;
    // Must come before xfree; a plain memset here could be dropped by the compiler, since the
    // memory is not read again.
    explicit_bzero(s, strlen(s));
    xfree(s);
}

// ---- Identities ----

void free_identity(AgentIdentity* id) {
    // An identity owns its key, provider and comment. provider is null for keys that came in a
    // request rather than from a token; comment has to be set by the time an identity is freed.
    key_free(id->key);
    if (id->provider != nullptr) xfree(id->provider);
    xfree(id->comment);
    xfree(id);
}

// Unlinks and frees one identity of tab.
void remove_identity(AgentIdentityTable* tab, AgentIdentity* victim) {
    if (tab->nentries < 1) fatal("process_remove_identity: internal error: tab->nentries %d", tab->nentries);
    // Walks the links rather than the nodes, so removing the head needs no special case. A victim
    // that is not in the list leaves the table and its count unchanged.
    for (AgentIdentity** pp = &tab->head; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp != victim) continue;
        *pp = victim->next;
        free_identity(victim);
        tab->nentries--;
        return;
    }
}

// Adds at the tail, so keys are listed in the order they were added. nentries has to follow the
// list exactly, because answer_identities sends it as the count before the entries.
void append_identity(AgentIdentityTable* tab, AgentIdentity* id) {
    AgentIdentity** pp = &tab->head;
    while (*pp != nullptr) pp = &(*pp)->next;
    id->next = nullptr;
    *pp = id;
    tab->nentries++;
}

// Seconds since the epoch plus secs, held in 32 bits: a lifetime that would
// pass the end of that range stops there instead of wrapping.
uint32_t death_after(uint64_t secs) {
    // The sum is made in 64 bits so that it cannot wrap. With a clock of 1,700,000,000 and secs of
    // 4,000,000,000 it is 5,700,000,000, above 4,294,967,295, so the latter is stored.
    uint64_t death = static_cast<uint64_t>(time(nullptr)) + secs;
    return death > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(death);
}

// Asked for each use of a key whose confirm flag is set, both for RSA challenges and for
// signatures; 0 makes the caller refuse the request.
int confirm_key_use(const AgentIdentity* id) {
    char* p = key_fingerprint(id->key, FP_MD5, FP_HEX);
    int allowed = ask_permission("Allow use of key %s?\nKey fingerprint %s.", id->comment, p);
    xfree(p);
    return allowed;
}

// ---- Listing ----

void answer_identities(AgentSocket* e, int version) {
    AgentIdentityTable* tab = idtab_lookup(version);
    // The reply is built apart from the output because its length goes first and is known only
    // once the last entry is written.
    ScopedBuffer scoped;
    ByteBuffer& msg = scoped.b;
    buffer_put_char(&msg, version == 1 ? AGENT_IDENTITIES_ANSWER_V1 : AGENT_IDENTITIES_ANSWER_V2);
    buffer_put_int(&msg, static_cast<uint32_t>(tab->nentries));  // count
    for (AgentIdentity* id = tab->head; id != nullptr; id = id->next) {
        // Protocol 1 clients expect the bare numbers, so the key goes out as bits, e and n; other
        // types go out as one encoded blob. The comment follows in both forms.
        if (id->key->type == KEY_RSA1) {
            BnPtr n(key_pkey_get_bn(id->key->rsa, OSSL_PKEY_PARAM_RSA_N));
            BnPtr ex(key_pkey_get_bn(id->key->rsa, OSSL_PKEY_PARAM_RSA_E));
            buffer_put_int(&msg, static_cast<uint32_t>(BN_num_bits(n.get())));  // bits
            buffer_put_bignum(&msg, ex.get());                                  // e
            buffer_put_bignum(&msg, n.get());                                   // n
        } else {
            unsigned char* blob = nullptr;
            uint32_t blen = 0;
            key_to_blob(id->key, &blob, &blen);
            buffer_put_string(&msg, blob, blen);  // key blob
            xfree(blob);
        }
        buffer_put_cstring(&msg, id->comment);  // comment
    }
    put_frame(e, &msg);
}

// Used while the agent is locked: the reply has the normal type with a count of zero, so the
// client sees an empty agent instead of a failure.
void answer_no_identities(AgentSocket* e, int version) {
    ScopedBuffer scoped;
    ByteBuffer& msg = scoped.b;
    buffer_put_char(&msg, version == 1 ? AGENT_IDENTITIES_ANSWER_V1 : AGENT_IDENTITIES_ANSWER_V2);
    buffer_put_int(&msg, 0);  // count
    put_frame(e, &msg);
}

// ---- Protocol 1 ----

// A protocol-1 public key from bits, e, n; null when the request is short.
KeyRecord* read_rsa1_public(ByteBuffer* b, uint32_t* bitsp) {
    BnPtr ex(bn_new()), n(bn_new());
    // The reads must stay in this order, which is that of the request: e comes before n here,
    // while read_rsa1_private takes n first.
    if (buffer_get_int_ret(bitsp, b) == -1 ||        // bits
        buffer_get_bignum_ret(b, ex.get()) == -1 ||  // e
        buffer_get_bignum_ret(b, n.get()) == -1)     // n
        return nullptr;
    EVP_PKEY* rsa = key_rsa_pkey_new(n.get(), ex.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rsa == nullptr) return nullptr;
    KeyRecord* key = key_new(KEY_RSA1);
    key->rsa = rsa;
    return key;
}

// 1 with the 16-byte answer to an RSA challenge, 0 when refused.
int answer_challenge1(ByteBuffer* b, unsigned char response[16]) {
    // Read to move past the field; the lookup below goes by the key itself, so a wrong size here
    // has no effect.
    uint32_t bits = 0;
    KeyPtr key(read_rsa1_public(b, &bits));
    BnPtr challenge(bn_new());
    if (!key || buffer_get_bignum_ret(b, challenge.get()) == -1) return 0;  // challenge
    // Nothing more: a client of the first protocol version, no longer served.
    if (buffer_len(b) == 0) return 0;
    unsigned char session_id[16];
    uint32_t response_type = 0;
    // Each read depends on the one before having advanced the buffer. Response type 1 is the one
    // answered; another value is refused before the user is asked or the key is used.
    if (buffer_get_ret(b, session_id, sizeof(session_id)) == -1 ||          // session id
        buffer_get_int_ret(&response_type, b) == -1 || response_type != 1)  // response type
        return 0;
    // The request carries just the public half. The stored identity supplies the private one used
    // for the decryption below.
    AgentIdentity* id = find_agent_identity(key.get(), 1);
    if (id == nullptr || (id->confirm && !confirm_key_use(id))) return 0;
    BnPtr plain(bn_new());
    if (rsa_private_decrypt(plain.get(), challenge.get(), id->key->rsa) < 1) return 0;
    int len = BN_num_bytes(plain.get());
    // The number has to fit the 32-byte field filled below; without this check the copy would
    // start before buf.
    if (len <= 0 || len > 32) {
        logit("process_authentication_challenge: bad challenge length %d", len);
        return 0;
    }
    unsigned char buf[48];
    memset(buf, 0, 32);
    // Right-aligns the number, since BN_bn2bin writes no leading zeros. A 30-byte value starts at
    // buf + 2, and the memset above has made the first two bytes zero.
    BN_bn2bin(plain.get(), buf + 32 - len);
    memcpy(buf + 32, session_id, 16);
    unsigned int mdlen = 16;
    // Hashes the 32 challenge bytes and the 16 session id bytes together, 48 in all. The MD5
    // result is 16 bytes, exactly the size of response.
    int ok = EVP_Digest(buf, sizeof(buf), response, &mdlen, EVP_md5(), nullptr);
    // buf held the decrypted challenge, so it is wiped whether or not the digest succeeded.
    explicit_bzero(buf, sizeof(buf));
    return ok == 1 ? 1 : 0;
}

void process_authentication_challenge1(AgentSocket* e) {
    unsigned char response[16];
    if (answer_challenge1(&e->request, response) == 0) {
        send_status(e, 0);
        return;
    }
    // The size is known in advance, so the frame is written straight to the output: 1 type byte
    // plus 16 response bytes gives 17.
    buffer_put_int(&e->output, 1 + sizeof(response));
    buffer_put_char(&e->output, AGENT_RSA_RESPONSE_V1);
    buffer_append(&e->output, response, sizeof(response));
}

// ---- Protocol 2 signatures ----

int sign_request(ByteBuffer* b, unsigned char** sigp, uint32_t* slenp) {
    uint32_t blen = 0, dlen = 0, flags = 0;
    const void* blob = buffer_get_string_ptr_ret(b, &blen);  // key blob
    if (blob == nullptr) return -1;
    // blob and data are read in place from the request and are not freed here, so the request
    // buffer must stay unchanged until key_sign has returned.
    KeyPtr key(key_from_blob(static_cast<const unsigned char*>(blob), blen));
    const void* data = buffer_get_string_ptr_ret(b, &dlen);                 // data
    if (data == nullptr || buffer_get_int_ret(&flags, b) == -1) return -1;  // flags
    if (!key) return -1;
    AgentIdentity* id = find_agent_identity(key.get(), 2);
    // The user is asked only after the key was found, and a refusal ends in the same failure reply
    // as an unknown key.
    if (id == nullptr || (id->confirm && !confirm_key_use(id))) return -1;
    // A global that key_sign consults for old signature formats. It is set for this one call and
    // reset right after, so one client's flag does not carry over to the next signature.
    datafellows = (flags & AGENT_OLD_SIGNATURE) ? VELK_BUG_DSA_RAWSIG : 0;
    int r = key_sign(id->key, sigp, slenp, static_cast<const unsigned char*>(data), dlen);
    datafellows = 0;
    return r;
}

void answer_sign_request(AgentSocket* e) {
    unsigned char* sig = nullptr;
    uint32_t slen = 0;
    if (sign_request(&e->request, &sig, &slen) != 0) {
        send_status(e, 0);
        return;
    }
    ScopedBuffer scoped;
    ByteBuffer& msg = scoped.b;
    buffer_put_char(&msg, AGENT_SIGN_RESPONSE);
    buffer_put_string(&msg, sig, slen);  // signature
    put_frame(e, &msg);
    // The signature belongs to this function from the moment sign_request succeeds; it has been
    // written into the reply by now.
    xfree(sig);
}

// ---- Adding keys ----

// Reads the named numbers in order; -1 when the request is short.
int get_bignums2(ByteBuffer* b, std::initializer_list<BIGNUM*> nums) {
    // The list order is the wire order, so swapping two entries at a call site would load the
    // numbers into the wrong places without an error here.
    for (BIGNUM* bn : nums)
        if (buffer_get_bignum2_ret(b, bn) == -1) return -1;
    return 0;
}

// An RSA private key from the public numbers and d, iqmp, p, q.
// nullptr when p or q cannot be a prime factor: p - 1 or q - 1 would be no
// modulus for the exponents.
EVP_PKEY* rsa_private(const BIGNUM* n, const BIGNUM* ex, const BIGNUM* d, const BIGNUM* iqmp, const BIGNUM* p,
                      const BIGNUM* q) {
    if (BN_cmp(p, BN_value_one()) <= 0 || BN_cmp(q, BN_value_one()) <= 0) return nullptr;
    // The request has no CRT exponents, so they are derived from d, p and q. The check above must
    // come first, as p = 1 would give a modulus of 0.
    BnPtr dmp1(bn_new()), dmq1(bn_new());
    rsa_generate_additional_parameters(d, p, q, dmp1.get(), dmq1.get());
    return key_rsa_pkey_new(n, ex, d, p, q, dmp1.get(), dmq1.get(), iqmp);
}

KeyRecord* read_rsa1_private(ByteBuffer* b) {
    uint32_t bits = 0;
    BnPtr n(bn_new()), ex(bn_new()), d(bn_new()), iqmp(bn_new()), q(bn_new()), p(bn_new());
    if (buffer_get_int_ret(&bits, b) == -1) return nullptr;  // bits
    // Protocol 1 sends q before p, the reverse of read_rsa_private, while rsa_private takes p
    // first in both cases.
    for (BIGNUM* bn : {n.get(), ex.get(), d.get(), iqmp.get(), q.get(), p.get()})
        if (buffer_get_bignum_ret(b, bn) == -1) return nullptr;  // n, e, d, iqmp, q, p
    EVP_PKEY* rsa = rsa_private(n.get(), ex.get(), d.get(), iqmp.get(), p.get(), q.get());
    if (rsa == nullptr) return nullptr;
    // The record is created only once the key material is good, so the failure returns above have
    // no record to free.
    KeyRecord* k = key_new(KEY_RSA1);
    k->rsa = rsa;
    return k;
}

KeyRecord* read_rsa_private(ByteBuffer* b) {
    BnPtr n(bn_new()), ex(bn_new()), d(bn_new()), iqmp(bn_new()), p(bn_new()), q(bn_new());
    // Here p precedes q, unlike in the protocol 1 request.
    if (get_bignums2(b, {n.get(), ex.get(), d.get(), iqmp.get(), p.get(), q.get()}) == -1) return nullptr;
    EVP_PKEY* rsa = rsa_private(n.get(), ex.get(), d.get(), iqmp.get(), p.get(), q.get());
    if (rsa == nullptr) return nullptr;
    KeyRecord* k = key_new(KEY_RSA);
    k->rsa = rsa;
    return k;
}

KeyRecord* read_dsa_private(ByteBuffer* b) {
    BnPtr p(bn_new()), q(bn_new()), g(bn_new()), pub(bn_new()), priv(bn_new());
    if (get_bignums2(b, {p.get(), q.get(), g.get(), pub.get(), priv.get()}) == -1) return nullptr;
    // The public value is taken from the request along with the private one; neither is computed
    // from the other here.
    EVP_PKEY* dsa = key_dsa_pkey_new(p.get(), q.get(), g.get(), pub.get(), priv.get());
    if (dsa == nullptr) return nullptr;
    KeyRecord* k = key_new(KEY_DSA);
    k->dsa = dsa;
    return k;
}

// An EC private key on the curve nid with a validated point and exponent.
EVP_PKEY* ec_private(int nid, const EC_POINT* point, const BIGNUM* priv) {
    EcGroupPtr group(EC_GROUP_new_by_curve_name(nid));
    // The point is checked before a key is built from it. The exponent is checked afterwards,
    // because that test takes the finished key, which then has to be freed on failure.
    if (!group || key_ec_validate_public(group.get(), point) != 0) return nullptr;
    EVP_PKEY* pkey = key_ec_pkey_new(nid, point, priv);
    if (pkey == nullptr) return nullptr;
    if (key_ec_validate_private(pkey) != 0) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    return pkey;
}

KeyRecord* read_ecdsa_private(ByteBuffer* b, const char* type_name) {
    // The curve is named twice, in the key type and in a field of its own. The two must agree; the
    // one from the type name is used from here on.
    int nid = key_ecdsa_nid_from_name(type_name);
    if (nid == -1) return nullptr;
    char* curve = buffer_get_cstring_ret(b, nullptr);  // curve name
    if (curve == nullptr) return nullptr;
    bool same = key_curve_name_to_nid(curve) == nid;
    xfree(curve);
    if (!same) {
        error("%s: curve names mismatch", "process_add_identity");
        return nullptr;
    }
    // Needed to decode the point, whose encoding can be read only against its curve.
    EcGroupPtr group(EC_GROUP_new_by_curve_name(nid));
    if (!group) return nullptr;
    EcPointPtr point(EC_POINT_new(group.get()));
    BnPtr priv(bn_new());
    if (!point || buffer_get_ecpoint_ret(b, group.get(), point.get()) == -1 ||  // Q
        buffer_get_bignum2_ret(b, priv.get()) == -1)                            // private exponent
        return nullptr;
    EVP_PKEY* pkey = ec_private(nid, point.get(), priv.get());
    if (pkey == nullptr) {
        error("%s: bad ECDSA key", "process_add_identity");
        return nullptr;
    }
    KeyRecord* k = key_new(KEY_ECDSA);
    k->ecdsa_nid = nid;
    k->ecdsa = pkey;
    return k;
}

// The private numbers of a certified key joined to the certificate's public
// half: d, iqmp, p, q (RSA) or the private value (DSA, ECDSA).
int join_cert_private(ByteBuffer* b, KeyRecord* k) {
    // The certified and plain forms of a type share a case. The public numbers come from the
    // certificate already in k, and the request adds just the private part.
    switch (key_type_plain(k->type)) {
        case KEY_RSA: {
            BnPtr n(key_pkey_get_bn(k->rsa, OSSL_PKEY_PARAM_RSA_N)),
                ex(key_pkey_get_bn(k->rsa, OSSL_PKEY_PARAM_RSA_E));
            BnPtr d(bn_new()), iqmp(bn_new()), p(bn_new()), q(bn_new());
            if (!n || !ex || get_bignums2(b, {d.get(), iqmp.get(), p.get(), q.get()}) == -1) return -1;
            EVP_PKEY* rsa = rsa_private(n.get(), ex.get(), d.get(), iqmp.get(), p.get(), q.get());
            if (rsa == nullptr) return -1;
            // The old key is dropped only when its replacement exists, so on failure k still holds
            // the certificate's key and the caller can free it as usual.
            EVP_PKEY_free(k->rsa);
            k->rsa = rsa;
            return 0;
        }
        case KEY_DSA: {
            BnPtr p(key_pkey_get_bn(k->dsa, OSSL_PKEY_PARAM_FFC_P)),
                q(key_pkey_get_bn(k->dsa, OSSL_PKEY_PARAM_FFC_Q));
            BnPtr g(key_pkey_get_bn(k->dsa, OSSL_PKEY_PARAM_FFC_G));
            BnPtr pub(key_pkey_get_bn(k->dsa, OSSL_PKEY_PARAM_PUB_KEY)), priv(bn_new());
            if (!p || !q || !g || !pub || buffer_get_bignum2_ret(b, priv.get()) == -1) return -1;
            EVP_PKEY* dsa = key_dsa_pkey_new(p.get(), q.get(), g.get(), pub.get(), priv.get());
            if (dsa == nullptr) return -1;
            EVP_PKEY_free(k->dsa);
            k->dsa = dsa;
            return 0;
        }
        case KEY_ECDSA: {
            EcGroupPtr group(EC_GROUP_new_by_curve_name(k->ecdsa_nid));
            if (!group) return -1;
            // The point comes from the certificate but still passes through ec_private, so it gets
            // the same checks as one read from a request.
            EcPointPtr point(key_ec_get_public_point(k->ecdsa, group.get()));
            BnPtr priv(bn_new());
            if (!point || buffer_get_bignum2_ret(b, priv.get()) == -1) return -1;
            EVP_PKEY* pkey = ec_private(k->ecdsa_nid, point.get(), priv.get());
            if (pkey == nullptr) {
                error("%s: bad ECDSA key", "process_add_identity");
                return -1;
            }
            EVP_PKEY_free(k->ecdsa);
            k->ecdsa = pkey;
            return 0;
        }
        default:
            return -1;
    }
}

KeyRecord* read_cert_private(ByteBuffer* b, KeyType type) {
    uint32_t blen = 0;
    const void* blob = buffer_get_string_ptr_ret(b, &blen);  // certificate blob
    if (blob == nullptr) return nullptr;
    KeyPtr k(key_from_blob(static_cast<const unsigned char*>(blob), blen));
    // The type named in the request has to match the one inside the blob, or the private numbers
    // that follow would be read for the wrong kind of key.
    if (!k || k->type != type) {
        error("Certificate parse failed");
        return nullptr;
    }
    if (join_cert_private(b, k.get()) == -1) return nullptr;
    // Ownership passes to the caller here; the earlier returns leave the key to KeyPtr, which
    // frees it.
    return k.release();
}

KeyRecord* read_private_v2(ByteBuffer* b) {
    char* type_name = buffer_get_cstring_ret(b, nullptr);  // key type name
    if (type_name == nullptr) return nullptr;
    KeyRecord* k = nullptr;
    // Each reader continues in the buffer where the type name ended. An unknown type leaves k
    // null, which the caller answers with a failure.
    switch (KeyType type = key_type_from_name(type_name)) {
        case KEY_RSA:
            k = read_rsa_private(b);
            break;
        case KEY_DSA:
            k = read_dsa_private(b);
            break;
        case KEY_ECDSA:
            // The name is passed on because KEY_ECDSA alone does not say which curve is meant, so
            // type_name may be freed only after the switch.
            k = read_ecdsa_private(b, type_name);
            break;
        case KEY_RSA_CERT:
        case KEY_RSA_CERT_V00:
        case KEY_DSA_CERT:
        case KEY_DSA_CERT_V00:
        case KEY_ECDSA_CERT:
            k = read_cert_private(b, type);
            break;
        default:
            break;
    }
    xfree(type_name);
    return k;
}

// death is an absolute time in epoch seconds, with 0 meaning no expiry; confirm is nonzero when
// the user must approve each use.
struct Constraints {
    uint32_t death;
    int confirm;
};

// Reads the constraints up to the end of the request; -1 for an unknown
// one or a short lifetime.
int parse_constraints(ByteBuffer* b, Constraints* c, const char* who) {
    c->death = 0;
    c->confirm = 0;
    bool have_lifetime = false;
    // Constraints have no count and run to the end of the request, so they must be read last. With
    // nothing left the loop is skipped, which is how requests without constraints share this code.
    while (buffer_len(b) > 0) {
        unsigned char type = 0;
        // The result needs no check: the loop condition has just shown that a byte is there.
        buffer_get_char_ret(&type, b);
        switch (type) {
            case AGENT_CONSTRAIN_LIFETIME: {
                uint32_t secs = 0;
                if (buffer_get_int_ret(&secs, b) == -1) return -1;  // seconds
                // If the lifetime is given twice, the last one counts. A value of 0 gives a death
                // equal to the current time, so the key goes at the next expiry check instead of
                // staying for good.
                c->death = death_after(secs);
                have_lifetime = true;
                break;
            }
            case AGENT_CONSTRAIN_CONFIRM:
                c->confirm = 1;
                break;
            default:
                error("%s: Unknown constraint type %d", who, type);
                return -1;
        }
    }
    // An explicit lifetime wins over the default, even when it is longer.
    if (!have_lifetime && lifetime > 0) c->death = death_after(static_cast<uint64_t>(lifetime));
    return 0;
}

// Keeps k in the table of version (k is taken over): an equal key already
// held takes the new comment and constraints instead.
void store_identity(int version, KeyRecord* k, char* comment, const Constraints& c) {
    // comment is taken over as well as k. For a key already held, the old key object and provider
    // stay and both constraints are replaced, so adding it again without a lifetime clears an
    // earlier one unless a default is set.
    AgentIdentity* id = find_agent_identity(k, version);
    if (id != nullptr) {
        key_free(k);
        xfree(id->comment);
    } else {
        // Zeroed memory leaves provider null, which keeps the key out of reach of removal by
        // token.
        id = static_cast<AgentIdentity*>(xcalloc(1, sizeof(AgentIdentity)));
        id->key = k;
        append_identity(idtab_lookup(version), id);
    }
    id->comment = comment;
    id->death = c.death;
    id->confirm = c.confirm;
}

void process_add_identity(AgentSocket* e, int version) {
    KeyRecord* k = version == 1 ? read_rsa1_private(&e->request) : read_private_v2(&e->request);
    if (k == nullptr) {
        send_status(e, 0);
        return;
    }
    char* comment = buffer_get_cstring_ret(&e->request, nullptr);  // comment
    Constraints c;
    // c is filled in only if the comment was read and the constraints were accepted. Up to this
    // point k and comment still belong to this function, so both are freed on failure.
    if (comment == nullptr || parse_constraints(&e->request, &c, "process_add_identity") == -1) {
        key_free(k);
        if (comment != nullptr) xfree(comment);
        send_status(e, 0);
        return;
    }
    store_identity(version, k, comment, c);
    send_status(e, 1);
}

// ---- Removing keys ----

KeyRecord* read_removal_key(ByteBuffer* b, int version) {
    if (version == 1) {
        uint32_t bits = 0;
        KeyRecord* k = read_rsa1_public(b, &bits);
        // A wrong announced size is merely logged; the key is still looked up by its numbers.
        if (k != nullptr && bits != key_size(k))
            logit("Warning: identity keysize mismatch: actual %u, announced %u", key_size(k), bits);
        return k;
    }
    uint32_t blen = 0;
    const void* blob = buffer_get_string_ptr_ret(b, &blen);  // key blob
    if (blob == nullptr) return nullptr;
    return key_from_blob(static_cast<const unsigned char*>(blob), blen);
}

void process_remove_identity(AgentSocket* e, int version) {
    KeyPtr k(read_removal_key(&e->request, version));
    AgentIdentity* id = k ? find_agent_identity(k.get(), version) : nullptr;
    if (id != nullptr) remove_identity(idtab_lookup(version), id);
    // A malformed request and a key that is not held give the same failure reply.
    send_status(e, id != nullptr);
}

// Clears the table of one protocol version and leaves the other alone. An empty table also counts
// as success.
void remove_all_agent_identities(AgentSocket* e, int version) {
    AgentIdentityTable* tab = idtab_lookup(version);
    while (tab->head != nullptr) remove_identity(tab, tab->head);
    send_status(e, 1);
}

// ---- Token keys ----

// Whether path lies below dir (which ends in "/").
bool path_below(const char* path, const char* dir, size_t dirlen) {
    // dir is a slice of a longer list, hence the explicit length. The closing slash matters:
    // "/usr/lib/" does not match "/usr/library/x.so", whereas "/usr/lib" would. An entry without
    // the slash matches nothing.
    return dirlen > 0 && strncmp(path, dir, dirlen) == 0 && dir[dirlen - 1] == '/';
}

int add_token_keys(ByteBuffer* b) {
    char* provider = buffer_get_cstring_ret(b, nullptr);                             // provider path
    // The PIN follows the path, so it is read only if the path was. A null pin then stands for
    // either failure, and the cleanup below covers both.
    char* pin = provider != nullptr ? buffer_get_cstring_ret(b, nullptr) : nullptr;  // PIN
    Constraints c;
    char resolved[PATH_MAX];
    int added = 0;
    if (pin != nullptr && parse_constraints(b, &c, "process_add_smartcard_key") == 0) {
        if (!provider_path_allowed(provider, resolved)) {
            error("refusing PKCS#11 provider \"%s\": not below an allowed directory", provider);
        } else {
            KeyRecord** keys = nullptr;
            // The resolved path is what was checked, so that is what gets loaded, not the string
            // from the request. A result of 0 or less skips the loop.
            int n = pkcs11_add_provider(resolved, pin, &keys);
            for (int i = 0; i < n; i++) {
                int version = keys[i]->type == KEY_RSA1 ? 1 : 2;
                // A key already held is left as it was, with its old comment and constraints,
                // unlike in store_identity. The new copy is freed because this function owns the
                // returned keys.
                if (find_agent_identity(keys[i], version) != nullptr) {
                    key_free(keys[i]);
                    continue;
                }
                auto* id = static_cast<AgentIdentity*>(xcalloc(1, sizeof(AgentIdentity)));
                id->key = keys[i];
                // Stored as the client wrote it, not resolved, because
                // process_remove_smartcard_key compares it with the string in its own request.
                // Removal therefore needs the same spelling.
                id->provider = xstrdup(provider);
                id->comment = xstrdup(provider);
                id->death = c.death;
                id->confirm = c.confirm;
                append_identity(idtab_lookup(version), id);
                added++;
            }
            // Frees just the array; its keys have each gone to an identity or been freed in the
            // loop.
            if (keys != nullptr) xfree(keys);
        }
    }
    free_secret(pin);
    if (provider != nullptr) xfree(provider);
    // Loading a provider whose keys are all held already adds nothing and so reports failure.
    return added > 0;
}

void process_add_smartcard_key(AgentSocket* e) {
    send_status(e, add_token_keys(&e->request));
}

void process_remove_smartcard_key(AgentSocket* e) {
    char* provider = buffer_get_cstring_ret(&e->request, nullptr);  // provider path
    char* pin = provider != nullptr ? buffer_get_cstring_ret(&e->request, nullptr) : nullptr;  // PIN
    if (pin == nullptr) {
        if (provider != nullptr) xfree(provider);
        send_status(e, 0);
        return;
    }
    // The PIN has to be present in the request, but removal makes no further use of it.
    free_secret(pin);
    // The identities go before the provider is unloaded, and stay removed even if the unload below
    // fails and the client gets a failure reply.
    for (int version = 1; version <= 2; version++) {
        AgentIdentityTable* tab = idtab_lookup(version);
        for (AgentIdentity *id = tab->head, *next; id != nullptr; id = next) {
            // Saved first, because remove_identity frees id.
            next = id->next;
            if (id->provider != nullptr && strcmp(provider, id->provider) == 0) remove_identity(tab, id);
        }
    }
    char resolved[PATH_MAX];
    int ok = provider_path_allowed(provider, resolved) && pkcs11_del_provider(resolved) == 0;
    if (!ok) error("process_remove_smartcard_key: pkcs11_del_provider failed");
    xfree(provider);
    send_status(e, ok);
}

// ---- Lock ----

void lock_or_unlock(AgentSocket* e, int lock) {
    uint32_t plen = 0;
    char* passwd = buffer_get_cstring_ret(&e->request, &plen);  // password
    int success = 0;
    if (passwd != nullptr) {
        // The lengths are compared first, so that the comparison of plen bytes stays inside
        // lock_passwd. That comparison takes the same time wherever the first difference lies.
        if (locked && !lock && strlen(lock_passwd) == plen &&
            timingsafe_bcmp(passwd, lock_passwd, plen) == 0) {
            locked = 0;
            free_secret(lock_passwd);
            lock_passwd = nullptr;
            success = 1;
        } else if (!locked && lock) {
            locked = 1;
            // A copy is needed because passwd is wiped and freed below.
            lock_passwd = xstrdup(passwd);
            success = 1;
        }
    }
    free_secret(passwd);
    send_status(e, success);
}

// ---- Dispatch ----

void process_message(AgentSocket* e, int type) {
    // Each case appends exactly one reply frame, which keeps replies in step with requests. The
    // plain and constrained forms of a request share a handler, since constraints are simply
    // whatever follows the comment or PIN.
    switch (type) {
        case AGENTC_REQUEST_IDENTITIES_V1:
            answer_identities(e, 1);
            break;
        case AGENTC_RSA_CHALLENGE_V1:
            process_authentication_challenge1(e);
            break;
        case AGENTC_ADD_IDENTITY_V1:
        case AGENTC_ADD_IDENTITY_CONSTRAINED_V1:
            process_add_identity(e, 1);
            break;
        case AGENTC_REMOVE_IDENTITY_V1:
            process_remove_identity(e, 1);
            break;
        case AGENTC_REMOVE_ALL_IDENTITIES_V1:
            remove_all_agent_identities(e, 1);
            break;
        case AGENTC_REQUEST_IDENTITIES_V2:
            answer_identities(e, 2);
            break;
        case AGENTC_SIGN_REQUEST:
            answer_sign_request(e);
            break;
        case AGENTC_ADD_IDENTITY_V2:
        case AGENTC_ADD_IDENTITY_CONSTRAINED_V2:
            process_add_identity(e, 2);
            break;
        case AGENTC_REMOVE_IDENTITY_V2:
            process_remove_identity(e, 2);
            break;
        case AGENTC_REMOVE_ALL_IDENTITIES_V2:
            remove_all_agent_identities(e, 2);
            break;
        case AGENTC_ADD_TOKEN_KEYS:
        case AGENTC_ADD_TOKEN_KEYS_CONSTRAINED:
            process_add_smartcard_key(e);
            break;
        case AGENTC_REMOVE_TOKEN_KEYS:
            process_remove_smartcard_key(e);
            break;
        case AGENTC_LOCK:
        case AGENTC_UNLOCK:
            lock_or_unlock(e, type == AGENTC_LOCK);
            break;
        default:
            error("Unknown message %d", type);
            send_status(e, 0);
            break;
    }
}

// One request of the input: 1 handled, 0 more data needed, -1 closed.
int dispatch_agent_message(AgentSocket* e) {
    // Four length bytes and a type byte are the least a request can have.
    if (buffer_len(&e->input) < 5) return 0;
    // The length is looked at without being consumed, so returning 0 below leaves the input whole
    // for the next attempt.
    uint32_t msg_len = get_u32(buffer_ptr(&e->input));
    // This must precede the addition below: an announced length of 0xFFFFFFFF plus 4 would wrap to
    // 3 in 32 bits and look like a complete frame.
    if (msg_len > AGENT_MAX_REQUEST) {
        close_agent_socket(e);
        return -1;
    }
    if (buffer_len(&e->input) < msg_len + 4) return 0;
    // The frame is moved into a buffer of its own, so a handler that reads too far runs out of
    // data instead of eating into the next request.
    buffer_clear(&e->request);
    buffer_consume(&e->input, 4);
    buffer_append(&e->request, buffer_ptr(&e->input), msg_len);
    buffer_consume(&e->input, msg_len);
    unsigned char type = 0;
    if (buffer_get_char_ret(&type, &e->request) == -1) {
        // A frame of length 0 carries no request.
        send_status(e, 0);
        return 1;
    }
    // The type byte has been taken off already, so the unlock handler finds the password next.
    // Other requests are dropped unread.
    if (locked && type != AGENTC_UNLOCK) {
        buffer_clear(&e->request);
        if (type == AGENTC_REQUEST_IDENTITIES_V1 || type == AGENTC_REQUEST_IDENTITIES_V2)
            answer_no_identities(e, type == AGENTC_REQUEST_IDENTITIES_V1 ? 1 : 2);
        else
            send_status(e, 0);
        return 1;
    }
    debug("type %d", type);
    process_message(e, type);
    // Whatever a handler left unread is secret or garbage: gone either way.
    buffer_clear(&e->request);
    return 1;
}

void handle_new_connection(AgentSocket* e) {
    int sock = accept(e->fd, nullptr, nullptr);
    if (sock < 0) {
        error("accept from AUTH_SOCKET: %s", strerror(errno));
        return;
    }
    uid_t euid;
    gid_t egid;
    if (getpeereid(sock, &euid, &egid) < 0) {
        error("getpeereid %d failed: %s", sock, strerror(errno));
        close(sock);
        return;
    }
    // Root and the agent's own user may connect; a peer with another effective uid is closed
    // before it gets an entry.
    if (euid != 0 && getuid() != euid) {
        error("uid mismatch: peer euid %u != uid %u", static_cast<unsigned>(euid),
              static_cast<unsigned>(getuid()));
        close(sock);
        return;
    }
    // This may move the socket array, so e must not be used after this call.
    add_agent_socket(AUTH_CONNECTION, sock);
}

// Tested between requests, not within one, so the last reply added may take the output past the
// bound.
bool output_full(const AgentSocket* e) {
    return buffer_len(&e->output) >= AGENT_MAX_OUTPUT;
}

// 0 go on with this entry's read, 1 skip it (wait or closed).
int write_pending(AgentSocket* e) {
    // MSG_NOSIGNAL turns a write to a departed client into an error return; otherwise SIGPIPE
    // could end the agent and lose its keys.
    ssize_t len = send(e->fd, buffer_ptr(&e->output), buffer_len(&e->output), MSG_NOSIGNAL);
    if (len == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 1;
    // Once the entry is closed its buffers are freed, so the 1 also tells the caller not to touch
    // it again in this pass.
    if (len <= 0) {
        close_agent_socket(e);
        return 1;
    }
    // A short send is normal: the remainder stays at the front of the output and is sent in a
    // later pass.
    buffer_consume(&e->output, static_cast<uint32_t>(len));
    return 0;
}

void read_request(AgentSocket* e) {
    unsigned char buf[1024];
    ssize_t len = read(e->fd, buf, sizeof(buf));
    if (len == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // A length of 0 means the client has closed its end; replies not yet sent are dropped with the
    // entry.
    if (len <= 0) {
        close_agent_socket(e);
        return;
    }
    buffer_append(&e->input, buf, static_cast<uint32_t>(len));
    // The bytes may include private keys, a PIN or the lock password, so they are wiped from the
    // stack once they have been queued.
    explicit_bzero(buf, sizeof(buf));
    process_agent_input(e);
}

}  // namespace

// ---- Tables ----

void idtab_init() {
    for (int i = 1; i <= 2; i++) {
        while (idtable[i].head != nullptr) remove_identity(&idtable[i], idtable[i].head);
        idtable[i].nentries = 0;
    }
    if (lock_passwd != nullptr) free_secret(lock_passwd);
    lock_passwd = nullptr;
    locked = 0;
    // The array itself is kept, and its closed slots are free for add_agent_socket to reuse.
    for (unsigned int i = 0; i < sockets_alloc; i++)
        if (sockets[i].type != AUTH_UNUSED) close_agent_socket(&sockets[i]);
}

AgentIdentityTable* idtab_lookup(int version) {
    if (version < 1 || version > 2) fatal("internal error, bad protocol version %d", version);
    return &idtable[version];
}

// Returns the first match or null. The identity still belongs to the table, so the pointer is good
// until that key is removed or expires.
AgentIdentity* find_agent_identity(const KeyRecord* key, int version) {
    for (AgentIdentity* id = idtab_lookup(version)->head; id != nullptr; id = id->next)
        if (key_equal(key, id->key)) return id;
    return nullptr;
}

// Removes keys whose time has come and returns the seconds until the next one, or 0 if none is due
// to expire. At time 1000 with deaths 990, 1030 and 1200, the first is removed and the result is
// 30.
uint32_t expire_identities() {
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    uint32_t deadline = 0;
    for (int version = 1; version <= 2; version++) {
        AgentIdentityTable* tab = idtab_lookup(version);
        for (AgentIdentity *id = tab->head, *next; id != nullptr; id = next) {
            next = id->next;
            if (id->death == 0) continue;
            if (id->death <= now) {
                debug("expiring key '%s'", id->comment);
                remove_identity(tab, id);
                continue;
            }
            if (deadline == 0 || id->death < deadline) deadline = id->death;
        }
    }
    // Deaths that reach this point are later than now, so the difference is at least 1 and cannot
    // be mistaken for the 0 that means no deadline.
    return deadline == 0 ? 0 : deadline - now;
}

// ---- Sockets ----

void add_agent_socket(int type, int fd) {
    // Keeps one slow client from blocking the agent in accept, read or send while others wait.
    set_nonblock(fd);
    if (fd > max_fd) max_fd = fd;
    unsigned int i = 0;
    while (i < sockets_alloc && sockets[i].type != AUTH_UNUSED) i++;
    if (i == sockets_alloc) {
        unsigned int old = sockets_alloc;
        sockets_alloc += 10;
        sockets = static_cast<AgentSocket*>(xrealloc(sockets, sockets_alloc, sizeof(AgentSocket)));
        // xrealloc leaves the new slots uninitialised; they must be marked unused before anything
        // scans the array. Growing from 10 to 20 sets up slots 10 to 19.
        for (unsigned int j = old; j < sockets_alloc; j++)
            sockets[j] = AgentSocket{-1, AUTH_UNUSED, {}, {}, {}};
    }
    // Taken after the possible move of the array, so it points to the current copy.
    AgentSocket* e = &sockets[i];
    buffer_init(&e->input);
    buffer_init(&e->output);
    buffer_init(&e->request);
    e->fd = fd;
    e->type = type;
}

// Frees what the slot holds but not the slot itself, so e stays valid and reads as AUTH_UNUSED.
// The next added socket may take it.
void close_agent_socket(AgentSocket* e) {
    close(e->fd);
    e->fd = -1;
    e->type = AUTH_UNUSED;
    buffer_free(&e->input);
    buffer_free(&e->output);
    buffer_free(&e->request);
}

int process_agent_input(AgentSocket* e) {
    // Every complete request is answered now (a client that sent several in
    // one write waits for all the answers) until the replies the client has
    // not taken reach the bound; the rest wait until it takes some.
    while (!output_full(e)) {
        int r = dispatch_agent_message(e);
        // The entry is closed and its buffers are freed, so the loop must stop before output_full
        // looks at them again.
        if (r == -1) return -1;
        if (r == 0) return 0;
    }
    return 0;
}

void prepare_select(FdWord** fdrp, FdWord** fdwp, int* fdl, size_t* nallocp, struct timeval** tvpp,
                    int parent_alive_interval) {
    int n = 0;
    for (unsigned int i = 0; i < sockets_alloc; i++) {
        switch (sockets[i].type) {
            case AUTH_SOCKET:
            case AUTH_CONNECTION:
                if (sockets[i].fd > n) n = sockets[i].fd;
                break;
            case AUTH_UNUSED:
                break;
            default:
                fatal("Unknown socket type %d", sockets[i].type);
        }
    }
    // The sets are replaced only when they are too small. *nallocp counts words, not bytes, and
    // applies to both sets.
    size_t words = fdset_words(n);
    if (*fdrp == nullptr || words > *nallocp) {
        if (*fdrp != nullptr) xfree(*fdrp);
        if (*fdwp != nullptr) xfree(*fdwp);
        *fdrp = static_cast<FdWord*>(xcalloc(words, sizeof(FdWord)));
        *fdwp = static_cast<FdWord*>(xcalloc(words, sizeof(FdWord)));
        *nallocp = words;
    }
    if (n < last_select_max) debug("XXX shrink: %d < %d", n, last_select_max);
    last_select_max = n;
    *fdl = n;
    // Clears the full allocation, which may be larger than this pass needs, so that no bit from an
    // earlier pass survives.
    memset(*fdrp, 0, *nallocp * sizeof(FdWord));
    memset(*fdwp, 0, *nallocp * sizeof(FdWord));
    for (unsigned int i = 0; i < sockets_alloc; i++) {
        if (sockets[i].type != AUTH_SOCKET && sockets[i].type != AUTH_CONNECTION) continue;
        // A connection with too many unsent replies is not read until it takes some, which bounds
        // the memory one client can tie up. Listening sockets have no such limit.
        if (sockets[i].type == AUTH_SOCKET || !output_full(&sockets[i])) fdset_set(sockets[i].fd, *fdrp);
        // An idle socket is almost always writable, so asking without pending output would make
        // select return at once, over and over.
        if (buffer_len(&sockets[i].output) > 0) fdset_set(sockets[i].fd, *fdwp);
    }

    // Static because the caller uses it through *tvpp after this function returns; the next call
    // overwrites it.
    static struct timeval tv;
    uint32_t deadline = expire_identities();
    // The earlier of the two wake-ups wins. With a key due in 30 seconds and an interval of 10,
    // the wait is 10; with no key due, it is the interval alone.
    if (parent_alive_interval != 0)
        deadline = (deadline == 0) ? static_cast<uint32_t>(parent_alive_interval)
                                   : std::min(deadline, static_cast<uint32_t>(parent_alive_interval));
    // A null timeout lets select wait until a descriptor is ready.
    if (deadline == 0) {
        *tvpp = nullptr;
    } else {
        tv.tv_sec = deadline;
        tv.tv_usec = 0;
        *tvpp = &tv;
    }
}

void service_agent_sockets(FdWord* readset, FdWord* writeset) {
    // Entries added while serving (new connections) wait for the next pass.
    unsigned int n = sockets_alloc;
    for (unsigned int i = 0; i < n; i++) {
        // Looked up afresh in each round, because accepting a connection may have moved the array.
        AgentSocket* e = &sockets[i];
        // A connection accepted in this pass may lie beyond the sets.
        if (e->type != AUTH_UNUSED && e->fd > last_select_max) continue;
        switch (e->type) {
            case AUTH_UNUSED:
                break;
            case AUTH_SOCKET:
                if (fdset_isset(e->fd, readset)) handle_new_connection(e);
                break;
            case AUTH_CONNECTION:
                // Writing goes before reading, so that room gained in the output lets held-back
                // requests and new input proceed in the same pass.
                if (buffer_len(&e->output) > 0 && fdset_isset(e->fd, writeset)) {
                    if (write_pending(e) == 1) break;
                    // Requests held back by the bound go on here: the client
                    // may have sent them all and only read now.
                    if (process_agent_input(e) == -1) break;
                }
                // Tested again because the requests just processed may have filled the output, in
                // which case the data stays in the socket for now.
                if (fdset_isset(e->fd, readset) && !output_full(e)) read_request(e);
                break;
            default:
                fatal("Unknown type %d", e->type);
        }
    }
}

int provider_path_allowed(const char* provider, char* resolved) {
    // Resolves symbolic links and ".." first, so the directory test sees the real location. A path
    // that does not exist is refused. resolved must have room for PATH_MAX bytes.
    if (realpath(provider, resolved) == nullptr) return 0;
    static const char* const dirs = VELK_PKCS11_PROVIDER_DIRS;
    // A colon-separated list of directories, each ending in "/".
    for (const char* d = dirs; *d != '\0';) {
        // The length runs to the next colon or to the end of the list. For "/a/:/b/" the first
        // entry has length 3; the step below then skips the colon and "/b/" is tested next.
        size_t len = strcspn(d, ":");
        if (path_below(resolved, d, len)) return 1;
        d += len;
        if (*d == ':') d++;
    }
    return 0;
}

}  // namespace velk

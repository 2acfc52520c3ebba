/*
 * Offers the daemon's algorithms, drives the first protocol-2 key exchange and implements its
 * server halves. The dispatch loop calls the handler registered for the negotiated method. Each
 * handler reads the client's public value, computes the shared secret, hashes it together with
 * both identification lines, both KEXINIT messages and the host key, signs that hash and replies.
 * Keys are derived last, after the reply has been queued. The state lives in one KexState, whose
 * first exchange hash is kept as the session id for the whole connection.
 */
#include "server/base/kex_server.h"

#include <cstring>

#include <openssl/ec.h>

#include "crypto/key.h"
#include "protocol/compat.h"
#include "protocol/dh.h"
#include "protocol/dispatch.h"
#include "protocol/ecdh.h"
#include "protocol/kexhash.h"
#include "protocol/packet.h"
#include "protocol/ssh2.h"
#include "server/base/hostkeys.h"
#include "server/base/identification.h"
#include "server/base/monitor_wrap.h"
#include "server/base/servconf.h"
#include "support/buffer.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {


namespace {

// Host keys of the negotiated type (the common first step of every half).
void load_host_keys(const KexState* kex, KeyRecord** pub, KeyRecord** priv) {
    // The callbacks are set by run_velk2_kex. The records they return are borrowed, and no handler
    // frees them. The private one must be the store's own record, since mm_key_sign sends its
    // index to the monitor, looked up by that record.
    if (kex->load_host_public_key == nullptr || kex->load_host_private_key == nullptr)
        fatal("Cannot load hostkey");
    *pub = kex->load_host_public_key(kex->hostkey_type, kex->hostkey_nid);
    if (*pub == nullptr) fatal("Unsupported hostkey type %d", kex->hostkey_type);
    *priv = kex->load_host_private_key(kex->hostkey_type, kex->hostkey_nid);
    if (*priv == nullptr) fatal("Missing private key for hostkey type %d", kex->hostkey_type);
}

// The first exchange hash of a connection becomes its session id.
void keep_session_id(KexState* kex, const uint8_t* hash, uint32_t hashlen) {
    // A later exchange makes a new hash but must leave the id alone, because authentication
    // signatures cover the first one.
    if (kex->session_id != nullptr) return;
    kex->session_id_len = hashlen;
    kex->session_id = static_cast<uint8_t*>(xmalloc(hashlen));
    memcpy(kex->session_id, hash, hashlen);
}

// Under privilege separation the monitor signs and picks the groups.
int sign_hash(KeyRecord* priv, uint8_t** sig, uint32_t* siglen, const uint8_t* hash, uint32_t hashlen) {
    return PRIVSEP(key_sign(priv, sig, siglen, hash, hashlen));
}

// In-process selection can yield null, which kexgex_server turns into a disconnect; mm_choose_dh
// ends the process itself when the monitor finds no group.
DhGroup* choose_group(int min, int nbits, int max) {
    return PRIVSEP(choose_dh(min, nbits, max));
}

// A fresh number for a value the client sends.
BIGNUM* new_client_pub() {
    BIGNUM* pub = BN_new();
    if (pub == nullptr) fatal("dh_client_pub == NULL");
    return pub;
}

// The reply of every half: host key blob, the server's value (written by
// put_value), signature.
template <typename PutValue>
void send_reply(uint8_t type, const uint8_t* blob, uint32_t bloblen, PutValue put_value, const uint8_t* sig,
                uint32_t siglen) {
    // The order of the three fields is fixed by the protocol. Only the middle one differs in
    // encoding, a number for Diffie-Hellman and a curve point for ECDH, hence the callback.
    packet_start(type);
    packet_put_string(blob, bloblen);  // K_S
    put_value();                       // f or Q_S
    packet_put_string(sig, siglen);    // signature of H
    packet_send();
}

// Takes over shared_secret and wipes it once the keys have been derived. It has to be a handler's
// last step, as it closes the exchange.
void finish_exchange(KexState* kex, const uint8_t* hash, uint32_t hashlen, BIGNUM* shared_secret) {
    kex_derive_keys(kex, hash, hashlen, shared_secret);
    BN_clear_free(shared_secret);
    kex_finish(kex);
}

// The limits of a group-exchange request: as requested (hashed) and as used.
struct GexRequest {
    int type;
    // The limits as the client sent them; it hashes these same values, so they must not be
    // clamped.
    int omin, onbits, omax;
    // The limits passed to the group choice, drawn into DH_GRP_MIN to DH_GRP_MAX.
    int min, nbits, max;
};

GexRequest read_gex_request() {
    GexRequest r{};
    r.type = packet_read();
    switch (r.type) {
        case SSH2_MSG_KEX_DH_GEX_REQUEST:
            debug("VELK2_MSG_KEX_DH_GEX_REQUEST received");
            r.omin = r.min = static_cast<int>(packet_get_int());      // min
            r.onbits = r.nbits = static_cast<int>(packet_get_int());  // n
            r.omax = r.max = static_cast<int>(packet_get_int());      // max
            // Only the working copies are clamped. A minimum below DH_GRP_MIN is raised to it,
            // while omin keeps the client's number for the hash.
            r.min = r.min > DH_GRP_MIN ? r.min : DH_GRP_MIN;
            r.max = r.max < DH_GRP_MAX ? r.max : DH_GRP_MAX;
            r.nbits = r.nbits > DH_GRP_MIN ? r.nbits : DH_GRP_MIN;
            r.nbits = r.nbits < DH_GRP_MAX ? r.nbits : DH_GRP_MAX;
            break;
        case SSH2_MSG_KEX_DH_GEX_REQUEST_OLD:
            debug("VELK2_MSG_KEX_DH_GEX_REQUEST_OLD received");
            // The old request carries a size and no limits, so the daemon's own bounds are filled
            // in. The check below then holds the size within them.
            r.onbits = r.nbits = static_cast<int>(packet_get_int());  // n
            r.omin = r.min = DH_GRP_MIN;
            r.omax = r.max = DH_GRP_MAX;
            break;
        default:
            fatal("protocol error during kex, no DH_GEX_REQUEST: %d", r.type);
    }
    packet_check_eom_at("kexgexs", __LINE__);
    // Tests the values as requested: 1024, 2048, 4096 passes, while a wanted size of 8192 with a
    // maximum of 4096 ends the process.
    if (r.omax < r.omin || r.onbits < r.omin || r.omax < r.onbits)
        fatal("DH_GEX_REQUEST, bad parameters: %d !< %d !< %d", r.omin, r.onbits, r.omax);
    return r;
}

// Slots of the daemon's proposal from the configuration.
void server_proposal(const char* proposal[PROPOSAL_MAX]) {
    // run_velk2_kex passes myproposal itself, so there this copies each slot onto itself. Options
    // left null keep these defaults.
    for (int i = 0; i < PROPOSAL_MAX; i++) proposal[i] = myproposal[i];
    if (options.ciphers != nullptr)
        proposal[PROPOSAL_ENC_ALGS_CTOS] = proposal[PROPOSAL_ENC_ALGS_STOC] = options.ciphers;
    // Applied after the configured list is in place, so that configured ciphers too pass through
    // the compatibility filter. Both directions are filtered separately.
    proposal[PROPOSAL_ENC_ALGS_CTOS] =
        compat_cipher_proposal(const_cast<char*>(proposal[PROPOSAL_ENC_ALGS_CTOS]));
    proposal[PROPOSAL_ENC_ALGS_STOC] =
        compat_cipher_proposal(const_cast<char*>(proposal[PROPOSAL_ENC_ALGS_STOC]));
    if (options.macs != nullptr)
        proposal[PROPOSAL_MAC_ALGS_CTOS] = proposal[PROPOSAL_MAC_ALGS_STOC] = options.macs;
    // Other compression settings keep the default lists. Delayed compression offers "none" first,
    // with the variant that starts later as the alternative.
    if (options.compression == COMP_NONE)
        proposal[PROPOSAL_COMP_ALGS_CTOS] = proposal[PROPOSAL_COMP_ALGS_STOC] = "none";
    else if (options.compression == COMP_DELAYED)
        proposal[PROPOSAL_COMP_ALGS_CTOS] = proposal[PROPOSAL_COMP_ALGS_STOC] = "none,zlib" VELK_AT;
    if (options.kex_algorithms != nullptr) proposal[PROPOSAL_KEX_ALGS] = options.kex_algorithms;
    // Built from the keys that were loaded, so the client cannot negotiate a host-key type the
    // daemon has no key for.
    proposal[PROPOSAL_SERVER_HOST_KEY_ALGS] = list_hostkey_types();
}

}  // namespace

void run_velk2_kex() {
    // The proposal has to be complete before kex_setup, which creates the state from it.
    server_proposal(myproposal);

    KexState* kex = kex_setup(myproposal);
    // Indexed by the negotiated method. The fixed groups share a handler that tells them apart by
    // kex_type, and the two group-exchange variants share one that hashes with kex->digest.
    kex->kex[KEX_DH_GRP1_SHA1] = kexdh_server;
    kex->kex[KEX_DH_GRP14_SHA1] = kexdh_server;
    kex->kex[KEX_DH_GEX_SHA1] = kexgex_server;
    kex->kex[KEX_DH_GEX_SHA256] = kexgex_server;
    kex->kex[KEX_ECDH_SHA2] = kexecdh_server;
    kex->server = 1;
    kex->client_version_string = client_version_string;
    kex->server_version_string = server_version_string;
    kex->load_host_public_key = get_hostkey_public_by_type;
    kex->load_host_private_key = get_hostkey_private_by_type;
    kex->host_key_index = get_hostkey_index;

    xxx_kex = kex;
    // Reads and dispatches packets until the exchange sets kex->done; the session id exists only
    // after that.
    dispatch_run(DISPATCH_BLOCK, &kex->done, kex);

    // Shares the buffer with the state instead of copying it, so the id must not be freed through
    // either one while the other is in use.
    session_id2 = kex->session_id;
    session_id2_len = kex->session_id_len;
    debug("KEX done");
}

void kexdh_server(KexState* kex) {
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
    // key_material_len counts bytes while dh_gen_key takes bits: 32 bytes of key material ask for
    // 256.
    dh_gen_key(dh, static_cast<int>(kex->key_material_len * 8));

    debug("expecting VELK2_MSG_KEXDH_INIT");
    packet_read_expect(SSH2_MSG_KEXDH_INIT);
    KeyRecord *server_host_public, *server_host_private;
    load_host_keys(kex, &server_host_public, &server_host_private);

    BIGNUM* dh_client_pub = new_client_pub();
    packet_get_bignum2(dh_client_pub);  // e
    packet_check_eom_at("kexdhs", __LINE__);
    // Checked before the secret is computed, since a value such as 0 or 1 would make the secret
    // predictable.
    if (!dh_pub_is_valid(dh, dh_client_pub)) packet_disconnect("bad client public DH value");
    BIGNUM* shared_secret = dh_shared_secret(dh, dh_client_pub, __func__);

    uint8_t* blob = nullptr;
    uint32_t bloblen = 0;
    key_to_blob(server_host_public, &blob, &bloblen);
    uint8_t* hash;
    uint32_t hashlen;
    // Both sides compute this hash separately. Because it takes in the identification lines and
    // KEXINIT messages, a change to them in transit makes the client's check of the signature
    // fail.
    kex_dh_hash(kex->client_version_string, kex->server_version_string,
                static_cast<const uint8_t*>(buffer_ptr(&kex->peer)), buffer_len(&kex->peer),
                static_cast<const uint8_t*>(buffer_ptr(&kex->my)), buffer_len(&kex->my), blob, bloblen,
                dh_client_pub, dh->pub_key, shared_secret, &hash, &hashlen);
    BN_clear_free(dh_client_pub);
    keep_session_id(kex, hash, hashlen);

    uint8_t* signature = nullptr;
    uint32_t slen = 0;
    if (sign_hash(server_host_private, &signature, &slen, hash, hashlen) < 0)
        fatal("kexdh_server: key_sign failed");
    send_reply(
        SSH2_MSG_KEXDH_REPLY, blob, bloblen, [dh] { packet_put_bignum2(dh->pub_key); }, signature, slen);

    xfree(signature);
    xfree(blob);
    // Freed only now because the reply's callback reads dh->pub_key.
    dh_free(dh);
    finish_exchange(kex, hash, hashlen, shared_secret);
}

void kexgex_server(KexState* kex) {
    KeyRecord *server_host_public, *server_host_private;
    load_host_keys(kex, &server_host_public, &server_host_private);

    GexRequest req = read_gex_request();
    // Gets the clamped limits, not the client's own.
    DhGroup* dh = choose_group(req.min, req.nbits, req.max);
    if (dh == nullptr) packet_disconnect("Protocol error: no matching DH grp found");

    debug("VELK2_MSG_KEX_DH_GEX_GROUP sent");
    packet_start(SSH2_MSG_KEX_DH_GEX_GROUP);
    packet_put_bignum2(dh->p);  // p
    packet_put_bignum2(dh->g);  // g
    packet_send();
    // The client needs the group to make its value, so the group has to leave before the wait for
    // the INIT message.
    packet_write_wait();

    // The key pair depends on the group, so unlike in kexdh_server it cannot be made before the
    // client's first message.
    dh_gen_key(dh, static_cast<int>(kex->key_material_len * 8));
    debug("expecting VELK2_MSG_KEX_DH_GEX_INIT");
    packet_read_expect(SSH2_MSG_KEX_DH_GEX_INIT);
    BIGNUM* dh_client_pub = new_client_pub();
    packet_get_bignum2(dh_client_pub);  // e
    packet_check_eom_at("kexgexs", __LINE__);
    if (!dh_pub_is_valid(dh, dh_client_pub)) packet_disconnect("bad client public DH value");
    BIGNUM* shared_secret = dh_shared_secret(dh, dh_client_pub, __func__);

    // After an old request the hash covers the size alone.
    if (req.type == SSH2_MSG_KEX_DH_GEX_REQUEST_OLD) req.omin = req.omax = -1;
    uint8_t* blob = nullptr;
    uint32_t bloblen = 0;
    key_to_blob(server_host_public, &blob, &bloblen);
    uint8_t* hash;
    uint32_t hashlen;
    // Unlike the fixed-group hash, this one also covers the requested sizes and the group itself,
    // which binds the negotiated prime and generator to the signature.
    kexgex_hash(kex->digest, kex->client_version_string, kex->server_version_string,
                static_cast<const uint8_t*>(buffer_ptr(&kex->peer)), buffer_len(&kex->peer),
                static_cast<const uint8_t*>(buffer_ptr(&kex->my)), buffer_len(&kex->my), blob, bloblen,
                req.omin, req.onbits, req.omax, dh->p, dh->g, dh_client_pub, dh->pub_key, shared_secret,
                &hash, &hashlen);
    BN_clear_free(dh_client_pub);
    keep_session_id(kex, hash, hashlen);

    uint8_t* signature = nullptr;
    uint32_t slen = 0;
    if (sign_hash(server_host_private, &signature, &slen, hash, hashlen) < 0)
        fatal("kexgex_server: key_sign failed");
    debug("VELK2_MSG_KEX_DH_GEX_REPLY sent");
    send_reply(
        SSH2_MSG_KEX_DH_GEX_REPLY, blob, bloblen, [dh] { packet_put_bignum2(dh->pub_key); }, signature, slen);

    xfree(signature);
    xfree(blob);
    dh_free(dh);
    finish_exchange(kex, hash, hashlen, shared_secret);
}

void kexecdh_server(KexState* kex) {
    int nid = kex_ecdh_name_to_nid(kex->name);
    if (nid == -1) fatal("%s: unsupported ECDH curve \"%s\"", __func__, kex->name);
    // A fresh key pair for this exchange alone, freed at the end of the function.
    EVP_PKEY* server_key = kex_ecdh_generate(nid, __func__);
    EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
    if (group == nullptr) fatal("%s: EC_KEY_new_by_curve_name failed", __func__);
    EC_POINT* server_public = key_ec_get_public_point(server_key, group);
    if (server_public == nullptr) fatal("%s: EC_KEY_generate_key failed", __func__);

    KeyRecord *server_host_public, *server_host_private;
    load_host_keys(kex, &server_host_public, &server_host_private);

    debug("expecting VELK2_MSG_KEX_ECDH_INIT");
    packet_read_expect(SSH2_MSG_KEX_ECDH_INIT);
    EC_POINT* client_public = EC_POINT_new(group);
    if (client_public == nullptr) fatal("%s: EC_POINT_new failed", __func__);
    // The point is decoded against the group of the negotiated curve, so the group must exist
    // first.
    packet_get_ecpoint(group, client_public);  // Q_C
    packet_check_eom_at("kexecdhs", __LINE__);
    // A point that is not a proper public key of the curve could reveal the private key through
    // the shared secret, so the check comes before the computation.
    if (key_ec_validate_public(group, client_public) != 0) fatal("%s: invalid client public key", __func__);
    BIGNUM* shared_secret = kex_ecdh_shared_secret(server_key, nid, group, client_public, __func__);

    uint8_t* blob = nullptr;
    uint32_t bloblen = 0;
    key_to_blob(server_host_public, &blob, &bloblen);
    uint8_t* hash;
    uint32_t hashlen;
    kex_ecdh_hash(kex->digest, group, kex->client_version_string, kex->server_version_string,
                  static_cast<const uint8_t*>(buffer_ptr(&kex->peer)), buffer_len(&kex->peer),
                  static_cast<const uint8_t*>(buffer_ptr(&kex->my)), buffer_len(&kex->my), blob, bloblen,
                  client_public, server_public, shared_secret, &hash, &hashlen);
    EC_POINT_clear_free(client_public);
    keep_session_id(kex, hash, hashlen);

    uint8_t* signature = nullptr;
    uint32_t slen = 0;
    if (sign_hash(server_host_private, &signature, &slen, hash, hashlen) < 0)
        fatal("%s: key_sign failed", __func__);
    send_reply(
        SSH2_MSG_KEX_ECDH_REPLY, blob, bloblen,
        [group, server_public] { packet_put_ecpoint(group, server_public); }, signature, slen);

    xfree(signature);
    xfree(blob);
    // The reply's callback uses the point and the group, so both live until it has run.
    EC_POINT_clear_free(server_public);
    EC_GROUP_free(group);
    EVP_PKEY_free(server_key);
    finish_exchange(kex, hash, hashlen, shared_secret);
}

}  // namespace velk

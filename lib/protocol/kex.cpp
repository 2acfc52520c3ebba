/*
 * Runs the protocol-2 key exchange from the first proposal to the new keys, and holds two MD5
 * helpers for protocol 1. kex_setup sends our KEXINIT and installs the handlers; when the peer's
 * arrives, kex_input_kexinit stores it, settles the algorithms and calls the function of the
 * chosen method. kex_derive_keys then parks the key sets in current_keys, where kex_get_newkeys
 * collects them, and kex_finish exchanges NEWKEYS, so derivation has to come before finishing. One
 * KexState serves repeated exchanges.
 */
#include "protocol/kex.h"

#include <cstring>
#include <memory>

#include "crypto/providers.h"
#include "protocol/compat.h"
#include "protocol/dispatch.h"
#include "protocol/kexhash.h"
#include "protocol/packet.h"
#include "protocol/ssh2.h"
#include "support/bufaux.h"
#include "support/log.h"
#include "support/match.h"
#include "support/random.h"
#include "support/xmalloc.h"

namespace velk {

const char* myproposal[PROPOSAL_MAX] = {
    KEX_DEFAULT_KEX, KEX_DEFAULT_PK_ALG, KEX_DEFAULT_ENCRYPT, KEX_DEFAULT_ENCRYPT, KEX_DEFAULT_MAC,
    KEX_DEFAULT_MAC, KEX_DEFAULT_COMP,   KEX_DEFAULT_COMP,    KEX_DEFAULT_LANG,    KEX_DEFAULT_LANG,
};

DirectionKeys* current_keys[MODE_MAX] = {nullptr, nullptr};

namespace {

constexpr uint32_t KEX_COOKIE_LEN = 16;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const {
        EVP_MD_CTX_free(c);
    }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Fixed methods and their digests; the elliptic-curve methods are matched by
// prefix and take the curve's digest.
struct KexMethodRow {
    const char* name;  // null in the end row
    int type;
    const char* digest;
};

const KexMethodRow kex_methods[] = {
    {KEX_DH1, KEX_DH_GRP1_SHA1, "SHA1"},
    {KEX_DH14, KEX_DH_GRP14_SHA1, "SHA1"},
    {KEX_DHGEX_SHA1, KEX_DH_GEX_SHA1, "SHA1"},
    {KEX_DHGEX_SHA256, KEX_DH_GEX_SHA256, "SHA256"},
    {nullptr, -1, nullptr},
};

// Leaves out the terminating NUL, so that strncmp compares the prefix alone and a curve name may
// follow.
constexpr size_t kEcdhPrefixLen = sizeof(KEX_ECDH_SHA2_PREFIX) - 1;

// For an elliptic-curve name the prefix is not enough: the curve must also resolve to a nid, or a
// list naming an unknown curve would pass.
bool kex_name_known(const char* name) {
    for (const KexMethodRow* r = kex_methods; r->name != nullptr; r++)
        if (strcmp(name, r->name) == 0) return true;
    return strncmp(name, KEX_ECDH_SHA2_PREFIX, kEcdhPrefixLen) == 0 && kex_ecdh_name_to_nid(name) != -1;
}

// ---- Negotiation ----

void choose_enc(EncSpec* enc, const char* client, const char* server) {
    char* name = match_list(client, server, nullptr);
    if (name == nullptr) fatal("no matching cipher found: client %s server %s", client, server);
    const CipherDescriptor* c = cipher_by_name(name);
    if (c == nullptr) fatal("matching cipher is not supported: %s", name);
    // The matched string now belongs to enc, and kex_free releases it if the set is still in the
    // KexState. iv and key stay null until kex_derive_keys supplies them; the lengths are needed
    // earlier, for key_material_len.
    enc->name = name;
    enc->enabled = 0;
    enc->iv = nullptr;
    enc->iv_len = cipher_ivlen(c);
    enc->key = nullptr;
    enc->key_len = cipher_keylen(c);
    enc->block_size = cipher_blocksize(c);
    enc->cipher = c;
}

void choose_mac(MacSpec* mac, const char* client, const char* server) {
    char* name = match_list(client, server, nullptr);
    if (name == nullptr) fatal("no matching mac found: client %s server %s", client, server);
    if (mac_setup(mac, name) < 0) fatal("unsupported mac %s", name);
    // mac_setup leaves the name to the caller.
    mac->name = name;
    // This has to happen before kex_negotiate looks for the largest length.
    if (datafellows & VELK_BUG_MAC_KEY16) mac->key_len = 16;
    mac->key = nullptr;
    mac->enabled = 0;
}

void choose_comp(CompSpec* comp, const char* client, const char* server) {
    char* name = match_list(client, server, nullptr);
    if (name == nullptr) fatal("no matching comp found: client %s server %s", client, server);
    if (strcmp(name, "zlib" VELK_AT) == 0)
        comp->type = COMP_DELAYED;
    else if (strcmp(name, "zlib") == 0)
        comp->type = COMP_ZLIB;
    else if (strcmp(name, "none") == 0)
        comp->type = COMP_NONE;
    else
        fatal("unsupported comp %s", name);
    comp->name = name;
}

void choose_kex(KexState* k, const char* client, const char* server) {
    k->name = match_list(client, server, nullptr);
    if (k->name == nullptr) fatal("Unable to negotiate a key exchange method");
    for (const KexMethodRow* r = kex_methods; r->name != nullptr; r++) {
        if (strcmp(k->name, r->name) != 0) continue;
        k->kex_type = r->type;
        k->digest = crypto_digest(r->digest);
        if (k->digest == nullptr) fatal("%s: digest %s unavailable", __func__, r->digest);
        return;
    }
    if (strncmp(k->name, KEX_ECDH_SHA2_PREFIX, kEcdhPrefixLen) == 0) {
        k->kex_type = KEX_ECDH_SHA2;
        k->digest = kex_ecdh_name_to_evpmd(k->name);
        return;
    }
    fatal("bad kex alg %s", k->name);
}

void choose_hostkeyalg(KexState* k, const char* client, const char* server) {
    char* hostkeyalg = match_list(client, server, nullptr);
    if (hostkeyalg == nullptr) fatal("no hostkey alg");
    k->hostkey_type = key_type_from_name(hostkeyalg);
    if (k->hostkey_type == KEY_UNSPEC) fatal("bad hostkey alg '%s'", hostkeyalg);
    k->hostkey_nid = key_type_plain(k->hostkey_type) == KEY_ECDSA ? key_ecdsa_nid_from_name(hostkeyalg) : -1;
    xfree(hostkeyalg);
}

uint32_t max_u32(uint32_t a, uint32_t b) {
    return a > b ? a : b;
}

void negotiate_direction(KexState* kex, int mode, char** cprop, char** sprop) {
    // The zeroing matters: when the cipher authenticates by itself choose_mac is skipped, and the
    // MAC keeps a null name and key length 0, which kex_free and the length search in
    // kex_negotiate rely on.
    DirectionKeys* newkeys = static_cast<DirectionKeys*>(xcalloc(1, sizeof(*newkeys)));
    kex->newkeys[mode] = newkeys;
    // One direction has opposite modes at the two ends: client to server is MODE_OUT for the
    // client and MODE_IN for the server. Both ends thus read the same proposal fields and reach
    // the same choice.
    bool ctos = (!kex->server && mode == MODE_OUT) || (kex->server && mode == MODE_IN);
    int nenc = ctos ? PROPOSAL_ENC_ALGS_CTOS : PROPOSAL_ENC_ALGS_STOC;
    int nmac = ctos ? PROPOSAL_MAC_ALGS_CTOS : PROPOSAL_MAC_ALGS_STOC;
    int ncomp = ctos ? PROPOSAL_COMP_ALGS_CTOS : PROPOSAL_COMP_ALGS_STOC;
    choose_enc(&newkeys->enc, cprop[nenc], sprop[nenc]);
    uint32_t authlen = cipher_authlen(newkeys->enc.cipher);
    if (authlen == 0) choose_mac(&newkeys->mac, cprop[nmac], sprop[nmac]);
    choose_comp(&newkeys->comp, cprop[ncomp], sprop[ncomp]);
    debug("kex: %s %s %s %s", ctos ? "client->server" : "server->client", newkeys->enc.name,
          authlen == 0 ? newkeys->mac.name : "<implicit>", newkeys->comp.name);
}

void kex_negotiate(KexState* kex) {
    int first_kex_follows = 0;
    // Our own lists are parsed back from the stored payload, so the choice is made from what was
    // sent. cprop and sprop then sort both by role, as each choose function takes the client's
    // list first.
    char** my = kex_parse_kexinit(&kex->my, nullptr);
    char** peer = kex_parse_kexinit(&kex->peer, &first_kex_follows);
    char** cprop = kex->server ? peer : my;
    char** sprop = kex->server ? my : peer;

    if (!kex->server) {
        char* roaming = match_list(KEX_RESUME, peer[PROPOSAL_KEX_ALGS], nullptr);
        if (roaming != nullptr) {
            kex->roaming = 1;
            xfree(roaming);
        }
    }
    for (int mode = 0; mode < MODE_MAX; mode++) negotiate_direction(kex, mode, cprop, sprop);
    choose_kex(kex, cprop[PROPOSAL_KEX_ALGS], sprop[PROPOSAL_KEX_ALGS]);
    choose_hostkeyalg(kex, cprop[PROPOSAL_SERVER_HOST_KEY_ALGS], sprop[PROPOSAL_SERVER_HOST_KEY_ALGS]);

    // One length serves all six derived values, so it is the largest that a cipher or MAC of
    // either direction needs. With a 32-byte key, 16-byte block and IV and a 20-byte MAC key the
    // result is 32.
    uint32_t need = 0;
    for (int mode = 0; mode < MODE_MAX; mode++) {
        const DirectionKeys* nk = kex->newkeys[mode];
        need = max_u32(need, nk->enc.key_len);
        need = max_u32(need, nk->enc.block_size);
        need = max_u32(need, nk->enc.iv_len);
        need = max_u32(need, nk->mac.key_len);
    }
    kex->key_material_len = need;

    // A wrong guess of the peer's: its first method packet is dropped.
    if (first_kex_follows && !proposals_match(my, peer) && !(datafellows & VELK_BUG_KEEP_GUESSED_KEX)) {
        // Reading here, before the method function runs, keeps the packet built on the wrong guess
        // from being taken as the method's first message.
        int type = packet_read();
        debug2("skipping next packet (type %u)", static_cast<unsigned>(type));
    }
    kex_proposal_free(my);
    kex_proposal_free(peer);
}

// ---- Key derivation ----

// One value (letter c) of need bytes; the allocation is rounded up to whole
// digests and its size returned in *size.
uint8_t* derive_one_key(const KexState* kex, const uint8_t* hash, uint32_t hashlen, const ByteBuffer* kbuf,
                        uint8_t c, uint32_t need, uint32_t* size) {
    int mdsz = EVP_MD_get_size(kex->digest);
    if (mdsz <= 0) fatal("bad kex md size %d", mdsz);
    uint32_t dsz = static_cast<uint32_t>(mdsz);
    // The digest yields whole blocks, so the room is rounded up: 32 bytes from SHA-1's 20 give (32
    // + 19) / 20 = 2 blocks, 40 bytes. A need of 0 still gets one block, because the first digest
    // is written in any case.
    uint32_t rounded = (need + dsz - 1) / dsz * dsz;
    if (rounded == 0) rounded = dsz;
    auto* digest = static_cast<uint8_t*>(xmalloc(rounded));
    bool with_k = !(datafellows & VELK_BUG_KEX_WITHOUT_K);

    MdCtxPtr md(EVP_MD_CTX_new());
    if (!md) fatal("%s: EVP_MD_CTX_new failed", __func__);
    // K1 = HASH(K || H || c || session_id)
    if (EVP_DigestInit_ex(md.get(), kex->digest, nullptr) != 1 ||
        (with_k && EVP_DigestUpdate(md.get(), buffer_ptr(kbuf), buffer_len(kbuf)) != 1) ||
        EVP_DigestUpdate(md.get(), hash, hashlen) != 1 || EVP_DigestUpdate(md.get(), &c, 1) != 1 ||
        EVP_DigestUpdate(md.get(), kex->session_id, kex->session_id_len) != 1 ||
        EVP_DigestFinal_ex(md.get(), digest, nullptr) != 1)
        fatal("%s: digest failed", __func__);
    // K(j+1) = HASH(K || H || K1 || ... || Kj)
    for (uint32_t have = dsz; have < need; have += dsz) {
        // Each round hashes the blocks made so far and appends the next at digest + have. In the
        // 40-byte example one round runs, at have = 20, and its full digest fits because the room
        // is a whole number of blocks.
        if (EVP_DigestInit_ex(md.get(), kex->digest, nullptr) != 1 ||
            (with_k && EVP_DigestUpdate(md.get(), buffer_ptr(kbuf), buffer_len(kbuf)) != 1) ||
            EVP_DigestUpdate(md.get(), hash, hashlen) != 1 || EVP_DigestUpdate(md.get(), digest, have) != 1 ||
            EVP_DigestFinal_ex(md.get(), digest + have, nullptr) != 1)
            fatal("%s: digest failed", __func__);
    }
    *size = rounded;
    return digest;
}

}  // namespace

// ---- Set-up, KEXINIT and NEWKEYS ----

void kex_proposal_to_buffer(const char* const proposal[PROPOSAL_MAX], ByteBuffer* b) {
    // The payload starts at the cookie, since the message type is given to packet_start instead;
    // kex_send_kexinit and kex_parse_kexinit depend on that offset.
    buffer_clear(b);
    // The cookie is filled in when KEXINIT goes out.
    memset(buffer_append_space(b, KEX_COOKIE_LEN), 0, KEX_COOKIE_LEN);
    for (int i = 0; i < PROPOSAL_MAX; i++) buffer_put_cstring(b, proposal[i]);
    buffer_put_char(b, 0);  // first_kex_packet_follows
    buffer_put_int(b, 0);   // reserved
}

char** kex_parse_kexinit(const ByteBuffer* payload, int* first_kex_follows) {
    // Reading consumes a buffer, so the fields are taken from a copy and the stored payload stays
    // whole; the protocol's exchange hash covers both KEXINIT payloads.
    ByteBuffer b;
    buffer_init(&b);
    buffer_append(&b, buffer_ptr(payload), buffer_len(payload));
    auto** proposal = static_cast<char**>(xcalloc(PROPOSAL_MAX, sizeof(char*)));
    buffer_consume(&b, KEX_COOKIE_LEN);  // cookie
    for (int i = 0; i < PROPOSAL_MAX; i++) {
        proposal[i] = buffer_get_cstring(&b, nullptr);  // name-list
        debug2("kex_parse_kexinit: %s", proposal[i]);
    }
    int follows = buffer_get_char(&b);  // first_kex_packet_follows
    if (first_kex_follows != nullptr) *first_kex_follows = follows;
    debug2("kex_parse_kexinit: first_kex_follows %d ", follows);
    uint32_t reserved = buffer_get_int(&b);  // reserved
    debug2("kex_parse_kexinit: reserved %u ", reserved);
    buffer_free(&b);
    return proposal;
}

void kex_proposal_free(char** proposal) {
    for (int i = 0; i < PROPOSAL_MAX; i++)
        if (proposal[i] != nullptr) xfree(proposal[i]);
    xfree(proposal);
}

// A guess is right when both sides put the same name first in the two lists checked, whatever
// follows: "a,b" and "a,c" match. The lengths are compared too, or "ab" would match "abc" over its
// two characters.
int proposals_match(char* const my[PROPOSAL_MAX], char* const peer[PROPOSAL_MAX]) {
    static const int check[] = {PROPOSAL_KEX_ALGS, PROPOSAL_SERVER_HOST_KEY_ALGS, -1};
    for (const int* idx = check; *idx != -1; idx++) {
        const char* m = my[*idx];
        const char* p = peer[*idx];
        size_t mlen = strcspn(m, ",");
        size_t plen = strcspn(p, ",");
        if (mlen != plen || strncmp(m, p, mlen) != 0) {
            debug2("proposal mismatch: my %s peer %s", m, p);
            return 0;
        }
    }
    debug2("proposals match");
    return 1;
}

void kex_protocol_error(int type, uint32_t seq, void* ctxt) {
    (void)ctxt;
    error("Hm, kex protocol error: type %d seq %u", type, seq);
}

void kex_dispatch_reset() {
    // The order counts: KEXINIT lies within the transport range, so filling the range second would
    // overwrite its handler.
    dispatch_range(SSH2_MSG_TRANSPORT_MIN, SSH2_MSG_TRANSPORT_MAX, kex_protocol_error);
    dispatch_set(SSH2_MSG_KEXINIT, kex_input_kexinit);
}

KexState* kex_setup(const char* const proposal[PROPOSAL_MAX]) {
    // The zeroed state has no role or method functions yet. The caller sets server and kex[]
    // before packets are dispatched, and passes the state as the dispatch context, which
    // kex_input_kexinit requires.
    auto* kex = static_cast<KexState*>(xcalloc(1, sizeof(KexState)));
    buffer_init(&kex->my);
    buffer_init(&kex->peer);
    kex_proposal_to_buffer(proposal, &kex->my);
    kex->done = 0;
    kex_send_kexinit(kex);
    kex_dispatch_reset();
    return kex;
}

void kex_free(KexState* kex) {
    if (kex == nullptr) return;
    // Sets still here were negotiated but not derived, as kex_derive_keys moves each set to
    // current_keys; their iv and key are therefore null and need no release.
    for (int mode = 0; mode < MODE_MAX; mode++) {
        DirectionKeys* nk = kex->newkeys[mode];
        if (nk == nullptr) continue;
        mac_clear(&nk->mac);
        if (nk->enc.name != nullptr) xfree(nk->enc.name);
        if (nk->mac.name != nullptr) xfree(nk->mac.name);
        if (nk->comp.name != nullptr) xfree(nk->comp.name);
        xfree(nk);
    }
    buffer_free(&kex->my);
    buffer_free(&kex->peer);
    if (kex->name != nullptr) xfree(kex->name);
    if (kex->session_id != nullptr) {
        explicit_bzero(kex->session_id, kex->session_id_len);
        xfree(kex->session_id);
    }
    explicit_bzero(kex, sizeof(*kex));
    xfree(kex);
}

void kex_send_kexinit(KexState* kex) {
    if (kex == nullptr) {
        error("kex_send_kexinit: no kex, cannot rekey");
        return;
    }
    // The flag stays up from sending until kex_finish, so an exchange sends one KEXINIT whichever
    // side starts it.
    if (kex->flags & KEX_INIT_SENT) {
        debug("KEX_INIT_SENT");
        return;
    }
    kex->done = 0;
    if (buffer_len(&kex->my) < KEX_COOKIE_LEN) fatal("kex_send_kexinit: kex proposal too short");
    // The stored payload keeps the cookie actually sent.
    auto* cookie = static_cast<uint8_t*>(buffer_ptr(&kex->my));
    // Each 32-bit draw fills four bytes, lowest byte first, so the 16 bytes take four draws; a
    // draw of 0x11223344 gives 44 33 22 11. A fresh cookie replaces the previous one at each
    // exchange.
    uint32_t rnd = 0;
    for (uint32_t i = 0; i < KEX_COOKIE_LEN; i++) {
        if (i % 4 == 0) rnd = arc4random();
        cookie[i] = static_cast<uint8_t>(rnd);
        rnd >>= 8;
    }
    packet_start(SSH2_MSG_KEXINIT);
    packet_put_raw(buffer_ptr(&kex->my), buffer_len(&kex->my));
    packet_send();
    debug("VELK2_MSG_KEXINIT sent");
    kex->flags |= KEX_INIT_SENT;
}

void kex_input_kexinit(int type, uint32_t seq, void* ctxt) {
    (void)type;
    (void)seq;
    auto* kex = static_cast<KexState*>(ctxt);
    debug("VELK2_MSG_KEXINIT received");
    if (kex == nullptr) fatal("kex_input_kexinit: no kex, cannot rekey");

    uint32_t dlen = 0;
    // The payload is copied before the walk below consumes it. kex->peer has to be empty here,
    // since the bytes are appended; kex_finish clears it after each exchange.
    const void* ptr = packet_get_raw(&dlen);
    buffer_append(&kex->peer, ptr, dlen);

    // Walk the fields so that the end-of-message check sees the whole body.
    for (uint32_t i = 0; i < KEX_COOKIE_LEN; i++) packet_get_char();           // cookie
    for (int i = 0; i < PROPOSAL_MAX; i++) xfree(packet_get_string(nullptr));  // name-list
    packet_get_char();                                                         // first_kex_packet_follows
    packet_get_int();                                                          // reserved
    packet_check_eom();

    // Our KEXINIT has to be out before the method function below sends its own messages.
    kex_send_kexinit(kex);  // nothing when already sent
    kex_negotiate(kex);

    if (kex->kex_type >= 0 && kex->kex_type < KEX_MAX && kex->kex[kex->kex_type] != nullptr)
        kex->kex[kex->kex_type](kex);
    else
        fatal("Unsupported key exchange %d", kex->kex_type);
}

void kex_finish(KexState* kex) {
    kex_dispatch_reset();
    packet_start(SSH2_MSG_NEWKEYS);
    packet_send();
    // The packet layer switches its outgoing keys right after NEWKEYS.
    debug("VELK2_MSG_NEWKEYS sent");
    debug("expecting VELK2_MSG_NEWKEYS");
    packet_read_expect(SSH2_MSG_NEWKEYS);
    packet_check_eom();
    debug("VELK2_MSG_NEWKEYS received");
    // From here the state is ready for another exchange: the peer payload is emptied because the
    // next one is appended, the sent flag drops so that KEXINIT can go out again, and the name is
    // nulled so that kex_free does not free it twice.
    kex->done = 1;
    buffer_clear(&kex->peer);
    kex->flags &= ~KEX_INIT_SENT;
    xfree(kex->name);
    kex->name = nullptr;
}

void kex_derive_keys(KexState* kex, const uint8_t* hash, uint32_t hashlen, const BIGNUM* shared_secret) {
    ByteBuffer kbuf;
    buffer_init(&kbuf);
    buffer_put_bignum2(&kbuf, shared_secret);

    uint8_t* keys[6];
    uint32_t sizes[6];
    // The letters run from A at i = 0 to F at i = 5. session_id must already be set, as the first
    // block of each value includes it.
    for (int i = 0; i < 6; i++)
        keys[i] = derive_one_key(kex, hash, hashlen, &kbuf, static_cast<uint8_t>('A' + i),
                                 kex->key_material_len, &sizes[i]);
    buffer_free(&kbuf);  // zero-fills the encoded secret

    debug2("kex_derive_keys");
    for (int mode = 0; mode < MODE_MAX; mode++) {
        DirectionKeys* nk = kex->newkeys[mode];
        // Ownership moves to current_keys; with this slot nulled, kex_free does not release a set
        // that is in use elsewhere.
        kex->newkeys[mode] = nullptr;
        current_keys[mode] = nk;
        bool ctos = (!kex->server && mode == MODE_OUT) || (kex->server && mode == MODE_IN);
        // A client's MODE_OUT has base 0 and takes keys[0], keys[2] and keys[4]; its MODE_IN takes
        // keys[1], keys[3] and keys[5], so each buffer gets one owner. The size fields hold the
        // rounded allocation, which may exceed the length the cipher uses.
        int base = ctos ? 0 : 1;  // A, C, E client to server; B, D, F the other way
        nk->enc.iv = keys[base];
        nk->enc.iv_size = sizes[base];
        nk->enc.key = keys[base + 2];
        nk->enc.key_size = sizes[base + 2];
        nk->mac.key = keys[base + 4];
        nk->mac_key_size = sizes[base + 4];
    }
}

DirectionKeys* kex_get_newkeys(int mode) {
    // Ownership passes to the caller; a second call without a new derivation returns null.
    DirectionKeys* ret = current_keys[mode];
    current_keys[mode] = nullptr;
    return ret;
}

int kex_names_valid(const char* names) {
    if (names == nullptr || *names == '\0') return 0;
    char* s = xstrdup(names);
    char* cp = s;
    // The scan ends at the first empty name.
    for (char* p = strsep(&cp, ","); p != nullptr && *p != '\0'; p = strsep(&cp, ",")) {
        if (!kex_name_known(p)) {
            error("Unsupported KEX algorithm \"%.100s\"", p);
            xfree(s);
            return 0;
        }
    }
    debug3("kex names ok: [%s]", names);
    xfree(s);
    return 1;
}

void derive_velk1_session_id(const BIGNUM* host_modulus, const BIGNUM* server_modulus,
                             const uint8_t cookie[8], uint8_t id[16]) {
    int hlen = BN_num_bytes(host_modulus);
    // The upper bound is the size of nbuf, as BN_bn2bin takes no limit of its own. A 1024-bit
    // modulus gives 128 bytes.
    if (hlen < 64 || hlen > 2048) fatal("%s: bad host modulus (len %d)", __func__, hlen);
    int slen = BN_num_bytes(server_modulus);
    if (slen < 64 || slen > 2048) fatal("%s: bad server modulus (len %d)", __func__, slen);
    uint8_t nbuf[2048];
    uint8_t obuf[EVP_MAX_MD_SIZE];
    unsigned int olen = 0;
    MdCtxPtr md(EVP_MD_CTX_new());
    const EVP_MD* md5 = crypto_digest("MD5");
    if (!md || md5 == nullptr || EVP_DigestInit_ex(md.get(), md5, nullptr) != 1)
        fatal("%s: digest init failed", __func__);
    // The id is MD5 over host modulus, server modulus and cookie; both ends must keep this order
    // or their ids differ. nbuf can be reused because each update has already taken in its bytes.
    if (BN_bn2bin(host_modulus, nbuf) != hlen || EVP_DigestUpdate(md.get(), nbuf, hlen) != 1 ||
        BN_bn2bin(server_modulus, nbuf) != slen || EVP_DigestUpdate(md.get(), nbuf, slen) != 1 ||
        EVP_DigestUpdate(md.get(), cookie, 8) != 1 || EVP_DigestFinal_ex(md.get(), obuf, &olen) != 1 ||
        olen != 16)
        fatal("%s: digest failed", __func__);
    memcpy(id, obuf, 16);
    explicit_bzero(nbuf, sizeof(nbuf));
    explicit_bzero(obuf, sizeof(obuf));
    EVP_MD_CTX_reset(md.get());
}

int velk1_challenge_response(const BIGNUM* challenge, const uint8_t session_id[16], uint8_t response[16]) {
    int len = BN_num_bytes(challenge);
    // Zero has no bytes and is refused, as is a number too long for the 32-byte buffer.
    if (len <= 0 || len > 32) return -1;
    uint8_t buf[32] = {};
    // BN_bn2bin drops leading zeros, so the number is right-aligned: a 31-byte challenge starts at
    // buf + 1 and buf[0] stays 0. The hash then covers a fixed 32 bytes whatever the challenge's
    // length.
    BN_bn2bin(challenge, buf + 32 - len);
    uint8_t obuf[EVP_MAX_MD_SIZE];
    unsigned int olen = 0;
    MdCtxPtr md(EVP_MD_CTX_new());
    const EVP_MD* md5 = crypto_digest("MD5");
    if (!md || md5 == nullptr || EVP_DigestInit_ex(md.get(), md5, nullptr) != 1 ||
        EVP_DigestUpdate(md.get(), buf, sizeof(buf)) != 1 ||
        EVP_DigestUpdate(md.get(), session_id, 16) != 1 || EVP_DigestFinal_ex(md.get(), obuf, &olen) != 1 ||
        olen != 16)
        fatal("%s: digest failed", __func__);
    memcpy(response, obuf, 16);
    explicit_bzero(buf, sizeof(buf));
    explicit_bzero(obuf, sizeof(obuf));
    return 0;
}

KexState* xxx_kex = nullptr;
uint8_t* session_id2 = nullptr;
uint32_t session_id2_len = 0;

}  // namespace velk

/*
 * Runs the server half of the protocol-1 key exchange, from the random cookie to the first
 * encrypted packet. do_velk1_kex sends both public keys, reads the number the client encrypted
 * twice, has it decrypted and reduces it to a session key and session id. A failed decryption
 * travels on as a count instead of ending the exchange, so the same messages follow in either
 * case. The keys and the secret come from sensitive_data, which is destroyed once the session key
 * exists; nothing after that point may use them.
 */
#include "server/base/kex1_server.h"

#include <cstring>
#include <vector>

#include <openssl/evp.h>

#include "crypto/cipher.h"
#include "crypto/key.h"
#include "crypto/providers.h"
#include "crypto/ossl_ptr.h"
#include "crypto/rsa.h"
#include "protocol/kex.h"
#include "protocol/packet.h"
#include "protocol/ssh1.h"
#include "server/base/hostkeys.h"
#include "server/base/monitor_wrap.h"
#include "server/base/servconf.h"
#include "support/canohost.h"
#include "support/log.h"
#include "support/random.h"

namespace velk {

uint8_t session_id[16];

namespace {

// Smallest gap in bits between the two moduli, which leaves room for the inner encryption's result
// and its padding under the larger key. Beside a 1024-bit host key, the server key needs at most
// 896 or at least 1152 bits.
constexpr int VELK_KEY_BITS_RESERVED = 128;
constexpr size_t SESSION_KEY_LEN = 32;

BnPtr modulus(const KeyRecord* k) {
    return BnPtr(key_pkey_get_bn(k->rsa, "n"));
}

BnPtr exponent(const KeyRecord* k) {
    return BnPtr(key_pkey_get_bn(k->rsa, "e"));
}

// One decryption in place: 1 when it failed (the number is then unchanged).
int decrypt_with(BIGNUM* v, const KeyRecord* k) {
    return rsa_private_decrypt(v, v, k->rsa) <= 0 ? 1 : 0;
}

void put_public_key(const KeyRecord* k) {
    packet_put_int(key_size(k));           // bits
    packet_put_bignum(exponent(k).get());  // exponent
    packet_put_bignum(modulus(k).get());   // modulus
}

// Bit n stands for authentication method number n, so the client is offered just what the
// configuration enables.
uint32_t supported_authentications() {
    uint32_t auth_mask = 0;
    if (options.rhosts_rsa_authentication) auth_mask |= 1U << SSH_AUTH_RHOSTS_RSA;
    if (options.rsa_authentication) auth_mask |= 1U << SSH_AUTH_RSA;
    if (options.challenge_response_authentication) auth_mask |= 1U << SSH_AUTH_TIS;
    if (options.password_authentication) auth_mask |= 1U << SSH_AUTH_PASSWORD;
    return auth_mask;
}

void send_public_keys(const uint8_t cookie[8]) {
    packet_start(SSH_SMSG_PUBLIC_KEY);
    packet_put_raw(cookie, 8);                       // anti-spoofing cookie
    put_public_key(sensitive_data.ephemeral_key);    // server key
    put_public_key(sensitive_data.v1_host_key);      // host key
    packet_put_int(SSH_PROTOFLAG_HOST_IN_FWD_OPEN);  // protocol flags
    packet_put_int(cipher_mask_velk1(0));            // supported ciphers
    packet_put_int(supported_authentications());     // supported authentications
    packet_send();
    // The client can answer only once it has the keys, so the output is flushed before the caller
    // starts to wait.
    packet_write_wait();
    debug("Sent %d bit server key and %d bit host key.", key_size(sensitive_data.ephemeral_key),
          key_size(sensitive_data.v1_host_key));
}

// Reads the session-key message up to the encrypted integer: the cipher.
int read_session_key_message(const uint8_t cookie[8], BIGNUM* session_key_int) {
    int cipher_type = static_cast<int>(packet_get_char());  // cipher
    // The range test must come first: shifting a 32-bit value by 32 or more is undefined. The mask
    // then limits the choice to ciphers that were offered.
    if (cipher_type >= 32 || !(cipher_mask_velk1(0) & (1U << cipher_type)))
        packet_disconnect("Warning: client selects unsupported cipher.");
    // Echoing the cookie shows that the client really receives what is sent to its address.
    for (int i = 0; i < 8; i++)
        if (cookie[i] != packet_get_char())  // cookie
            packet_disconnect("IP Spoofing check bytes do not match.");
    debug("Encryption type: %.200s", cipher_name(cipher_type));
    packet_get_bignum(session_key_int);           // encrypted session key
    packet_set_protocol_flags(packet_get_int());  // protocol flags
    packet_check_eom();
    return cipher_type;
}

// out = MD5(a, then b, then the protocol-1 secret).
void md5_of(const uint8_t* a, size_t alen, const uint8_t* b, size_t blen, uint8_t out[16]) {
    // Sized for the largest digest, because the final call writes as many bytes as the digest
    // yields; the length is then required to be 16. The blen test lets callers pass a null b.
    uint8_t obuf[EVP_MAX_MD_SIZE];
    unsigned int olen = 0;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const EVP_MD* md5 = crypto_digest("MD5");
    if (md == nullptr || md5 == nullptr || EVP_DigestInit_ex(md, md5, nullptr) != 1 ||
        EVP_DigestUpdate(md, a, alen) != 1 || (blen > 0 && EVP_DigestUpdate(md, b, blen) != 1) ||
        EVP_DigestUpdate(md, sensitive_data.v1_secret, sizeof(sensitive_data.v1_secret)) != 1 ||
        EVP_DigestFinal_ex(md, obuf, &olen) != 1 || olen != 16)
        fatal("%s: digest failed", "do_velk1_kex");
    EVP_MD_CTX_free(md);
    memcpy(out, obuf, 16);
    explicit_bzero(obuf, sizeof(obuf));
}

}  // namespace

int velk1_session_key(BIGNUM* session_key_int) {
    const KeyRecord* server_key = sensitive_data.ephemeral_key;
    const KeyRecord* host_key = sensitive_data.v1_host_key;
    BnPtr server_n = modulus(server_key);
    BnPtr host_n = modulus(host_key);
    int server_bits = BN_num_bits(server_n.get());
    int host_bits = BN_num_bits(host_n.get());
    int rsafail = 0;
    // The client encrypts under the smaller modulus first, so the larger one has to be undone
    // first. Both decryptions run even when the first fails, and the second then works on the
    // unchanged number.
    if (BN_cmp(server_n.get(), host_n.get()) > 0) {
        if (server_bits < host_bits + VELK_KEY_BITS_RESERVED)
            fatal("do_connection: %s: server_key %d < host_key %d + VELK_KEY_BITS_RESERVED %d",
                  get_remote_ipaddr(), server_bits, host_bits, VELK_KEY_BITS_RESERVED);
        rsafail += decrypt_with(session_key_int, server_key);
        rsafail += decrypt_with(session_key_int, host_key);
    } else {
        if (host_bits < server_bits + VELK_KEY_BITS_RESERVED)
            fatal("do_connection: %s: host_key %d < server_key %d + VELK_KEY_BITS_RESERVED %d",
                  get_remote_ipaddr(), host_bits, server_bits, VELK_KEY_BITS_RESERVED);
        rsafail += decrypt_with(session_key_int, host_key);
        rsafail += decrypt_with(session_key_int, server_key);
    }
    return rsafail;
}

int velk1_derive_session_key(const BIGNUM* session_key_int, int failures, const uint8_t sid_in[16],
                             uint8_t key[32], uint8_t sid_out[16]) {
    // The number may have fewer than 32 significant bytes; the zeros supply its leading ones.
    memset(key, 0, SESSION_KEY_LEN);
    if (failures == 0) {
        // The masking is done on a copy, since the fake key below is derived from the whole
        // integer. A number already shorter than 256 bits stays as it is.
        BnPtr low(BN_dup(session_key_int));
        if (!low) fatal("%s: BN_dup failed", __func__);
        BN_mask_bits(low.get(), 8 * SESSION_KEY_LEN);
        int len = BN_num_bytes(low.get());
        if (len < 0 || static_cast<size_t>(len) > SESSION_KEY_LEN) {
            error("do_velk1_kex: bad session key len from %s: session_key_int %d > sizeof(session_key) %lu",
                  get_remote_ipaddr(), len, static_cast<unsigned long>(SESSION_KEY_LEN));
            failures++;
        } else {
            // Right-aligned: a 30-byte number is written from key + 2 and leaves key[0] and key[1]
            // zero.
            BN_bn2bin(low.get(), key + SESSION_KEY_LEN - len);
            memcpy(sid_out, sid_in, 16);
            // The id is mixed into the first 16 bytes only; the other 16 stay as decrypted.
            for (int i = 0; i < 16; i++) key[i] ^= sid_in[i];
            return 0;
        }
    }
    // Derived from what the client sent and our secret, so that a failure
    // gives the same key every time for the same input.
    std::vector<uint8_t> b(static_cast<size_t>(BN_num_bytes(session_key_int)));
    BN_bn2bin(session_key_int, b.data());
    // The first half is the digest of the number and the secret; the second also takes in the
    // first half, so the two differ. Their XOR becomes the session id.
    md5_of(b.data(), b.size(), nullptr, 0, key);
    md5_of(key, 16, b.data(), b.size(), key + 16);
    // A client may send 0: the vector is then empty and has no storage.
    if (!b.empty()) explicit_bzero(b.data(), b.size());
    for (int i = 0; i < 16; i++) sid_out[i] = key[i] ^ key[i + 16];
    return 1;
}

void do_velk1_kex() {
    uint8_t cookie[8];
    arc4random_buf(cookie, sizeof(cookie));
    send_public_keys(cookie);

    packet_read_expect(SSH_CMSG_SESSION_KEY);
    BnPtr session_key_int(BN_new());
    if (!session_key_int) fatal("do_velk1_kex: BN_new failed");
    int cipher_type = read_session_key_message(cookie, session_key_int.get());

    // Under privilege separation this goes to the monitor, which decrypts in place of this process
    // and returns the number with the failure count.
    int rsafail = PRIVSEP(velk1_session_key(session_key_int.get()));
    uint8_t sid[16] = {};
    // After a failure sid stays zero and unused, because the derivation then makes its own id.
    if (rsafail == 0) {
        BnPtr server_n = modulus(sensitive_data.ephemeral_key);
        BnPtr host_n = modulus(sensitive_data.v1_host_key);
        derive_velk1_session_id(host_n.get(), server_n.get(), cookie, sid);
    }
    uint8_t session_key[SESSION_KEY_LEN];
    if (velk1_derive_session_key(session_key_int.get(), rsafail, sid, session_key, session_id) != 0)
        logit("do_connection: generating a fake encryption key");

    // Must follow the derivation, whose fake key needs the protocol-1 secret that is wiped here.
    // The monitor did not see the id being made, so it is told next.
    destroy_sensitive_data();
    if (use_privsep) mm_velk1_session_id(session_id);
    session_key_int.reset();

    // Set before the success message, which thereby becomes the first packet sent encrypted.
    packet_set_encryption_key(session_key, SESSION_KEY_LEN, cipher_type);
    explicit_bzero(session_key, sizeof(session_key));
    debug("Received session key; encryption turned on.");

    packet_start(SSH_SMSG_SUCCESS);
    packet_send();
    packet_write_wait();
}

}  // namespace velk

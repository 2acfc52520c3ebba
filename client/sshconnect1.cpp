/*
 * Drives the client's half of protocol 1 from the server's first key message to a finished login.
 * velk_kex must run first: it reads the server's keys and method mask, has the host key checked,
 * sends a fresh session key and switches encryption on. It leaves the mask and the session id in
 * file-level variables on which velk_userauth1 and the challenge answers depend. Login then runs
 * in lock step: a helper sends a message, waits until it is written and reads the reply itself,
 * returning 1 for accepted and 0 for refused. A reply of an unexpected type ends the connection.
 */
#include "client/sshconnect1.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "client/readconf.h"
#include "client/sshconnect.h"
#include "crypto/authfile.h"
#include "crypto/cipher.h"
#include "crypto/key.h"
#include "crypto/ossl_ptr.h"
#include "crypto/rsa.h"
#include "protocol/compat.h"
#include "protocol/kex.h"
#include "protocol/packet.h"
#include "protocol/ssh1.h"
#include "support/log.h"
#include "support/random.h"
#include "support/readpass.h"
#include "support/vis.h"
#include "support/xmalloc.h"
#include "tools/authfd.h"

namespace velk {

namespace {

// Least difference in bits between the two moduli: a 768-bit key needs a partner of at least 896
// bits.
constexpr int VELK_KEY_BITS_RESERVED = 128;
// Control bytes come out in octal, such as \033 for escape, and backslashes already in the text
// are not doubled.
constexpr int VIS_UNTRUSTED = VIS_SAFE | VIS_OCTAL | VIS_NOSLASH;

// The server's mask of authentication methods, and this connection's id.
uint32_t supported_authentications = 0;
// Filled by velk_kex from both moduli and the cookie. It masks half of the session key and enters
// the RSA challenge responses, which ties an answer to this connection.
uint8_t session_id[16];

// A failed allocation ends the process here, so callers use the result without testing it.
BnPtr new_bn() {
    BnPtr b(BN_new());
    if (!b) fatal("velk_kex: BN_new failed");
    return b;
}

BnPtr modulus(const KeyRecord* k) {
    return BnPtr(key_pkey_get_bn(k->rsa, "n"));
}

// Waits until the output is written, because the callers go on to block in packet_read and the
// server cannot answer a request still held in the buffer.
void send_packet() {
    packet_send();
    packet_write_wait();
}

// The method number is a bit position, not a mask: method 3 is offered when the bit of value 8 is
// set.
bool offered(int method) {
    return (supported_authentications & (1U << method)) != 0;
}

// A protocol-1 public key of the server's message: bits, exponent, modulus.
KeyRecord* read_public_key(const char* what) {
    // The announced size only serves the comparison below. A mismatch is logged and the exchange
    // goes on with the size measured from the modulus.
    uint32_t bits = packet_get_int();  // bits
    BnPtr e = new_bn(), n = new_bn();
    packet_get_bignum(e.get());  // exponent
    packet_get_bignum(n.get());  // modulus
    int rbits = BN_num_bits(n.get());
    if (bits != static_cast<uint32_t>(rbits)) {
        logit("Warning: Server lies about size of server %s key: actual size is %d bits vs. announced %d.",
              what, rbits, bits);
        logit("Warning: This may be due to an old implementation of velk.");
    }
    KeyRecord* k = key_new(KEY_RSA1);
    // The null arguments are the private parts, so this key can encrypt and be compared but cannot
    // answer a challenge.
    k->rsa = key_rsa_pkey_new(n.get(), e.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (k->rsa == nullptr) packet_disconnect("Bad server %s key.", what);
    return k;
}

// The session key encrypted first under the key of the smaller modulus.
void encrypt_session_key(BIGNUM* key, const KeyRecord* server_key, const KeyRecord* host_key) {
    // The output of the first encryption is the input of the second, so it has to be smaller than
    // the second modulus with room left for padding. With a 768-bit server key and a 1024-bit host
    // key, 1024 >= 768 + 128 holds and the server key goes first. Two 1024-bit keys end the
    // process whichever modulus is larger, since 1024 < 1152.
    BnPtr server_n = modulus(server_key), host_n = modulus(host_key);
    int server_bits = BN_num_bits(server_n.get()), host_bits = BN_num_bits(host_n.get());
    const KeyRecord* first = server_key;
    const KeyRecord* second = host_key;
    if (BN_cmp(server_n.get(), host_n.get()) < 0) {
        if (host_bits < server_bits + VELK_KEY_BITS_RESERVED)
            fatal("respond_to_rsa_challenge: host_key %d < server_key %d + VELK_KEY_BITS_RESERVED %d",
                  host_bits, server_bits, VELK_KEY_BITS_RESERVED);
    } else {
        // Equal moduli also arrive here and fail, as a size is less than itself plus 128.
        if (server_bits < host_bits + VELK_KEY_BITS_RESERVED)
            fatal("respond_to_rsa_challenge: server_key %d < host_key %d + VELK_KEY_BITS_RESERVED %d",
                  server_bits, host_bits, VELK_KEY_BITS_RESERVED);
        first = host_key;
        second = server_key;
    }
    // Both calls work in place on key. The server has to undo them in reverse order, so swapping
    // them would make the session key unreadable to it.
    rsa_public_encrypt(key, key, first->rsa);
    rsa_public_encrypt(key, key, second->rsa);
}

// The cipher to use from the setting, the client's and the server's masks.
int choose_cipher(uint32_t server_mask) {
    uint32_t client_mask = cipher_mask_velk1(1);
    int cipher = options.cipher;
    if (cipher == SSH_CIPHER_NOT_SET) {
        // Without a setting, 3DES is taken if both masks have it. Otherwise cipher keeps its unset
        // value and goes on to the last check.
        if (client_mask & server_mask & (1U << SSH_CIPHER_3DES)) cipher = SSH_CIPHER_3DES;
    } else if (cipher < 0 || cipher >= 32 || !(client_mask & (1U << cipher))) {
        // The range test comes before the shift because shifting a 32-bit value by 32 or more is
        // undefined. A setting the client cannot use is replaced, not refused; the server's mask
        // still has to contain the replacement.
        logit("No valid VELK1 cipher, using %.100s instead.", cipher_name(SSH_CIPHER_3DES));
        cipher = SSH_CIPHER_3DES;
    }
    if (cipher < 0 || !(server_mask & (1U << cipher)))
        fatal("Selected cipher type %.100s not supported by server.", cipher_name(cipher));
    debug("Encryption type: %.100s", cipher_name(cipher));
    return cipher;
}

// Reads a challenge integer; the message must end after it.
BnPtr read_challenge() {
    BnPtr challenge = new_bn();
    packet_get_bignum(challenge.get());  // encrypted challenge
    packet_check_eom();
    return challenge;
}

// The sixteen bytes go out one by one, without a length in front. Once the server has sent an RSA
// challenge, this message must follow even when there is no real answer, or the two sides fall out
// of step.
void send_response(const unsigned char response[16]) {
    packet_start(SSH_CMSG_AUTH_RSA_RESPONSE);
    for (int i = 0; i < 16; i++) packet_put_char(response[i]);  // response
    send_packet();
}

void respond_to_rsa_challenge(BIGNUM* challenge, const KeyRecord* prv) {
    // Decrypts in place, so host_key or identity passed as prv must hold its private half. The
    // plain challenge then replaces the encrypted one in the caller's number.
    if (rsa_private_decrypt(challenge, challenge, prv->rsa) <= 0)
        packet_disconnect("respond_to_rsa_challenge: rsa_private_decrypt failed");
    unsigned char response[16];
    // Combines the decrypted challenge with session_id into the 16-byte response; a challenge of
    // unusable length ends the connection.
    if (velk1_challenge_response(challenge, session_id, response) != 0)
        packet_disconnect("respond_to_rsa_challenge: bad challenge length %d", BN_num_bytes(challenge));
    debug("Sending response to host key RSA challenge.");
    send_response(response);
    explicit_bzero(response, sizeof(response));
}

// After a challenge was answered: 1 accepted, 0 refused.
int read_rsa_verdict(const char* accepted, const char* refused) {
    // Both outcomes leave no reply outstanding, so the caller may start another method at once. A
    // null refused text means that the caller logs the refusal itself.
    int type = packet_read();
    if (type == SSH_SMSG_SUCCESS) {
        debug("%s", accepted);
        return 1;
    }
    if (type != SSH_SMSG_FAILURE) packet_disconnect("Protocol error waiting RSA auth response: %d", type);
    if (refused != nullptr) debug("%s", refused);
    return 0;
}

// Sends the modulus; the challenge, or null when the server refused the key.
BnPtr ask_rsa_challenge(const BIGNUM* n) {
    // Sending the modulus alone asks whether the key would be accepted, before any private key is
    // loaded. A null result needs no further message; a challenge obliges the caller to send a
    // response and read the verdict.
    packet_start(SSH_CMSG_AUTH_RSA);
    packet_put_bignum(n);  // modulus
    send_packet();
    int type = packet_read();
    if (type == SSH_SMSG_FAILURE) {
        debug("Server refused our key.");
        return nullptr;
    }
    if (type != SSH_SMSG_AUTH_RSA_CHALLENGE)
        packet_disconnect("Protocol error during RSA authentication: %d", type);
    BnPtr challenge = read_challenge();
    debug("Received RSA challenge from server.");
    return challenge;
}

// Offers the client's host key together with the local user name. host_key must be a loaded
// private key, because the same record answers the challenge.
int try_rhosts_rsa_authentication(const char* local_user, const KeyRecord* host_key) {
    debug("Trying rhosts or /etc/hosts.equiv with RSA host authentication.");
    BnPtr e(key_pkey_get_bn(host_key->rsa, "e"));
    BnPtr n = modulus(host_key);
    packet_start(SSH_CMSG_AUTH_RHOSTS_RSA);
    packet_put_cstring(local_user);                               // client user
    packet_put_int(static_cast<uint32_t>(BN_num_bits(n.get())));  // bits
    packet_put_bignum(e.get());                                   // exponent
    packet_put_bignum(n.get());                                   // modulus
    send_packet();
    int type = packet_read();
    if (type == SSH_SMSG_FAILURE) {
        debug("Server refused our rhosts authentication or host key.");
        return 0;
    }
    if (type != SSH_SMSG_AUTH_RSA_CHALLENGE)
        packet_disconnect("Protocol error during RSA authentication: %d", type);
    BnPtr challenge = read_challenge();
    debug("Received RSA challenge for host key from server.");
    respond_to_rsa_challenge(challenge.get(), host_key);
    return read_rsa_verdict("Rhosts or /etc/hosts.equiv with RSA host authentication accepted by server.",
                            "Rhosts or /etc/hosts.equiv with RSA host authentication refused.");
}

int try_agent_authentication() {
    AgentConnection* auth = velk_get_authentication_connection();
    // No agent counts as a refusal, and the identity files are tried next.
    if (auth == nullptr) return 0;
    char* comment = nullptr;
    for (KeyRecord* key = velk_get_first_identity(auth, &comment, 1); key != nullptr;
         key = velk_get_next_identity(auth, &comment, 1)) {
        debug("Trying RSA authentication via agent with '%.100s'", comment);
        // The agent call hands over a new comment with each identity, so this one is released and
        // cleared before the loop asks for the next.
        xfree(comment);
        comment = nullptr;
        BnPtr n = modulus(key);
        BnPtr challenge = ask_rsa_challenge(n.get());
        if (!challenge) {
            key_free(key);
            continue;
        }
        unsigned char response[16];
        // The agent decrypts and computes the response itself, so the private key does not pass
        // through this process.
        if (!velk_decrypt_challenge(auth, key, challenge.get(), session_id, 1, response)) {
            logit("Authentication agent failed to decrypt challenge.");
            // The server still waits for an answer, so zeros are sent in place of the response;
            // the verdict is read as usual and the loop moves to the next identity.
            memset(response, 0, sizeof(response));
        }
        key_free(key);
        debug("Sending response to RSA challenge.");
        send_response(response);
        if (read_rsa_verdict("RSA authentication accepted by server.", nullptr)) {
            velk_close_authentication_connection(auth);
            return 1;
        }
    }
    velk_close_authentication_connection(auth);
    debug("RSA authentication using agent refused.");
    return 0;
}

// The identity's private key, asking for its passphrase when it has one.
KeyRecord* load_identity_private(const char* authfile, int* perm_ok) {
    KeyRecord* prv = key_load_private_type(KEY_RSA1, authfile, "", nullptr, perm_ok);
    // Prompting goes on only if the first load failed, *perm_ok is still set and batch mode is
    // off. Otherwise the result, null or not, is final.
    if (prv != nullptr || !*perm_ok || options.batchmode) return prv;
    char buf[300];
    snprintf(buf, sizeof(buf), "Enter passphrase for RSA key '%.100s': ", authfile);
    // With a limit of 3 the user gets up to three tries. A key that loads ends the loop early, and
    // so does an empty entry, which leaves prv null.
    for (int i = 0; i < options.numberofpasswordprompts && prv == nullptr; i++) {
        char* passphrase = read_passphrase(buf, 0);
        if (*passphrase == '\0') {
            debug2("no passphrase given, try next key");
            xfree(passphrase);
            break;
        }
        prv = key_load_private_type(KEY_RSA1, authfile, passphrase, nullptr, nullptr);
        if (prv == nullptr) debug2("bad passphrase given, try again...");
        // Wiped on success and failure alike, before the memory goes back to the allocator.
        explicit_bzero(passphrase, strlen(passphrase));
        xfree(passphrase);
    }
    return prv;
}

int try_rsa_authentication(int idx) {
    KeyRecord* pub = options.identity_keys[idx];
    const char* authfile = options.identityfile[idx];
    debug("Trying RSA authentication with key '%.100s'", authfile);
    BnPtr n = modulus(pub);
    // The server is asked about the public key first, so the user is not troubled for the
    // passphrase of a key it would refuse.
    BnPtr challenge = ask_rsa_challenge(n.get());
    if (!challenge) return 0;
    int perm_ok = 1;
    // A key on a token is used through its own record. That record belongs to options, which is
    // why it is not freed below, unlike a key loaded from the file.
    KeyRecord* prv = (pub->flags & KEY_FLAG_ON_TOKEN) ? pub : load_identity_private(authfile, &perm_ok);
    if (prv == nullptr) {
        if (!options.batchmode && perm_ok) error("Bad passphrase.");
        // No private key, but the challenge is still open: a dummy response closes it, and the
        // failure is read here so that the next method starts with a clean exchange.
        unsigned char zero[16] = {};
        send_response(zero);
        packet_read_expect(SSH_SMSG_FAILURE);
        return 0;
    }
    respond_to_rsa_challenge(challenge.get(), prv);
    if (prv != pub) key_free(prv);
    return read_rsa_verdict("RSA authentication accepted by server.", "RSA authentication refused.");
}

// The challenge as shown: untrusted bytes made visible (line breaks stay),
// with a prompt line unless it has one.
char* tis_prompt(const char* challenge) {
    // One byte grows to at most four characters, plus the terminator: a 10-byte challenge needs 41
    // bytes.
    size_t size = strlen(challenge) * 4 + 1;
    auto* visible = static_cast<char*>(xmalloc(size));
    strnvis(visible, challenge, size, VIS_UNTRUSTED);
    char prompt[1024];
    // Cut to 1023 characters. A challenge that contains a line break is taken to bring its own
    // prompt line. The caller frees the returned copy.
    snprintf(prompt, sizeof(prompt), "%s%s", visible,
             strchr(challenge, '\n') != nullptr ? "" : "\nResponse: ");
    xfree(visible);
    return xstrdup(prompt);
}

int try_tis_auth() {
    debug("Doing challenge response authentication.");
    // Each round requests a new challenge, so a wrong response is not retried against the old one.
    // A server without a challenge ends the method in the first round.
    for (int i = 0; i < options.numberofpasswordprompts; i++) {
        packet_start(SSH_CMSG_AUTH_TIS);
        send_packet();
        int type = packet_read();
        if (type == SSH_SMSG_FAILURE) {
            debug("No challenge.");
            return 0;
        }
        if (type != SSH_SMSG_AUTH_TIS_CHALLENGE)
            packet_disconnect("Protocol error: got %d in response to VELK_CMSG_AUTH_TIS", type);
        char* challenge = packet_get_cstring(nullptr);  // challenge
        packet_check_eom();
        char* prompt = tis_prompt(challenge);
        xfree(challenge);
        if (i != 0) error("Permission denied, please try again.");
        if (packet_get_velk1_cipher() == SSH_CIPHER_NONE)
            logit("WARNING: Encryption is disabled! Response will be transmitted in clear text.");
        char* response = read_passphrase(prompt, 0);
        xfree(prompt);
        // An empty response gives the method up, and no response message is sent for it.
        if (*response == '\0') {
            xfree(response);
            return 0;
        }
        packet_start(SSH_CMSG_AUTH_TIS_RESPONSE);
        velk_put_password(response);  // response
        // The text is already in the outgoing packet, so the user's copy is wiped before waiting
        // for the server.
        explicit_bzero(response, strlen(response));
        xfree(response);
        send_packet();
        type = packet_read();
        if (type == SSH_SMSG_SUCCESS) return 1;
        if (type != SSH_SMSG_FAILURE)
            packet_disconnect("Protocol error: got %d in response to VELK_CMSG_AUTH_TIS_RESPONSE", type);
    }
    return 0;
}

int try_password_auth_v1(const char* prompt) {
    debug("Doing password authentication.");
    if (packet_get_velk1_cipher() == SSH_CIPHER_NONE)
        logit("WARNING: Encryption is disabled! Password will be transmitted in clear text.");
    // Unlike the TIS loop, an empty password is sent like any other and uses up one of the
    // attempts.
    for (int i = 0; i < options.numberofpasswordprompts; i++) {
        if (i != 0) error("Permission denied, please try again.");
        char* password = read_passphrase(prompt, 0);
        packet_start(SSH_CMSG_AUTH_PASSWORD);
        velk_put_password(password);  // password
        explicit_bzero(password, strlen(password));
        xfree(password);
        send_packet();
        int type = packet_read();
        if (type == SSH_SMSG_SUCCESS) return 1;
        if (type != SSH_SMSG_FAILURE)
            packet_disconnect("Protocol error: got %d in response to passwd auth", type);
    }
    return 0;
}

// Rhosts-RSA with each protocol-1 host key, then RSA from the agent and the
// identity files.
int try_key_methods(const char* local_user, HostbasedKeys* sensitive) {
    // Methods that may need no typing come first. The comparison with 1 leaves a method out when
    // its option has any other value; sensitive may be null, and so may single keys in it.
    if (offered(SSH_AUTH_RHOSTS_RSA) && options.rhostsrsaauthentication == 1 && sensitive != nullptr) {
        for (int i = 0; i < sensitive->nkeys; i++) {
            KeyRecord* k = sensitive->keys[i];
            if (k != nullptr && k->type == KEY_RSA1 && try_rhosts_rsa_authentication(local_user, k)) return 1;
        }
    }
    if (offered(SSH_AUTH_RSA) && options.rsaauthentication == 1) {
        if (try_agent_authentication()) return 1;
        for (int i = 0; i < options.num_identityfile; i++) {
            KeyRecord* k = options.identity_keys[i];
            // Passes the index, not the key, because identity_keys and identityfile are parallel
            // arrays and both entries are needed.
            if (k != nullptr && k->type == KEY_RSA1 && try_rsa_authentication(i)) return 1;
        }
    }
    return 0;
}

}  // namespace

void velk_kex(char* host, struct sockaddr* hostaddr) {
    debug("Waiting for server public key.");
    packet_read_expect(SSH_SMSG_PUBLIC_KEY);
    uint8_t cookie[8];
    // Kept because it is mixed into the session id and must be returned unchanged with the session
    // key.
    for (uint8_t& b : cookie) b = static_cast<uint8_t>(packet_get_char());  // anti-spoofing cookie
    KeyRecord* server_key = read_public_key("public");
    KeyRecord* host_key = read_public_key("host");
    packet_set_protocol_flags(packet_get_int());    // protocol flags
    uint32_t supported_ciphers = packet_get_int();  // supported ciphers
    supported_authentications = packet_get_int();   // supported authentications
    packet_check_eom();
    debug("Received server public key (%d bits) and host key (%d bits).", key_size(server_key),
          key_size(host_key));
    // Must come before anything is encrypted: the session key goes out under this host key, so a
    // rejected key has to stop the exchange first.
    if (verify_host_key(host, hostaddr, host_key) == -1) fatal("Host key verification failed.");

    BnPtr server_n = modulus(server_key), host_n = modulus(host_key);
    // Has to precede the masking below, which uses the first 16 bytes of the session key and all
    // of session_id. The host modulus is passed before the server modulus.
    derive_velk1_session_id(host_n.get(), server_n.get(), cookie, session_id);
    arc4random_stir();

    uint8_t session_key[32];
    uint32_t rnd = 0;
    for (int i = 0; i < 32; i++) {
        // One 32-bit draw supplies four bytes, lowest first, so the 32 bytes take eight draws.
        if (i % 4 == 0) rnd = arc4random();
        session_key[i] = static_cast<uint8_t>(rnd & 0xff);
        rnd >>= 8;
    }
    BnPtr key = new_bn();
    if (BN_set_word(key.get(), 0) == 0) fatal("velk_kex: BN_set_word failed");
    for (int i = 0; i < 32; i++) {
        // Builds the number with byte 0 as the most significant: bytes 01 and 02 give 0x0102. The
        // first 16 bytes are XORed with the session id, so a server that computed another id
        // recovers a different key.
        if (BN_lshift(key.get(), key.get(), 8) == 0) fatal("velk_kex: BN_lshift failed");
        uint8_t b = i < 16 ? session_key[i] ^ session_id[i] : session_key[i];
        if (BN_add_word(key.get(), b) == 0) fatal("velk_kex: BN_add_word failed");
    }
    encrypt_session_key(key.get(), server_key, host_key);
    key_free(server_key);
    key_free(host_key);

    int cipher = choose_cipher(supported_ciphers);
    packet_start(SSH_CMSG_SESSION_KEY);
    packet_put_char(cipher);                                                       // cipher
    packet_put_raw(cookie, sizeof(cookie));                                        // cookie
    packet_put_bignum(key.get());                                                  // encrypted session key
    packet_put_int(SSH_PROTOFLAG_SCREEN_NUMBER | SSH_PROTOFLAG_HOST_IN_FWD_OPEN);  // protocol flags
    send_packet();
    debug("Sent encrypted session key.");
    // Starts only after the session key message has been written, as that message travels in the
    // clear. The unmasked session_key is the cipher key; the masked form exists only in the number
    // that was sent.
    packet_set_encryption_key(session_key, sizeof(session_key), cipher);
    explicit_bzero(session_key, sizeof(session_key));

    // The first message under the new key: reading it correctly shows that the server recovered
    // the same session key.
    packet_read_expect(SSH_SMSG_SUCCESS);
    debug("Received encrypted confirmation.");
}

void velk_userauth1(const char* local_user, const char* server_user, char* host, HostbasedKeys* sensitive) {
    // The mask is still zero if velk_kex has not run, so this also catches a wrong call order.
    if (supported_authentications == 0) fatal("velk_userauth1: server supports no auth methods");
    packet_start(SSH_CMSG_USER);
    packet_put_cstring(server_user);  // user
    send_packet();
    int type = packet_read();
    // Success right after the user name means that the account needs no authentication.
    if (type == SSH_SMSG_SUCCESS) return;
    if (type != SSH_SMSG_FAILURE)
        packet_disconnect("Protocol error: got %d in response to VELK_CMSG_USER", type);

    if (try_key_methods(local_user, sensitive)) return;
    // TIS and password prompt the user, so batch mode skips both.
    if (offered(SSH_AUTH_TIS) && options.challengeresponseauthentication == 1 && !options.batchmode &&
        try_tis_auth())
        return;
    if (offered(SSH_AUTH_PASSWORD) && options.passwordauthentication == 1 && !options.batchmode) {
        // Holds 79 characters: after a 30-character user, the @ and the 13 characters of the
        // ending, 35 remain for the host before the text is cut.
        char prompt[80];
        // The prompt is cut to the buffer, as the user and host lengths allow.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
        snprintf(prompt, sizeof(prompt), "%.30s@%.128s's password: ", server_user, host);
#pragma GCC diagnostic pop
        if (try_password_auth_v1(prompt)) return;
    }
    // Reached when no method succeeded, so a return from this function means that the user is
    // logged in.
    fatal("Permission denied.");
}

}  // namespace velk

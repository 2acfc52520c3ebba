/*
 * Logs a user in with a protocol-1 RSA key by finding the client's modulus in the authorized-keys
 * files and then making the client prove it holds the private key. The proof is a random number
 * sent encrypted with the public key, which the client must answer with 16 matching bytes. Lookup,
 * challenge creation and answer check are each called through PRIVSEP, while the packets are
 * exchanged outside it. Options of the matched line take effect during the lookup, so a failed
 * login has to clear them.
 */
#include "server/auth/auth_rsa.h"

#include <pwd.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "crypto/fingerprint.h"
#include "crypto/hostfile.h"
#include "crypto/key.h"
#include "crypto/ossl_ptr.h"
#include "crypto/rsa.h"
#include "protocol/kex.h"
#include "protocol/packet.h"
#include "protocol/ssh1.h"
#include "server/auth/auth.h"
#include "server/auth/auth2_pubkey.h"
#include "server/auth/auth_options.h"
#include "server/base/kex1_server.h"
#include "server/base/monitor_wrap.h"
#include "server/base/servconf.h"
#include "support/bsd_string.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/uidswap.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

constexpr int VELK_RSA_MINIMUM_MODULUS_SIZE = 768;
constexpr size_t LINE_MAX_LEN = 8192;

// The key of one protocol-1 line, with its options field (or null), or null
// when the line holds no such key.
KeyRecord* read_line_key(char* cp, const char* file, unsigned long linenum, char** key_options,
                         unsigned int* bits) {
    *key_options = nullptr;
    // A key begins with its decimal size, so any other first character means an options field. In
    // from="alpha" 1024 ... the options start at 'f' and the key is read from 1024. The pointer
    // leads into the caller's line buffer and holds only until the next line is read.
    if (*cp < '0' || *cp > '9') {
        *key_options = cp;
        cp = const_cast<char*>(skip_options_field(cp));
        while (*cp == ' ' || *cp == '\t') cp++;
    }
    KeyRecord* key = key_new(KEY_RSA1);
    if (!hostfile_read_key(&cp, bits, key)) {
        debug("%.100s, line %lu: non velk1 key syntax", file, linenum);
        key_free(key);
        return nullptr;
    }
    return key;
}

// 1 with the key in *rkey when a line of the open file lists client_n.
int rsa1_lines_allow(FILE* f, const char* file, struct passwd* pw, const BIGNUM* client_n, KeyRecord** rkey) {
    char line[LINE_MAX_LEN];
    unsigned long linenum = 0;
    while (read_keyfile_line(f, file, line, sizeof(line), &linenum) != -1) {
        char* cp = line;
        while (*cp == ' ' || *cp == '\t') cp++;
        if (*cp == '\0' || *cp == '\n' || *cp == '#') continue;
        char* key_options = nullptr;
        unsigned int bits = 0;
        KeyRecord* key = read_line_key(cp, file, linenum, &key_options, &bits);
        if (key == nullptr) continue;
        BnPtr n(key_pkey_get_bn(key->rsa, "n"));
        // The client sends just the modulus, so that alone selects the line; other keys are
        // skipped before their options are parsed.
        if (!n || BN_cmp(n.get(), client_n) != 0) {
            key_free(key);
            continue;
        }
        // A wrong size in the file is only logged: a line announcing 1024 for a 1023-bit modulus
        // can still be accepted.
        if (static_cast<int>(bits) != BN_num_bits(client_n))
            logit("Warning: %s, line %lu: keysize mismatch: actual %d vs. announced %d.", file, linenum,
                  BN_num_bits(client_n), bits);
        // A revoked key ends the search of this file, since any later line with the same modulus
        // would hold it again.
        if (auth_key_is_revoked(key)) {
            key_free(key);
            return 0;
        }
        // Options that do not permit this login, or that mark a certificate authority, rule out
        // this line only; a later line with the same key may still allow it.
        if (auth_parse_options(pw, key_options, file, linenum) != 1 || key_is_cert_authority) {
            key_free(key);
            continue;
        }
        *rkey = key;
        return 1;
    }
    return 0;
}

int rsa1_key_file_allows(struct passwd* pw, const char* file, const BIGNUM* client_n, KeyRecord** rkey) {
    debug("trying public RSA key file %s", file);
    FILE* f = auth_openkeyfile(file, pw, options.strict_modes);
    if (f == nullptr) return 0;
    int allowed = rsa1_lines_allow(f, file, pw, client_n, rkey);
    fclose(f);
    return allowed;
}

}  // namespace

BIGNUM* auth_rsa_generate_challenge(KeyRecord* key) {
    BIGNUM* challenge = BN_new();
    if (challenge == nullptr) fatal("auth_rsa_generate_challenge: BN_new() failed");
    // The number has 256 bits, so the reduction below leaves it unchanged for any modulus of the
    // accepted size. The caller owns the result.
    if (BN_rand(challenge, 256, 0, 0) == 0) fatal("auth_rsa_generate_challenge: BN_rand failed");
    BN_CTX* ctx = BN_CTX_new();
    if (ctx == nullptr) fatal("auth_rsa_generate_challenge: BN_CTX_new failed");
    BnPtr n(key_pkey_get_bn(key->rsa, "n"));
    if (!n || BN_mod(challenge, challenge, n.get(), ctx) == 0)
        fatal("auth_rsa_generate_challenge: BN_mod failed");
    BN_CTX_free(ctx);
    return challenge;
}

int auth_rsa_verify_response(KeyRecord* key, const BIGNUM* challenge, const unsigned char response[16]) {
    BnPtr n(key_pkey_get_bn(key->rsa, "n"));
    int bits = n ? BN_num_bits(n.get()) : 0;
    // A modulus that cannot be read counts as 0 bits and is refused here too.
    if (bits < VELK_RSA_MINIMUM_MODULUS_SIZE) {
        error("auth_rsa_verify_response: RSA modulus too small: %d < minimum %d bits", bits,
              VELK_RSA_MINIMUM_MODULUS_SIZE);
        return 0;
    }
    unsigned char mdbuf[16];
    if (velk1_challenge_response(challenge, session_id, mdbuf) != 0)
        fatal("auth_rsa_verify_response: bad challenge length %d", BN_num_bytes(challenge));
    // The comparison takes the same time wherever the bytes differ, so timing does not show how
    // much of a guess was right.
    return timingsafe_bcmp(response, mdbuf, 16) == 0 ? 1 : 0;
}

int auth_rsa_challenge_dialog(KeyRecord* key) {
    BIGNUM* challenge = PRIVSEP(auth_rsa_generate_challenge(key));
    BnPtr encrypted(BN_new());
    if (!encrypted) fatal("auth_rsa_challenge_dialog: BN_new() failed");
    rsa_public_encrypt(encrypted.get(), challenge, key->rsa);

    packet_start(SSH_SMSG_AUTH_RSA_CHALLENGE);
    packet_put_bignum(encrypted.get());  // encrypted challenge
    packet_send();
    encrypted.reset();
    // The challenge has to be written out before the read below starts to wait for its answer.
    packet_write_wait();

    packet_read_expect(SSH_CMSG_AUTH_RSA_RESPONSE);
    unsigned char response[16];
    for (unsigned char& b : response) b = static_cast<unsigned char>(packet_get_char());  // response
    packet_check_eom();

    int success = PRIVSEP(auth_rsa_verify_response(key, challenge, response));
    // Clears the number's memory as well as freeing it, because the challenge is secret.
    BN_clear_free(challenge);
    return success;
}

// Stops at the first file that allows the key, and sets *rkey only then; the caller frees it. The
// files are opened under the user's uid, and the loop has no return that could skip restore_uid.
int auth_rsa_key_allowed(struct passwd* pw, const BIGNUM* client_n, KeyRecord** rkey) {
    temporarily_use_uid(pw);
    int allowed = 0;
    for (uint32_t i = 0; !allowed && i < options.num_authorized_keys_files; i++) {
        if (strcasecmp(options.authorized_keys_files[i], "none") == 0) continue;
        char* file = expand_authorized_keys(options.authorized_keys_files[i], pw);
        allowed = rsa1_key_file_allows(pw, file, client_n, rkey);
        xfree(file);
    }
    restore_uid();
    return allowed;
}

int auth_rsa(AuthContext* authctxt, const BIGNUM* client_n) {
    // For an invalid user the answer is no before any key file is opened or a challenge sent.
    if (!authctxt->valid) return 0;
    KeyRecord* key = nullptr;
    if (!PRIVSEP(auth_rsa_key_allowed(authctxt->pw, client_n, &key))) {
        // The lookup may have parsed options of a line it then rejected. No key needs freeing,
        // since key is still null.
        auth_clear_options();
        return 0;
    }
    if (!auth_rsa_challenge_dialog(key)) {
        verbose("Wrong response to RSA authentication challenge.");
        packet_send_debug("Wrong response to RSA authentication challenge.");
        // The line's forced command and restrictions must not carry over to
        // a later login by another method.
        auth_clear_options();
        key_free(key);
        return 0;
    }
    char* fp = key_fingerprint(key, FP_MD5, FP_HEX);
    verbose("Found matching %s key: %s", key_type(key), fp);
    xfree(fp);
    key_free(key);
    // The options are not cleared on this path, so the matched line's restrictions stay in force
    // for the login.
    packet_send_debug("RSA authentication accepted.");
    return 1;
}

}  // namespace velk

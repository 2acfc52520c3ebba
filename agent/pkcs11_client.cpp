/*
 * Turns each token key into an ordinary RSA key whose private operation is a message to a helper
 * process. The first pkcs11_add_provider starts the helper on a socket pair, and later calls share
 * that one descriptor. Each exchange is a length-prefixed request followed directly by its reply;
 * nothing numbers the messages, so exchanges must not overlap. Keys returned by an add call back
 * into this code when they sign, and they fail once pkcs11_terminate has closed the descriptor.
 */
#include "agent/pkcs11_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "crypto/rsa_method.h"
#include "support/atomicio.h"
#include "support/bufaux.h"
#include "support/config.h"
#include "support/log.h"
#include "support/xmalloc.h"
#include "tools/authfd.h"

namespace velk {

namespace {

// The longest reply taken from the helper.
constexpr uint32_t MAX_HELPER_REPLY = 256 * 1024;

// The agent's end of the socket pair, or -1 while no helper is connected. Only adding a provider
// starts one; signing and removal fail instead.
int fd = -1;
pid_t helper_pid = -1;

// Has the signature atomicio expects. MSG_NOSIGNAL turns a vanished helper into an error return
// instead of a SIGPIPE.
ssize_t send_nosignal(int s, void* buf, size_t n) {
    return send(s, buf, n, MSG_NOSIGNAL);
}

// Writes the body's length in 4 bytes, then the body, whose first byte is the type. The buffer is
// emptied even after a failed write, and callers then use it for the reply. A write error is only
// logged; callers judge the exchange by helper_receive.
void helper_send(ByteBuffer* m) {
    unsigned char buf[4];
    uint32_t mlen = buffer_len(m);
    put_u32(buf, mlen);
    if (atomicio(send_nosignal, fd, buf, 4) != 4 || atomicio(send_nosignal, fd, buffer_ptr(m), mlen) != mlen)
        error("write to helper failed");
    buffer_clear(m);
}

// The reply's type with its body left in m, or 0 on failure.
int helper_receive(ByteBuffer* m) {
    unsigned char buf[1024];
    size_t len = atomicio(read, fd, buf, 4);
    if (len != 4) {
        error("read from helper failed: %u", static_cast<unsigned>(len));
        return 0;
    }
    uint32_t l = get_u32(buf);
    // Tested before any of the body is read, so m never grows beyond the limit.
    if (l > MAX_HELPER_REPLY) fatal("response too long: %u", l);
    buffer_clear(m);
    // Reads through the fixed buffer: a body of 2500 bytes arrives as 1024, 1024 and 452.
    while (l > 0) {
        uint32_t chunk = l < sizeof(buf) ? l : sizeof(buf);
        if (atomicio(read, fd, buf, chunk) != chunk) {
            error("response from helper failed.");
            return 0;
        }
        buffer_append(m, buf, chunk);
        l -= chunk;
    }
    // An empty body has no type byte and counts as a failure.
    unsigned char type = 0;
    if (buffer_get_char_ret(&type, m) == -1) return 0;
    return type;
}

// The private operation of a wrapped key: sends the public blob, which tells the helper which key
// to use, with the bytes to sign, and returns the signature's length or -1. The request has no
// field for the padding, so anything but PKCS#1 v1.5 is refused.
int helper_rsa_private_encrypt(void* app, int flen, const unsigned char* from, unsigned char* to,
                               int padding) {
    auto* key = static_cast<KeyRecord*>(app);
    if (padding != RSA_PKCS1_PADDING || key == nullptr || fd < 0) return -1;
    unsigned char* blob = nullptr;
    uint32_t blen = 0;
    if (key_to_blob(key, &blob, &blen) == 0) return -1;
    ScopedBuffer msg;
    buffer_put_char(&msg.b, AGENTC_SIGN_REQUEST);
    buffer_put_string(&msg.b, blob, blen);                         // key blob
    buffer_put_string(&msg.b, from, static_cast<uint32_t>(flen));  // data
    buffer_put_int(&msg.b, 0);                                     // flags
    xfree(blob);
    helper_send(&msg.b);
    if (helper_receive(&msg.b) != AGENT_SIGN_RESPONSE) return -1;
    uint32_t slen = 0;
    const void* signature = buffer_get_string_ptr_ret(&msg.b, &slen);  // signature
    // Bits rounded up to bytes: 2048 give 256, 2049 give 257. An RSA output buffer holds one
    // modulus, so a longer signature is refused before the copy.
    uint32_t modulus = key_size(key) / 8 + (key_size(key) % 8 != 0);
    if (signature == nullptr || slen > modulus) return -1;
    memcpy(to, signature, slen);
    return static_cast<int>(slen);
}

// Frees the public copy that wrap_key attached to the key as app.
void helper_rsa_finish(void* app) {
    if (app != nullptr) key_free(static_cast<KeyRecord*>(app));
}

constexpr ExternalRsaOps helper_rsa_ops = {"velk-pkcs11-helper", helper_rsa_private_encrypt,
                                           helper_rsa_finish};

// A key that signs through the helper, from a public RSA blob; null for a
// blob that does not decode or is not a plain RSA key.
KeyRecord* wrap_key(const unsigned char* blob, uint32_t blen) {
    KeyRecord* pub = key_from_blob(blob, blen);
    if (pub == nullptr) return nullptr;
    if (pub->type != KEY_RSA || pub->rsa == nullptr) {
        key_free(pub);
        return nullptr;
    }
    BIGNUM* n = key_pkey_get_bn(pub->rsa, OSSL_PKEY_PARAM_RSA_N);
    BIGNUM* e = key_pkey_get_bn(pub->rsa, OSSL_PKEY_PARAM_RSA_E);
    EVP_PKEY* pkey =
        (n != nullptr && e != nullptr) ? rsa_external_pkey_new(n, e, &helper_rsa_ops, pub) : nullptr;
    // BN_free accepts null, so both calls are right even if a number could not be read.
    BN_free(n);
    BN_free(e);
    // pub changes hands only on success; without a pkey it still belongs to this function.
    if (pkey == nullptr) {
        key_free(pub);
        return nullptr;
    }
    // The public copy goes with the wrapping key as what the helper is asked
    // to sign with.
    KeyRecord* key = key_new(KEY_RSA);
    key->rsa = pkey;
    key->flags |= KEY_FLAG_ON_TOKEN;
    return key;
}

// The child gets one end as both stdin and stdout, so a single socket carries both directions. It
// leaves through _exit on failure, so the agent's exit handlers and buffers are not run twice.
int start_pkcs11_helper() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == -1) {
        error("socketpair: %s", strerror(errno));
        return -1;
    }
    pid_t pid = fork();
    if (pid == -1) {
        error("fork: %s", strerror(errno));
        close(pair[0]);
        close(pair[1]);
        return -1;
    }
    if (pid == 0) {
        if (dup2(pair[1], STDIN_FILENO) == -1 || dup2(pair[1], STDOUT_FILENO) == -1) {
            fprintf(stderr, "dup2: %s\n", strerror(errno));
            _exit(1);
        }
        // A copy of the agent's end left open in the helper would keep it from ever seeing the end
        // of its input.
        close(pair[0]);
        close(pair[1]);
        // The agent's listener and client connections stay with the agent.
        closefrom(STDERR_FILENO + 1);
        execlp(VELK_PKCS11_HELPER, VELK_PKCS11_HELPER, static_cast<char*>(nullptr));
        fprintf(stderr, "exec: %s: %s\n", VELK_PKCS11_HELPER, strerror(errno));
        _exit(1);
    }
    // With the helper's end closed here, a read reports end of file when the helper dies instead
    // of blocking.
    close(pair[1]);
    fd = pair[0];
    helper_pid = pid;
    return 0;
}

// Frees the keys made so far and the array.
int drop_keys(KeyRecord** keys, int n) {
    for (int i = 0; i < n; i++) key_free(keys[i]);
    xfree(keys);
    return -1;
}

}  // namespace

int pkcs11_init(int) {
    return 0;
}

// *keysp stays null until every key has been made, so after -1 the caller has nothing to free.
int pkcs11_add_provider(char* name, char* pin, KeyRecord*** keysp) {
    *keysp = nullptr;
    if (fd < 0 && start_pkcs11_helper() < 0) return -1;
    ScopedBuffer msg;
    buffer_put_char(&msg.b, AGENTC_ADD_TOKEN_KEYS);
    buffer_put_cstring(&msg.b, name);  // provider path
    buffer_put_cstring(&msg.b, pin);   // PIN
    helper_send(&msg.b);
    if (helper_receive(&msg.b) != AGENT_IDENTITIES_ANSWER_V2) return -1;
    uint32_t nkeys = 0;
    // The count is checked before it sizes the array. A provider without keys counts as a failure.
    if (buffer_get_int_ret(&nkeys, &msg.b) == -1 || nkeys == 0 || nkeys > AGENT_MAX_IDENTITIES)
        return -1;  // count
    auto** keys = static_cast<KeyRecord**>(xcalloc(nkeys, sizeof(KeyRecord*)));
    for (uint32_t i = 0; i < nkeys; i++) {
        uint32_t blen = 0, plen = 0;
        const void* blob = buffer_get_string_ptr_ret(&msg.b, &blen);                 // key blob
        // The path is not used, but it has to be read to reach the next key's blob.
        if (blob == nullptr || buffer_get_string_ptr_ret(&msg.b, &plen) == nullptr)  // provider path
            return drop_keys(keys, static_cast<int>(i));
        // A blob that is not an RSA key fails the whole add.
        keys[i] = wrap_key(static_cast<const unsigned char*>(blob), blen);
        // Entries 0 to i - 1 hold keys; entry i is null and is left out of the cleanup.
        if (keys[i] == nullptr) return drop_keys(keys, static_cast<int>(i));
    }
    *keysp = keys;
    return static_cast<int>(nkeys);
}

int pkcs11_del_provider(char* name) {
    if (fd < 0) return -1;
    ScopedBuffer msg;
    buffer_put_char(&msg.b, AGENTC_REMOVE_TOKEN_KEYS);
    buffer_put_cstring(&msg.b, name);  // provider path
    buffer_put_cstring(&msg.b, "");    // PIN
    helper_send(&msg.b);
    return helper_receive(&msg.b) == AGENT_SUCCESS ? 0 : -1;
}

// Also called from the agent's signal handler, so it does no more than close and a store, and does
// not wait for the helper. With fd back at -1 a second call does nothing.
void pkcs11_terminate() {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace velk

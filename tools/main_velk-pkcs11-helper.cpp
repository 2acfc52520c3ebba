// velk-pkcs11-helper: loads PKCS#11 providers for velk-agent and signs with
// their keys; requests on standard input, replies on standard output.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/rsa.h>

#include "crypto/key.h"
#include "crypto/providers.h"
#include "protocol/fdset.h"
#include "support/bufaux.h"
#include "support/buffer.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/port.h"
#include "support/random.h"
#include "support/xmalloc.h"
#include "tools/authfd.h"
#include "tools/pkcs11.h"

namespace velk {

// Runs a single-threaded loop that moves length-prefixed requests from standard input into iqueue
// and replies from oqueue to standard output. Complete requests are dispatched by type to handlers
// that add a provider, remove one or sign, and these read their fields straight from iqueue. They
// share pkcs11_keylist: adding fills it, removing prunes it, and signing looks keys up in it. Both
// queues must be initialised before the loop starts, and the process ends through cleanup_exit,
// which uses _exit and so skips atexit handlers.
void cleanup_exit(int status) {
    _exit(status);
}

namespace {

// The longest request taken; a reply of that size must fit before a request
// is handled.
constexpr uint32_t MAX_MSG_LENGTH = 10240;
// Larger than the longest request plus its length word, so a single read can bring in a whole
// request.
constexpr uint32_t READ_CHUNK = 16384;

// One list entry per token key. The entry owns both the key and its copy of the provider name, and
// forget_provider_keys releases them together.
struct HelperKey {
    HelperKey* next;
    KeyRecord* key;
    char* providername;
};

HelperKey* pkcs11_keylist = nullptr;
ByteBuffer iqueue;
ByteBuffer oqueue;

// Takes over the key but copies the name, so the caller still frees its own. Walking to the tail
// keeps entries in the order they were added.
void remember_token_key(KeyRecord* key, const char* name) {
    auto* ki = static_cast<HelperKey*>(xcalloc(1, sizeof(HelperKey)));
    ki->key = key;
    ki->providername = xstrdup(name);
    HelperKey** pp = &pkcs11_keylist;
    while (*pp != nullptr) pp = &(*pp)->next;
    *pp = ki;
}

void forget_provider_keys(const char* name) {
    for (HelperKey** pp = &pkcs11_keylist; *pp != nullptr;) {
        HelperKey* ki = *pp;
        if (strcmp(ki->providername, name) != 0) {
            // Advance only past an entry that stays. After an unlink, *pp already points at the
            // following entry, so two adjacent matches are both removed.
            pp = &ki->next;
            continue;
        }
        *pp = ki->next;
        xfree(ki->providername);
        key_free(ki->key);
        xfree(ki);
    }
}

// Compares by key_equal, since the agent's key arrives as a fresh object built from a blob. The
// result still belongs to the list, so callers must not free it.
KeyRecord* find_token_key(const KeyRecord* key) {
    for (HelperKey* ki = pkcs11_keylist; ki != nullptr; ki = ki->next) {
        debug("check %p %s", static_cast<void*>(ki), ki->providername);
        if (key_equal(ki->key, key)) return ki->key;
    }
    return nullptr;
}

// Frames a reply as a 4-byte length followed by the body, then empties msg. A one-byte status thus
// takes five bytes in oqueue.
void queue_reply(ByteBuffer* msg) {
    buffer_put_int(&oqueue, buffer_len(msg));
    buffer_append(&oqueue, buffer_ptr(msg), buffer_len(msg));
    buffer_clear(msg);
}

void send_status(int type) {
    ScopedBuffer scoped;
    ByteBuffer& msg = scoped.b;
    buffer_put_char(&msg, type);
    queue_reply(&msg);
}

void process_add() {
    char* name = buffer_get_cstring(&iqueue, nullptr);  // provider path
    char* pin = buffer_get_cstring(&iqueue, nullptr);   // PIN
    KeyRecord** keys = nullptr;
    int nkeys = pkcs11_add_provider(name, pin, &keys);
    ScopedBuffer scoped;
    ByteBuffer& msg = scoped.b;
    // A provider that yields no keys is answered as a failure, just like an error.
    if (nkeys > 0) {
        buffer_put_char(&msg, AGENT_IDENTITIES_ANSWER_V2);
        buffer_put_int(&msg, static_cast<uint32_t>(nkeys));  // count
        for (int i = 0; i < nkeys; i++) {
            unsigned char* blob = nullptr;
            uint32_t blen = 0;
            key_to_blob(keys[i], &blob, &blen);
            buffer_put_string(&msg, blob, blen);  // key blob
            buffer_put_cstring(&msg, name);       // provider path
            xfree(blob);
            // From here the list owns the key.
            remember_token_key(keys[i], name);
        }
    } else {
        buffer_put_char(&msg, AGENT_FAILURE);
    }
    // Frees only the array; the keys it pointed to now live in the list.
    if (keys != nullptr) xfree(keys);
    queue_reply(&msg);
    // The PIN is wiped before its memory goes back to the allocator.
    explicit_bzero(pin, strlen(pin));
    xfree(pin);
    xfree(name);
}

void process_del() {
    char* name = buffer_get_cstring(&iqueue, nullptr);  // provider path
    char* pin = buffer_get_cstring(&iqueue, nullptr);   // PIN (not used)
    // The entries go before the provider is removed, so they are gone even when the reply is
    // AGENT_FAILURE.
    forget_provider_keys(name);
    send_status(pkcs11_del_provider(name) == 0 ? AGENT_SUCCESS : AGENT_FAILURE);
    explicit_bzero(pin, strlen(pin));
    xfree(pin);
    xfree(name);
}

void process_sign() {
    uint32_t blen = 0, dlen = 0;
    auto* blob = static_cast<unsigned char*>(buffer_get_string(&iqueue, &blen));  // key blob
    auto* data = static_cast<unsigned char*>(buffer_get_string(&iqueue, &dlen));  // data
    (void)buffer_get_int(&iqueue);                                                // flags
    int ok = -1;
    unsigned char* signature = nullptr;
    int slen = 0;
    KeyRecord* key = key_from_blob(blob, blen);
    if (key != nullptr) {
        // Borrowed from the list. Only the key parsed from the request blob is freed below.
        KeyRecord* found = find_token_key(key);
        if (found != nullptr && found->rsa != nullptr) {
            size_t siglen = 0;
            // The token pads; the data is the DigestInfo the agent built.
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(found->rsa, nullptr);
            signature =
                static_cast<unsigned char*>(xmalloc(static_cast<size_t>(EVP_PKEY_get_size(found->rsa))));
            // Goes in as the buffer's capacity and comes back from EVP_PKEY_sign as the actual
            // signature length.
            siglen = static_cast<size_t>(EVP_PKEY_get_size(found->rsa));
            if (ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                EVP_PKEY_sign(ctx, signature, &siglen, data, dlen) == 1) {
                slen = static_cast<int>(siglen);
                ok = 0;
            }
            EVP_PKEY_CTX_free(ctx);
        }
        key_free(key);
    }
    ScopedBuffer scoped;
    ByteBuffer& msg = scoped.b;
    // An unparsable blob, an unknown key, a key without an RSA part and a failed signing all end
    // in the same AGENT_FAILURE reply.
    if (ok == 0) {
        buffer_put_char(&msg, AGENT_SIGN_RESPONSE);
        buffer_put_string(&msg, signature, static_cast<uint32_t>(slen));  // signature
    } else {
        buffer_put_char(&msg, AGENT_FAILURE);
    }
    queue_reply(&msg);
    if (signature != nullptr) xfree(signature);
    xfree(data);
    xfree(blob);
}

// 1 when a request was handled, 0 when none is complete.
int process_helper_message() {
    uint32_t buf_len = buffer_len(&iqueue);
    // Needs the length word and at least the type byte.
    if (buf_len <= 4) return 0;
    uint32_t msg_len = get_u32(buffer_ptr(&iqueue));
    // Tested before 4 is added below, so the sum cannot wrap around.
    if (msg_len > MAX_MSG_LENGTH) {
        error("bad message len %d", static_cast<int>(msg_len));
        cleanup_exit(11);
    }
    // The length word stays queued until the body is complete: a length of 10 needs 14 bytes, and
    // with 13 the next call starts over from the same word.
    if (buf_len < msg_len + 4) return 0;
    buffer_consume(&iqueue, 4);
    buf_len -= 4;
    // The handlers read from the queue itself: whatever lies past this
    // message must not be reached.
    int type = buffer_get_char(&iqueue);
    switch (type) {
        case AGENTC_ADD_TOKEN_KEYS:
            debug("process_add");
            process_add();
            break;
        case AGENTC_REMOVE_TOKEN_KEYS:
            debug("process_del");
            process_del();
            break;
        case AGENTC_SIGN_REQUEST:
            debug("process_sign");
            process_sign();
            break;
        default:
            // No reply is queued for an unknown type; its body is skipped below.
            error("Unknown message %d", type);
            break;
    }
    // Guards the unsigned subtraction that follows, which would wrap if the queue had grown.
    if (buf_len < buffer_len(&iqueue)) {
        error("iqueue grew unexpectedly");
        cleanup_exit(255);
    }
    // Includes the type byte. With 30 bytes after the length word and 18 left over, 12 were
    // consumed.
    uint32_t consumed = buf_len - buffer_len(&iqueue);
    if (msg_len < consumed) {
        error("msg_len %d < consumed %d", static_cast<int>(msg_len), static_cast<int>(consumed));
        cleanup_exit(255);
    }
    // Drops what the handler left unread, so the next call starts on a length word. An unknown
    // request of length 6 has 5 bytes skipped here.
    if (msg_len > consumed) buffer_consume(&iqueue, msg_len - consumed);
    return 1;
}

[[noreturn]] void helper_loop() {
    const int in = STDIN_FILENO, out = STDOUT_FILENO;
    const int max = in > out ? in : out;
    FdWord* rset = static_cast<FdWord*>(xcalloc(fdset_words(max), sizeof(FdWord)));
    FdWord* wset = static_cast<FdWord*>(xcalloc(fdset_words(max), sizeof(FdWord)));
    for (;;) {
        // select overwrites the sets with its results, so they are rebuilt on each pass.
        memset(rset, 0, fdset_words(max) * sizeof(FdWord));
        memset(wset, 0, fdset_words(max) * sizeof(FdWord));
        // Input is watched only while both queues have room. A peer that does not collect its
        // replies therefore stops being read until oqueue drains.
        if (buffer_check_alloc(&iqueue, READ_CHUNK) && buffer_check_alloc(&oqueue, MAX_MSG_LENGTH))
            fdset_set(in, rset);
        if (buffer_len(&oqueue) > 0) fdset_set(out, wset);
        if (fdset_select(max, rset, wset, nullptr) < 0) {
            if (errno == EINTR) continue;
            error("select: %s", strerror(errno));
            cleanup_exit(2);
        }
        if (fdset_isset(in, rset)) {
            unsigned char buf[READ_CHUNK];
            ssize_t len = read(in, buf, sizeof(buf));
            if (len == 0) {
                debug("read eof");
                cleanup_exit(0);
            } else if (len < 0) {
                if (errno != EINTR && errno != EAGAIN) {
                    error("read: %s", strerror(errno));
                    cleanup_exit(1);
                }
            } else {
                // The chunk may end in mid-request or hold several; process_helper_message finds
                // the boundaries.
                buffer_append(&iqueue, buf, static_cast<uint32_t>(len));
            }
        }
        if (fdset_isset(out, wset)) {
            ssize_t len = write(out, buffer_ptr(&oqueue), buffer_len(&oqueue));
            if (len < 0) {
                if (errno != EINTR && errno != EAGAIN) {
                    error("write: %s", strerror(errno));
                    cleanup_exit(1);
                }
            } else {
                // A short write removes only what was sent, and the rest goes out on a later pass.
                buffer_consume(&oqueue, static_cast<uint32_t>(len));
            }
        }
        // Every complete request, while a reply of the largest size fits: a
        // request queued behind another must not wait for more input.
        while (buffer_check_alloc(&oqueue, MAX_MSG_LENGTH) && process_helper_message() == 1) continue;
    }
}

}  // namespace

}  // namespace velk

int main(int, char** argv) {
    using namespace velk;
    sanitise_stdfd();
    crypto_load_providers();
    seed_rng();
    char* progname = velk_get_progname(argv[0]);
    log_init(progname, SYSLOG_LEVEL_ERROR, SYSLOG_FACILITY_AUTH, 0);
    pkcs11_init(0);
    buffer_init(&iqueue);
    buffer_init(&oqueue);
    helper_loop();
}

/*
 * Talks to a key agent over a Unix-domain stream socket, one request and one reply at a time. A
 * request is built in a Message as a type byte and its fields, agent_request_reply puts a length
 * in front and fetches the reply, and the caller then judges the reply by its first byte. I/O
 * errors and refusals come back as failed results, while a reply of an unexpected type or
 * excessive size ends in fatal. A listing keeps its reply in AgentConnection, where howmany must
 * keep step with the read position in identities; the other operations use a Message of their own
 * and so do not disturb it.
 */
#include "tools/authfd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include <openssl/core_names.h>

#include "crypto/ossl_ptr.h"
#include "protocol/compat.h"
#include "support/atomicio.h"
#include "support/bufaux.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// Replies are read in chunks of this size.
constexpr uint32_t AGENT_READ_CHUNK = 1024;

// Set once a connection to the agent succeeded.
int agent_present = 0;

// A message buffer that is wiped and released on every path out.
using Message = ScopedBuffer;

// Writes never raise SIGPIPE: an agent that went away is an I/O error.
ssize_t send_nosignal(int fd, void* buf, size_t n) {
    // MSG_NOSIGNAL works on sockets only. For another kind of descriptor send fails with ENOTSOCK,
    // and the plain write takes over, without the protection from SIGPIPE.
    ssize_t r = send(fd, buf, n, MSG_NOSIGNAL);
    if (r == -1 && errno == ENOTSOCK) r = write(fd, buf, n);
    return r;
}

// Callers test this before they compare with the type they expect. That way a refusal under any of
// the three codes becomes a failed result and does not reach their fatal call for unknown replies.
bool is_failure_type(int type) {
    return type == AGENT_FAILURE || type == AGENT_FAILURE_ALT_30 || type == AGENT_FAILURE_ALT_102;
}

// Sends request and reads the whole reply into reply (which may be the same
// buffer): 1, or 0 after an I/O error.
int agent_request_reply(AgentConnection* auth, ByteBuffer* request, ByteBuffer* reply) {
    // Holds the length prefix first and the chunks of the reply later, so a large reply needs no
    // large stack buffer.
    unsigned char buf[AGENT_READ_CHUNK];
    // The length counts the type byte and the body but not its own four bytes. A bare listing
    // request has length 1 and puts 5 bytes on the wire.
    uint32_t len = buffer_len(request);
    put_u32(buf, len);
    if (atomicio(send_nosignal, auth->fd, buf, 4) != 4 ||
        atomicio(send_nosignal, auth->fd, buffer_ptr(request), len) != len) {
        error("Error writing to authentication socket.");
        return 0;
    }
    if (atomicio(read, auth->fd, buf, 4) != 4) {
        error("Error reading response length from authentication socket.");
        return 0;
    }
    len = get_u32(buf);
    // Checked before any of the body is read or stored. A length of 262144 is still accepted,
    // 262145 is fatal.
    if (len > AGENT_MAX_MESSAGE) fatal("Authentication response too long: %u", len);
    // Must come after the request has been sent in full: when both arguments are the same buffer,
    // clearing earlier would wipe the request.
    buffer_clear(reply);
    while (len > 0) {
        // A reply of 2500 bytes is read as 1024, 1024 and 452. A length of 0 skips the loop and
        // leaves reply empty.
        uint32_t l = len < sizeof(buf) ? len : sizeof(buf);
        if (atomicio(read, auth->fd, buf, l) != l) {
            error("Error reading response from authentication socket.");
            return 0;
        }
        buffer_append(reply, buf, l);
        len -= l;
    }
    return 1;
}

// 1 for SUCCESS, 0 for a failure type; anything else breaks the protocol.
int decode_reply(int type) {
    if (is_failure_type(type)) {
        logit("VELK_AGENT_FAILURE");
        return 0;
    }
    if (type == AGENT_SUCCESS) return 1;
    // No value is returned after this call, so the function depends on fatal not coming back.
    fatal("Bad response from authentication agent: %d", type);
}

// Sends request and decodes a SUCCESS or failure reply.
int request_success(AgentConnection* auth, ByteBuffer* msg) {
    // The reply overwrites the request in msg, so a caller cannot send the same message twice.
    if (agent_request_reply(auth, msg, msg) == 0) return 0;
    return decode_reply(buffer_get_char(msg));
}

// Appends the named numbers of pkey, protocol-1 or protocol-2 encoded; -1
// when the key lacks one of them.
int put_key_numbers(ByteBuffer* b, const EVP_PKEY* pkey, std::initializer_list<const char*> names, bool v1) {
    // The order of names is the order on the wire, and nothing marks which number is which. A list
    // passed here must therefore follow the message layout exactly.
    for (const char* name : names) {
        BnPtr bn(key_pkey_get_bn(pkey, name));
        // Numbers put before the missing one stay in b. After -1 the message is incomplete and has
        // to be dropped, as velk_add_identity_constrained does by returning before it sends.
        if (!bn) return -1;
        if (v1)
            buffer_put_bignum(b, bn.get());
        else
            buffer_put_bignum2(b, bn.get());
    }
    return 0;
}

// Curve name, group and point are all obtained before the first write, so a return of -1 leaves b
// as it was.
int put_ecdsa_public(ByteBuffer* b, const KeyRecord* key) {
    const char* curve = key_curve_nid_to_name(key->ecdsa_nid);
    if (curve == nullptr) return -1;
    EcGroupPtr group(EC_GROUP_new_by_curve_name(key->ecdsa_nid));
    if (!group) return -1;
    EcPointPtr point(key_ec_get_public_point(key->ecdsa, group.get()));
    if (!point) return -1;
    buffer_put_cstring(b, curve);                     // curve name
    buffer_put_ecpoint(b, group.get(), point.get());  // Q
    return 0;
}

// Protocol-1 private key: bits, n, e, d, iqmp, q, p. -1 when a part is missing.
int velk_encode_identity_rsa1(ByteBuffer* b, const KeyRecord* key) {
    BnPtr n(key_pkey_get_bn(key->rsa, OSSL_PKEY_PARAM_RSA_N));
    if (!n) return -1;
    // The bit count is that of the modulus, 2048 for a 2048-bit key, and it precedes the modulus
    // itself.
    buffer_put_int(b, static_cast<uint32_t>(BN_num_bits(n.get())));  // bits
    // FACTOR2 goes before FACTOR1 here, the reverse of the protocol-2 order below. The two lists
    // look alike but cannot be shared.
    return put_key_numbers(
        b, key->rsa,
        {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
         OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_FACTOR1},
        true);
}

void put_cert_blob(ByteBuffer* b, const KeyRecord* key) {
    // A certificate type without its blob is treated as a broken key record and is fatal, unlike a
    // missing number, which the encoders report as -1.
    if (key->cert == nullptr || buffer_len(&key->cert->certblob) == 0)
        fatal("%s: no cert/certblob", "velk_encode_identity_velk2");
    buffer_put_string(b, buffer_ptr(&key->cert->certblob), buffer_len(&key->cert->certblob));
}

// Protocol-2 private key: algorithm name, then the parts of its type. -1
// when a part is missing or the type has no encoding.
int velk_encode_identity_velk2(ByteBuffer* b, const KeyRecord* key) {
    buffer_put_cstring(b, key_velk_name(key));  // algorithm name
    switch (key->type) {
        case KEY_RSA:
            return put_key_numbers(
                b, key->rsa,
                {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                 OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2},
                false);
        // The certificate blob already carries the public numbers, so only the private ones
        // follow: d, iqmp, p, q, without n and e. The other certificate cases shorten their lists
        // for the same reason.
        case KEY_RSA_CERT:
        case KEY_RSA_CERT_V00:
            put_cert_blob(b, key);
            return put_key_numbers(b, key->rsa,
                                   {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                                    OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2},
                                   false);
        // A plain key has no blob to lean on, so the domain parameters and the public value go
        // along with the private one.
        case KEY_DSA:
            return put_key_numbers(b, key->dsa,
                                   {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G,
                                    OSSL_PKEY_PARAM_PUB_KEY, OSSL_PKEY_PARAM_PRIV_KEY},
                                   false);
        case KEY_DSA_CERT:
        case KEY_DSA_CERT_V00:
            put_cert_blob(b, key);
            return put_key_numbers(b, key->dsa, {OSSL_PKEY_PARAM_PRIV_KEY}, false);
        // Curve name and public point come first, then the private number. The certificate case
        // replaces the first two with the blob.
        case KEY_ECDSA:
            if (put_ecdsa_public(b, key) == -1) return -1;
            return put_key_numbers(b, key->ecdsa, {OSSL_PKEY_PARAM_PRIV_KEY}, false);
        case KEY_ECDSA_CERT:
            put_cert_blob(b, key);
            return put_key_numbers(b, key->ecdsa, {OSSL_PKEY_PARAM_PRIV_KEY}, false);
        default:
            return -1;
    }
}

// Lifetime first, then confirmation, each only when asked for.
void put_constraints(ByteBuffer* b, uint32_t life, uint32_t confirm) {
    // Zero means no limit and writes nothing. With life 3600 and confirm 1 the buffer gains the
    // lifetime code, the number 3600 and the confirm code; with life 0 and confirm 1 it gains the
    // confirm code alone.
    if (life != 0) {
        buffer_put_char(b, AGENT_CONSTRAIN_LIFETIME);
        buffer_put_int(b, life);  // seconds
    }
    if (confirm != 0) buffer_put_char(b, AGENT_CONSTRAIN_CONFIRM);
}

// One protocol-1 key of a listing: bits, e, n. Null when the numbers make
// no key.
KeyRecord* read_identity_v1(ByteBuffer* b) {
    BnPtr e(BN_new()), n(BN_new());
    if (!e || !n) fatal("%s: BN_new failed", "velk_get_next_identity");
    // The three reads must keep this order. They are all done before the key is built, so even
    // when null is returned the buffer stands at the comment that follows the key.
    uint32_t bits = buffer_get_int(b);  // bits
    buffer_get_bignum(b, e.get());      // e
    buffer_get_bignum(b, n.get());      // n
    // The null arguments are the private parts, which a listing does not carry. Note that n is
    // passed before e, while the listing has e first.
    EVP_PKEY* rsa = key_rsa_pkey_new(n.get(), e.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rsa == nullptr) return nullptr;
    // A wrong announced size is only logged. The key is still returned, and its size follows from
    // n.
    if (bits != static_cast<uint32_t>(BN_num_bits(n.get())))
        logit("Warning: identity keysize mismatch: actual %d, announced %u", BN_num_bits(n.get()), bits);
    KeyRecord* key = key_new(KEY_RSA1);
    key->rsa = rsa;
    return key;
}

// One protocol-2 key of a listing: its blob. Null for a blob that does not
// decode to a key of a type we know.
KeyRecord* read_identity_v2(ByteBuffer* b) {
    uint32_t blen = 0;
    // The blob is read as one string with its own length, so an undecodable one is still consumed
    // whole and the next read finds the comment.
    auto* blob = static_cast<unsigned char*>(buffer_get_string(b, &blen));  // key blob
    KeyRecord* key = key_from_blob(blob, blen);
    xfree(blob);
    // A key can decode and still have no known type. It is freed here so that the caller has just
    // one sign of an unusable key, null.
    if (key != nullptr && key->type == KEY_UNSPEC) {
        key_free(key);
        key = nullptr;
    }
    return key;
}

}  // namespace

// ---- Connecting ----

int velk_get_authentication_socket() {
    const char* authsocket = getenv(VELK_AUTHSOCKET_ENV_NAME);
    if (authsocket == nullptr) return -1;

    struct sockaddr_un sunaddr;
    memset(&sunaddr, 0, sizeof(sunaddr));
    sunaddr.sun_family = AF_UNIX;
    // A cut path could name another socket: refuse it whole.
    size_t len = strlen(authsocket);
    // A length equal to the array size is refused too, because the terminating zero needs a byte.
    // On Linux, where sun_path has 108 bytes, the longest accepted path has 107 characters.
    if (len >= sizeof(sunaddr.sun_path)) {
        error("%s: %s is too long for a socket address", "velk_get_authentication_socket",
              VELK_AUTHSOCKET_ENV_NAME);
        return -1;
    }
    memcpy(sunaddr.sun_path, authsocket, len + 1);

    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock < 0) return -1;
    // Close-on-exec keeps programs started later by this process from inheriting the agent
    // connection. It is set before connecting, and either failure closes the socket, so none leaks
    // on the way out.
    if (fcntl(sock, F_SETFD, FD_CLOEXEC) == -1 ||
        connect(sock, reinterpret_cast<struct sockaddr*>(&sunaddr), sizeof(sunaddr)) < 0) {
        close(sock);
        return -1;
    }
    // Lets later calls of velk_agent_present answer without connecting again.
    agent_present = 1;
    return sock;
}

void velk_close_authentication_socket(int sock) {
    if (getenv(VELK_AUTHSOCKET_ENV_NAME) != nullptr) close(sock);
}

// The answer 1 is remembered and stays 1 even if the agent goes away later. The answer 0 is not
// remembered, so each call after a failure tries again. The trial connection is closed at once,
// and only the fact that it worked is kept.
int velk_agent_present() {
    if (agent_present) return 1;
    int sock = velk_get_authentication_socket();
    if (sock == -1) return 0;
    velk_close_authentication_socket(sock);
    return 1;
}

// The connection starts with howmany at 0, so velk_get_next_identity returns null until a listing
// has been made. The caller releases the result with velk_close_authentication_connection.
AgentConnection* velk_get_authentication_connection() {
    int sock = velk_get_authentication_socket();
    if (sock < 0) return nullptr;
    auto* auth = static_cast<AgentConnection*>(xcalloc(1, sizeof(AgentConnection)));
    auth->fd = sock;
    buffer_init(&auth->identities);
    auth->howmany = 0;
    return auth;
}

// Closes the descriptor whether or not the environment variable is still set, unlike
// velk_close_authentication_socket. The fields are released first because auth itself is freed
// last; it must not be null.
void velk_close_authentication_connection(AgentConnection* auth) {
    buffer_free(&auth->identities);
    close(auth->fd);
    xfree(auth);
}

// ---- Listing ----

int velk_get_num_identities(AgentConnection* auth, int version) {
    // The version fixes both codes as a pair, so an answer of the other protocol version is
    // rejected below and is not parsed with the wrong layout.
    int request_type, answer_type;
    switch (version) {
        case 1:
            request_type = AGENTC_REQUEST_IDENTITIES_V1;
            answer_type = AGENT_IDENTITIES_ANSWER_V1;
            break;
        case 2:
            request_type = AGENTC_REQUEST_IDENTITIES_V2;
            answer_type = AGENT_IDENTITIES_ANSWER_V2;
            break;
        default:
            return 0;
    }
    // A failed listing leaves nothing of an earlier one to read.
    auth->howmany = 0;
    Message request;
    buffer_put_char(&request.b, request_type);
    // The reply goes into the connection's buffer and stays there for velk_get_next_identity. Each
    // listing replaces the one before it, along with any keys not yet read.
    if (agent_request_reply(auth, &request.b, &auth->identities) == 0) return 0;

    int type = buffer_get_char(&auth->identities);
    // A refusal gives 0, which callers cannot tell from an agent that holds no keys.
    if (is_failure_type(type)) return 0;
    if (type != answer_type) fatal("Bad authentication reply message type: %d", type);
    uint32_t howmany = buffer_get_int(&auth->identities);  // count
    // The limit is checked while the count is still unsigned, so the conversion to int below
    // cannot turn negative.
    if (howmany > AGENT_MAX_IDENTITIES)
        fatal("Too many identities in authentication reply: %d", static_cast<int>(howmany));
    auth->howmany = static_cast<int>(howmany);
    return auth->howmany;
}

// Null can mean a failed listing, an empty one, or one in which no key was usable. In each case
// *comment is null as well.
KeyRecord* velk_get_first_identity(AgentConnection* auth, char** comment, int version) {
    if (comment != nullptr) *comment = nullptr;
    if (velk_get_num_identities(auth, version) > 0) return velk_get_next_identity(auth, comment, version);
    return nullptr;
}

KeyRecord* velk_get_next_identity(AgentConnection* auth, char** comment, int version) {
    if (comment != nullptr) *comment = nullptr;
    // A key we cannot use is passed over, so that it hides none after it.
    while (auth->howmany > 0) {
        // Counted down before the entry is read, so a skipped key counts as read too. With howmany
        // at 3 and an unusable first key, the loop goes to 2, skips it, goes to 1 and returns the
        // second key.
        auth->howmany--;
        KeyRecord* key = nullptr;
        if (version == 1)
            key = read_identity_v1(&auth->identities);
        else if (version == 2)
            key = read_identity_v2(&auth->identities);
        else
            return nullptr;
        // Read even when the key is null. Otherwise the next round would take this comment for the
        // start of a key. The version has to match that of the listing for the same reason, since
        // it decides how each entry is parsed.
        char* text = buffer_get_cstring(&auth->identities, nullptr);  // comment
        if (key == nullptr) {
            debug("%s: skipping an agent key we cannot use: %s", "velk_get_next_identity", text);
            xfree(text);
            continue;
        }
        if (comment != nullptr)
            *comment = text;
        else
            xfree(text);
        return key;
    }
    return nullptr;
}

// ---- Challenges and signatures ----

int velk_decrypt_challenge(AgentConnection* auth, const KeyRecord* key, const BIGNUM* challenge,
                           const unsigned char session_id[16], unsigned int response_type,
                           unsigned char response[16]) {
    // Just protocol-1 RSA keys can answer this kind of challenge. Other keys, and null, are turned
    // away before anything is sent.
    if (key == nullptr || key->type != KEY_RSA1) return 0;
    if (response_type == 0) {
        logit("Compatibility with velk protocol version 1.0 no longer supported.");
        return 0;
    }
    // The agent is told which key to use by its public numbers, so both must be present.
    BnPtr e(key_pkey_get_bn(key->rsa, OSSL_PKEY_PARAM_RSA_E));
    BnPtr n(key_pkey_get_bn(key->rsa, OSSL_PKEY_PARAM_RSA_N));
    if (!e || !n) return 0;

    Message msg;
    buffer_put_char(&msg.b, AGENTC_RSA_CHALLENGE_V1);
    buffer_put_int(&msg.b, static_cast<uint32_t>(BN_num_bits(n.get())));  // key bits
    buffer_put_bignum(&msg.b, e.get());                                   // e
    buffer_put_bignum(&msg.b, n.get());                                   // n
    buffer_put_bignum(&msg.b, challenge);                                 // encrypted challenge
    buffer_append(&msg.b, session_id, 16);                                // session identifier
    buffer_put_int(&msg.b, response_type);                                // response type
    if (agent_request_reply(auth, &msg.b, &msg.b) == 0) return 0;

    int type = buffer_get_char(&msg.b);
    if (is_failure_type(type)) {
        logit("Agent admitted failure to authenticate using the key.");
        return 0;
    }
    if (type != AGENT_RSA_RESPONSE_V1) fatal("Bad authentication response: %d", type);
    // The response array is written only here, so on a return of 0 it keeps whatever the caller
    // had in it.
    buffer_get(&msg.b, response, 16);  // response
    return 1;
}

// Both sigp and lenp may be null; a signature nobody asked for is freed. On -1 neither is written,
// so the caller must not free *sigp unless it set it beforehand.
int velk_agent_sign(AgentConnection* auth, const KeyRecord* key, unsigned char** sigp, uint32_t* lenp,
                    const unsigned char* data, uint32_t datalen) {
    unsigned char* blob = nullptr;
    uint32_t blen = 0;
    if (key_to_blob(key, &blob, &blen) == 0) return -1;
    // datafellows describes the peer of the current connection. A peer with the raw DSA signature
    // quirk needs the old form, and the agent, which does not know the peer, has to be told by
    // this flag.
    uint32_t flags = (datafellows & VELK_BUG_DSA_RAWSIG) ? AGENT_OLD_SIGNATURE : 0;

    Message msg;
    buffer_put_char(&msg.b, AGENTC_SIGN_REQUEST);
    buffer_put_string(&msg.b, blob, blen);     // key blob
    buffer_put_string(&msg.b, data, datalen);  // data
    buffer_put_int(&msg.b, flags);             // flags
    xfree(blob);
    if (agent_request_reply(auth, &msg.b, &msg.b) == 0) return -1;

    int type = buffer_get_char(&msg.b);
    if (is_failure_type(type)) {
        logit("Agent admitted failure to sign using the key.");
        return -1;
    }
    if (type != AGENT_SIGN_RESPONSE) fatal("Bad authentication response: %d", type);
    uint32_t siglen = 0;
    void* sig = buffer_get_string(&msg.b, &siglen);  // signature
    if (sigp != nullptr)
        *sigp = static_cast<unsigned char*>(sig);
    else
        xfree(sig);
    if (lenp != nullptr) *lenp = siglen;
    return 0;
}

// ---- Adding, removing, token keys, locking ----

int velk_add_identity_constrained(AgentConnection* auth, const KeyRecord* key, const char* comment,
                                  uint32_t life, uint32_t confirm) {
    // Decided once, because the message code and the trailing constraints must agree. Either value
    // alone is enough: life 0 with confirm 1 is constrained.
    const bool constrained = life != 0 || confirm != 0;
    Message msg;
    // An unsupported type or a failed encoding returns 0 with nothing sent, and the Message wipes
    // the private numbers already written.
    switch (key->type) {
        case KEY_RSA1:
            buffer_put_char(&msg.b,
                            constrained ? AGENTC_ADD_IDENTITY_CONSTRAINED_V1 : AGENTC_ADD_IDENTITY_V1);
            if (velk_encode_identity_rsa1(&msg.b, key) == -1) return 0;
            break;
        case KEY_RSA:
        case KEY_DSA:
        case KEY_ECDSA:
        case KEY_RSA_CERT:
        case KEY_DSA_CERT:
        case KEY_ECDSA_CERT:
        case KEY_RSA_CERT_V00:
        case KEY_DSA_CERT_V00:
            buffer_put_char(&msg.b,
                            constrained ? AGENTC_ADD_IDENTITY_CONSTRAINED_V2 : AGENTC_ADD_IDENTITY_V2);
            if (velk_encode_identity_velk2(&msg.b, key) == -1) return 0;
            break;
        default:
            return 0;
    }
    // The comment has a fixed place in the message, so a null one is sent as an empty string and
    // not left out. Constraints come after it.
    buffer_put_cstring(&msg.b, comment != nullptr ? comment : "");  // comment
    if (constrained) put_constraints(&msg.b, life, confirm);
    return request_success(auth, &msg.b);
}

int velk_remove_identity(AgentConnection* auth, const KeyRecord* key) {
    Message msg;
    if (key->type == KEY_RSA1) {
        BnPtr e(key_pkey_get_bn(key->rsa, OSSL_PKEY_PARAM_RSA_E));
        BnPtr n(key_pkey_get_bn(key->rsa, OSSL_PKEY_PARAM_RSA_N));
        if (!e || !n) return 0;
        buffer_put_char(&msg.b, AGENTC_REMOVE_IDENTITY_V1);
        buffer_put_int(&msg.b, static_cast<uint32_t>(BN_num_bits(n.get())));  // key bits
        buffer_put_bignum(&msg.b, e.get());                                   // e
        buffer_put_bignum(&msg.b, n.get());                                   // n
    } else {
        // The supported families are checked on the plain type, but the blob below is made from
        // key itself, so a certificate is named to the agent by its own blob.
        int plain = key_type_plain(key->type);
        if (plain != KEY_RSA && plain != KEY_DSA && plain != KEY_ECDSA) return 0;
        unsigned char* blob = nullptr;
        uint32_t blen = 0;
        if (key_to_blob(key, &blob, &blen) == 0) return 0;
        buffer_put_char(&msg.b, AGENTC_REMOVE_IDENTITY_V2);
        buffer_put_string(&msg.b, blob, blen);  // key blob
        xfree(blob);
    }
    return request_success(auth, &msg.b);
}

// Version 1 selects the protocol-1 request, and any other value selects protocol 2. Clearing both
// kinds takes two calls.
int velk_remove_all_identities(AgentConnection* auth, int version) {
    Message msg;
    buffer_put_char(&msg.b, version == 1 ? AGENTC_REMOVE_ALL_IDENTITIES_V1 : AGENTC_REMOVE_ALL_IDENTITIES_V2);
    return request_success(auth, &msg.b);
}

int velk_update_card(AgentConnection* auth, int add, const char* reader_id, const char* pin, uint32_t life,
                     uint32_t confirm) {
    const bool constrained = life != 0 || confirm != 0;
    int type = AGENTC_REMOVE_TOKEN_KEYS;
    // With add set, life 600 selects the constrained code, while life 0 and confirm 0 select the
    // plain one.
    if (add) type = constrained ? AGENTC_ADD_TOKEN_KEYS_CONSTRAINED : AGENTC_ADD_TOKEN_KEYS;
    Message msg;
    buffer_put_char(&msg.b, type);
    buffer_put_cstring(&msg.b, reader_id);  // provider path
    buffer_put_cstring(&msg.b, pin);        // PIN
    if (constrained) put_constraints(&msg.b, life, confirm);
    return request_success(auth, &msg.b);
}

// Any nonzero lock locks and zero unlocks, with the same password field for both. The Message
// holding the password is wiped on return.
int velk_lock_agent(AgentConnection* auth, int lock, const char* password) {
    Message msg;
    buffer_put_char(&msg.b, lock ? AGENTC_LOCK : AGENTC_UNLOCK);
    buffer_put_cstring(&msg.b, password);  // password
    return request_success(auth, &msg.b);
}

}  // namespace velk

/*
 * Serves the privileged side of a connection: an unprivileged child sends requests over a socket
 * pair, and each must match a permitted row of the current table before its handler runs. Handlers
 * steer the order by switching rows on and off, and share file-level state such as the remembered
 * key and the GSSAPI and PAM contexts. monitor_child_preauth loops until a deciding row and its
 * own policy checks agree, then collects the child's key state. monitor_apply_keystate installs
 * that state in the packet layer, and monitor_child_postauth serves later requests until one for
 * termination. A request out of turn is fatal.
 */
#include "server/privsep/monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <openssl/bn.h>

#include "crypto/cipher.h"
#include "crypto/gss.h"
#include "crypto/key.h"
#include "crypto/mac.h"
#include "protocol/compat.h"
#include "protocol/dh.h"
#include "protocol/kex.h"
#include "protocol/packet.h"
#include "protocol/roaming.h"
#include "protocol/ssh2.h"
#include "server/auth/auth.h"
#include "server/auth/auth2.h"
#include "server/auth/auth2_hostbased.h"
#include "server/auth/auth2_pubkey.h"
#include "server/auth/auth_options.h"
#include "server/auth/auth_pam.h"
#include "server/auth/auth_passwd.h"
#include "server/auth/auth_rhosts.h"
#include "server/auth/auth_rsa.h"
#include "server/auth/gss_serv.h"
#include "server/base/hostkeys.h"
#include "server/base/kex1_server.h"
#include "server/base/kex_server.h"
#include "server/base/monitor_wrap.h"
#include "server/base/servconf.h"
#include "server/base/velkd.h"
#include "server/privsep/monitor_mm.h"
#include "server/session/loginrec.h"
#include "server/session/session.h"
#include "server/session/sshpty.h"
#include "support/atomicio.h"
#include "support/bsd_string.h"
#include "support/bufaux.h"
#include "support/canohost.h"
#include "support/log.h"
#include "support/monitor_fdpass.h"
#include "support/port.h"
#include "support/xmalloc.h"

namespace velk {

// Null until the pair is set up, which cleanup_exit tests before it looks for a child to kill.
MonitorPair* pmonitor = nullptr;
// The table in force. Handlers change permissions through this pointer, so one handler can serve
// several tables; a row missing from the current one is passed over.
MonitorRequestEntry* mon_dispatch = nullptr;

namespace {

// ---- The monitor's per-connection state ----

AuthContext* authctxt = nullptr;
// Name of the method the current request belongs to. The loop resets it before each request and a
// handler sets it; it picks the method list entry, the root policy and the log text. It points at
// literals and is not freed.
const char* auth_method = "unknown";
// Set once a user key's signature verified: only then may the options of the
// key that KEYALLOWED found outlive the attempt.
int key_options_verified = 0;
// Set to "pam" by the PAM handlers and null otherwise; used for the log line alone.
const char* auth_submethod = nullptr;
// A copy of the pair's child_pid in a type that a signal handler may read.
volatile sig_atomic_t monitor_child_pid = 0;
int call_count = 0;  // AUTHPASSWORD requests served

// The running PAM authentication process, and that same context once its
// last query or respond reported PAM's success.
PamAuthContext* velkpam_ctxt = nullptr;
PamAuthContext* velkpam_authok = nullptr;

// The key an allowing KEYALLOWED remembered for the next KEYVERIFY.
uint8_t* key_blob = nullptr;
uint32_t key_bloblen = 0;
// Kind of the remembered key, or 0 when there is none. It decides which layout the signed data
// must have and whether the RSA challenge handlers accept the key.
int key_blobtype = 0;
// Client user and host as KEYALLOWED received them. They are kept for a plain user key as well,
// because KEYVERIFY insists on both. A key from RSA_KEYALLOWED leaves them null, so it can't be
// used with KEYVERIFY.
char* hostbased_cuser = nullptr;
char* hostbased_chost = nullptr;

// The connection's GSSAPI context, and whether a MIC over this connection's
// request verified under it since it was set up.
GssContext* gsscontext = nullptr;
int gss_mic_verified = 0;

// Protocol 1: the challenge issued last, the session-key integer the
// SESSKEY answer carried with its failure count, and the session key the
// child must hand over.
BIGNUM* velk1_challenge = nullptr;
BIGNUM* velk1_session_int = nullptr;
int velk1_session_fail = 0;
// Filled by mm_answer_sessid and compared in mm_get_velk1_keystate with the key the child sends.
uint8_t velk1_expected_key[32];

// What the child handed over that is installed only in the continuing process.
struct ChildState {
    // Cipher contexts of the two directions. Like the other pointers here they are heap copies
    // owned by this struct until monitor_apply_keystate installs, wipes and frees them.
    uint8_t* keyout;
    uint32_t keyoutlen;
    uint8_t* keyin;
    uint32_t keyinlen;
    // Bytes the child had received or queued but not yet dealt with. Without them the continuing
    // process would lose its place in the encrypted stream.
    uint8_t* input;
    uint32_t ilen;
    uint8_t* output;
    uint32_t olen;
    // Byte totals for roam_set_bytes; protocol 2 is the only one to send them.
    uint64_t sent_bytes;
    uint64_t recv_bytes;
    // Protocol 1.
    uint32_t protocol_flags;
    int32_t cipher;
    uint8_t* key;
    uint32_t keylen;
    uint8_t* ivout;
    uint32_t ivoutlen;
    uint8_t* ivin;
    uint32_t ivinlen;
};
// Written by mm_get_keystate and used up by monitor_apply_keystate, so the two must run in that
// order within the same process.
ChildState child_state;

const char* protocol_suffix() {
    return compat20 ? " velk2" : "";
}

// A request permitted early must not act on state that is not there yet.
void require_account(const char* func) {
    if (authctxt == nullptr || authctxt->pw == nullptr || authctxt->user == nullptr)
        fatal("%s: no account looked up", func);
}

// Wipes before freeing, with a call the compiler may not drop as a dead store. The pointer is
// nulled, so a second call does nothing.
void wipe_free(uint8_t** p, uint32_t len) {
    if (*p == nullptr) return;
    explicit_bzero(*p, len);
    xfree(*p);
    *p = nullptr;
}

// Clears the remembered key and its names together, so that no field of one key is ever combined
// with those of another. It works on an empty state too.
void monitor_forget_key() {
    if (key_blob != nullptr) xfree(key_blob);
    if (hostbased_cuser != nullptr) xfree(hostbased_cuser);
    if (hostbased_chost != nullptr) xfree(hostbased_chost);
    key_blob = nullptr;
    key_bloblen = 0;
    key_blobtype = 0;
    hostbased_cuser = nullptr;
    hostbased_chost = nullptr;
}

// True when the blob is byte for byte the remembered one. The lengths are compared first, so the
// comparison stays inside both buffers, and its time does not depend on where they differ.
int monitor_key_was_allowed(const uint8_t* blob, uint32_t bloblen) {
    if (key_blob == nullptr || bloblen != key_bloblen) return 0;
    return timingsafe_bcmp(key_blob, blob, bloblen) == 0 ? 1 : 0;
}

// ---- Handlers of key exchange ----

int mm_answer_moduli(int sock, ByteBuffer* m) {
    // The three values must be read in the order they were written, since the message carries no
    // labels.
    int min = static_cast<int>(buffer_get_int(m));   // minimum bits
    int want = static_cast<int>(buffer_get_int(m));  // wanted bits
    int max = static_cast<int>(buffer_get_int(m));   // maximum bits
    debug3("%s: got parameters: %d %d %d", __func__, min, want, max);
    // Requires min <= want <= max. For instance 2048, 3072, 8192 passes, while 2048, 1024, 8192
    // ends the connection before a group is looked for.
    if (max < min || want < min || max < want)
        fatal("%s: bad parameters: %d %d %d", __func__, min, want, max);
    // Request and answer share one buffer, so everything needed from the request must be read
    // before this point. The other handlers follow the same pattern.
    buffer_clear(m);
    DhGroup* dh = choose_dh(min, want, max);
    buffer_put_char(m, 1);
    buffer_put_bignum2(m, dh->p);  // prime
    buffer_put_bignum2(m, dh->g);  // generator
    dh_free(dh);
    mm_request_send(sock, MONITOR_ANS_MODULI, m);
    return 0;
}

// The output sizes of SHA-1, SHA-256, SHA-384 and SHA-512. Holding the input to these keeps the
// child from having data of arbitrary length signed with a host key.
bool exchange_hash_length(uint32_t len) {
    return len == 20 || len == 32 || len == 48 || len == 64;
}

// Signs an exchange hash with the host key at the given index. The private key stays in this
// process; the child sees nothing but the signature.
int mm_answer_sign(int sock, ByteBuffer* m) {
    int keyid = static_cast<int>(buffer_get_int(m));  // host-key index
    uint32_t datlen = 0;
    auto* p = static_cast<uint8_t*>(buffer_get_string(m, &datlen));  // data
    if (!exchange_hash_length(datlen)) fatal("%s: data length incorrect: %u", __func__, datlen);
    // The first signed exchange hash is the session id every later check uses.
    if (session_id2_len == 0) {
        // Recorded from the monitor's own view of the first exchange. A later signature, made when
        // keys are renewed, finds the length set and leaves the id alone.
        session_id2_len = datlen;
        session_id2 = static_cast<uint8_t*>(xmalloc(datlen));
        memcpy(session_id2, p, datlen);
    }
    KeyRecord* key = get_hostkey_by_index(keyid);
    if (key == nullptr) fatal("%s: no hostkey from index %d", __func__, keyid);
    uint8_t* signature = nullptr;
    uint32_t siglen = 0;
    if (key_sign(key, &signature, &siglen, p, datlen) < 0) fatal("%s: key_sign failed", __func__);
    debug3("%s: signature %p(%u)", __func__, static_cast<void*>(signature), siglen);
    buffer_clear(m);
    buffer_put_string(m, signature, siglen);
    xfree(p);
    xfree(signature);
    mm_request_send(sock, MONITOR_ANS_SIGN, m);
    // Nothing in the post-authentication tables.
    monitor_allow(mon_dispatch, MONITOR_REQ_PWNAM, 1);
    return 0;
}

// ---- Handlers of the account and protocol-2 authentication ----

int mm_answer_pwnamallow(int sock, ByteBuffer* m) {
    // The row is already limited to one use; the counter enforces the same rule in the handler
    // itself, since a second lookup would change the user in mid-authentication.
    if (authctxt->attempt++ != 0) fatal("%s: multiple attempts for getpwnam", __func__);
    char* username = buffer_get_cstring(m, nullptr);  // user name
    struct passwd* pwent = getpwnamallow(username);
    // Kept for unknown users too, because later checks and log lines compare or print this name.
    authctxt->user = xstrdup(username);
    // The title is visible in process listings, so a name without an account is not shown there;
    // users sometimes type a password in its place.
    setproctitle("%s [priv]", pwent != nullptr ? username : "unknown");
    xfree(username);

    buffer_clear(m);
    int allowed = pwent != nullptr ? 1 : 0;
    if (pwent == nullptr) {
        // The placeholder keeps the conversation the same for the client.
        authctxt->pw = fakepw();
        buffer_put_char(m, 0);
    } else {
        authctxt->pw = pwent;
        authctxt->valid = 1;
        buffer_put_char(m, 1);
        mm_put_account(m, pwent);
    }
    // Sent after the lookup and for unknown users as well, so the child works with the options as
    // they stand here.
    mm_put_config(m, &options);
    if (compat20 && auth2_setup_methods_lists(authctxt) != 0)
        debug("%s: no valid authentication method lists", __func__);
    debug3("%s: sending MONITOR_ANS_PWNAM: %d", __func__, allowed);
    mm_request_send(sock, MONITOR_ANS_PWNAM, m);

    // Protocol 2 must first name its service, so its authentication rows wait for AUTHSERV.
    // Protocol 1 has no such step and gets them at once.
    if (compat20) {
        monitor_allow(mon_dispatch, MONITOR_REQ_AUTHSERV, 1);
        monitor_allow(mon_dispatch, MONITOR_REQ_AUTH2_READ_BANNER, 1);
    } else {
        monitor_allow_auth_requests(1);
    }
    if (options.use_pam) monitor_allow(mon_dispatch, MONITOR_REQ_PAM_START, 1);
    return 0;
}

// Records service and style and opens the authentication rows that are not chained. The child gets
// no answer to this request and must not wait for one.
int mm_answer_authserv(int /*sock*/, ByteBuffer* m) {
    monitor_allow_auth_requests(1);
    require_account(__func__);
    authctxt->service = buffer_get_cstring(m, nullptr);  // service
    authctxt->style = buffer_get_cstring(m, nullptr);    // style
    debug3("%s: service=%s, style=%s", __func__, authctxt->service, authctxt->style);
    // An empty style means that none was given; later code sees that as null rather than as an
    // empty string.
    if (*authctxt->style == '\0') {
        xfree(authctxt->style);
        authctxt->style = nullptr;
    }
    // The child treats any other service as an invalid user; so must we, or
    // a right password would be logged as accepted for a login that fails.
    if (authctxt->valid && strcmp(authctxt->service, "ssh-connection") != 0) {
        // Both fields change together: valid blocks the methods, and the placeholder replaces the
        // real account for anything that still reads pw.
        authctxt->valid = 0;
        authctxt->pw = fakepw();
    }
    return 0;
}

// A missing banner travels as an empty string, so the child receives a string in either case.
int mm_answer_auth2_read_banner(int sock, ByteBuffer* m) {
    buffer_clear(m);
    char* banner = auth2_read_banner();
    buffer_put_cstring(m, banner != nullptr ? banner : "");  // banner text
    mm_request_send(sock, MONITOR_ANS_AUTH2_READ_BANNER, m);
    if (banner != nullptr) xfree(banner);
    return 0;
}

// Checks the password here, where the password database can be read, and gives the child no more
// than yes or no. The row is a deciding one, so the return value can end the authentication loop.
int mm_answer_authpassword(int sock, ByteBuffer* m) {
    require_account(__func__);
    uint32_t plen = 0;
    auto* passwd = static_cast<char*>(buffer_get_string(m, &plen));  // password
    // The option is tested again on this side, so a child that asks although passwords are
    // switched off gets a refusal.
    int authenticated = options.password_authentication && auth_password(authctxt, passwd) ? 1 : 0;
    // Wiped over its full received length before the memory goes back to the heap.
    explicit_bzero(passwd, plen);
    xfree(passwd);
    buffer_clear(m);
    buffer_put_int(m, static_cast<uint32_t>(authenticated));
    debug3("%s: sending result %d", __func__, authenticated);
    mm_request_send(sock, MONITOR_ANS_AUTHPASSWORD, m);
    // The method "none" tries the empty password first.
    call_count++;
    // With plen 0 the first request is logged as "none"; an empty password sent as the second
    // request counts as "password".
    auth_method = plen == 0 && call_count == 1 ? "none" : "password";
    return authenticated;
}

// Decides whether a key would be accepted for the account and remembers its blob if so. It proves
// nothing about possession: that takes KEYVERIFY, or the RSA challenge for a rhosts key, and both
// accept the remembered blob alone.
int mm_answer_keyallowed(int sock, ByteBuffer* m) {
    require_account(__func__);
    int type = static_cast<int>(buffer_get_int(m));  // key kind
    char* cuser = buffer_get_cstring(m, nullptr);    // client user
    char* chost = buffer_get_cstring(m, nullptr);    // client host
    uint32_t bloblen = 0;
    auto* blob = static_cast<uint8_t*>(buffer_get_string(m, &bloblen));  // key blob
    KeyRecord* key = key_from_blob(blob, bloblen);
    // The address is kept for the last debug line, which runs after the key object has been freed;
    // it is printed, not followed.
    void* key_seen = key;
    debug3("%s: key_from_blob: %p", __func__, key_seen);
    // Rhosts with RSA belongs to protocol 1 and the other two kinds to protocol 2. Any other
    // pairing can't come from a child that follows the protocol.
    if ((compat20 && type == MON_KEY_RHOSTS_RSA) || (!compat20 && type != MON_KEY_RHOSTS_RSA))
        fatal("%s: key type and protocol mismatch", __func__);
    // The key travels as a protocol-2 RSA blob, which has no type of its own for protocol 1, so
    // the type is corrected for the lookup.
    if (key != nullptr && type == MON_KEY_RHOSTS_RSA && key->type == KEY_RSA) key->type = KEY_RSA1;

    int allowed = 0;
    // For an invalid user or an unreadable key nothing is looked up, but the answer below still
    // goes out in its usual form.
    if (key != nullptr && authctxt->valid) {
        switch (type) {
            case MON_KEY_USER:
                allowed = options.pubkey_authentication && user_key_allowed(authctxt->pw, key);
                // A lookup that ends in refusal may have set options from lines it read; they must
                // not stay behind for another method.
                if (options.pubkey_authentication && !allowed) auth_clear_options();
                auth_method = "publickey";
                break;
            case MON_KEY_HOSTBASED:
                // chost loses a trailing dot here, as KEYVERIFY compares it.
                allowed = options.hostbased_authentication &&
                          hostbased_key_allowed(authctxt->pw, cuser, chost, key);
                auth_method = "hostbased";
                break;
            case MON_KEY_RHOSTS_RSA:
                // The child resolves the peer inside its empty root, where it
                // only ever finds the address: the key is looked up under the
                // name found here, as the trust files are.
                allowed = options.rhosts_rsa_authentication &&
                          auth_rhosts_rsa_key_allowed(authctxt->pw, cuser,
                                                      get_canonical_hostname(options.use_dns), key);
                auth_method = "rsa";
                break;
            default:
                fatal("%s: unknown key type %d", __func__, type);
        }
    }
    if (key != nullptr) key_free(key);
    // Runs before the new key is stored, and on refusal too, so an earlier permission does not
    // outlast a later query.
    monitor_forget_key();
    if (allowed) {
        // The strings change owner here and must not be freed below. monitor_forget_key releases
        // them.
        key_blob = blob;
        key_bloblen = bloblen;
        key_blobtype = type;
        hostbased_cuser = cuser;
        hostbased_chost = chost;
    } else {
        // A refusal is logged at once, since no KEYVERIFY will follow that could log it.
        auth_log(authctxt, 0, 0, auth_method, nullptr, protocol_suffix());
        xfree(blob);
        xfree(cuser);
        xfree(chost);
    }
    debug3("%s: key %p is %s", __func__, key_seen, allowed ? "allowed" : "not allowed");
    buffer_clear(m);
    buffer_put_int(m, static_cast<uint32_t>(allowed));                  // allowed
    buffer_put_int(m, allowed && forced_command != nullptr ? 1U : 0U);  // forced command
    mm_request_send(sock, MONITOR_ANS_KEYALLOWED, m);
    // Goes both ways: an allowed key opens the challenge step and a refused one closes it, even if
    // an earlier key had opened it.
    if (type == MON_KEY_RHOSTS_RSA) monitor_allow(mon_dispatch, MONITOR_REQ_RSA_CHALLENGE, allowed);
    return 0;
}

// Reads a string that must equal the session id; a mismatch counts.
int check_session_id_string(ByteBuffer* b) {
    uint32_t len = 0;
    auto* p = static_cast<uint8_t*>(buffer_get_string(b, &len));
    // A session id that was never set counts as a mismatch. The length test precedes the
    // comparison, which would otherwise read past the shorter string.
    int bad = session_id2 == nullptr || len != session_id2_len || timingsafe_bcmp(p, session_id2, len) != 0;
    xfree(p);
    return bad;
}

// Compares with the name from the one account lookup, so a signature made for another login name
// is not accepted here.
int check_user_name(ByteBuffer* b) {
    char* p = buffer_get_cstring(b, nullptr);
    int bad = strcmp(authctxt->user, p) != 0;
    // The received name is cut to 100 characters in the log, as its length is up to the sender.
    if (bad) logit("wrong user name passed to monitor: expected %s != %.100s", authctxt->user, p);
    xfree(p);
    return bad;
}

// Steps over a field that isn't compared. It must still be read, because the next field begins
// where this one ends.
void skip_string(ByteBuffer* b) {
    xfree(buffer_get_string(b, nullptr));
}

int check_cstring(ByteBuffer* b, const char* want) {
    char* p = buffer_get_cstring(b, nullptr);
    int bad = strcmp(p, want) != 0;
    xfree(p);
    return bad;
}

// The data a protocol-2 "publickey" request signs.
int monitor_check_pubkey_data(const uint8_t* data, uint32_t datalen) {
    // Walks the signed data in protocol order: session id, message number, user, service, method,
    // signature flag, algorithm, key blob. Mismatches are counted rather than returned at once, so
    // the copy is freed on one path.
    ByteBuffer b;
    buffer_init(&b);
    buffer_append(&b, data, datalen);
    int fail = 0;
    // Peers with this quirk sign the session id as bare bytes without a length in front. The
    // length is tested first, so the comparison can't run past the data.
    if (datafellows & VELK_BUG_RAW_SESSION_ID) {
        if (session_id2 == nullptr || buffer_len(&b) < session_id2_len ||
            timingsafe_bcmp(buffer_ptr(&b), session_id2, session_id2_len) != 0)
            fail++;
        else
            buffer_consume(&b, session_id2_len);  // session id
    } else {
        fail += check_session_id_string(&b);  // session id
    }
    if (buffer_get_char(&b) != SSH2_MSG_USERAUTH_REQUEST) fail++;
    fail += check_user_name(&b);  // user name
    skip_string(&b);              // service
    // These peers leave out the method name and the algorithm, so the flag follows the service
    // directly. Reading the usual layout here would take the flag for part of a string length.
    if (datafellows & VELK_BUG_PKAUTH) {
        if (buffer_get_char(&b) == 0) fail++;  // signature present
    } else {
        fail += check_cstring(&b, "publickey");  // method
        if (buffer_get_char(&b) == 0) fail++;    // signature present
        skip_string(&b);                         // algorithm
    }
    skip_string(&b);  // key blob
    // Nothing may follow the blob; otherwise a signature over a longer, different message could
    // pass for this one.
    if (buffer_len(&b) != 0) fail++;
    buffer_free(&b);
    return fail == 0;
}

// The data a protocol-2 "hostbased" request signs.
int monitor_check_hostbased_data(const uint8_t* data, uint32_t datalen) {
    // The host-based layout has no signature flag and ends with the client's host and user names,
    // which must be those KEYALLOWED was asked about.
    ByteBuffer b;
    buffer_init(&b);
    buffer_append(&b, data, datalen);
    int fail = check_session_id_string(&b);  // session id
    if (buffer_get_char(&b) != SSH2_MSG_USERAUTH_REQUEST) fail++;
    fail += check_user_name(&b);                // user name
    skip_string(&b);                            // service
    fail += check_cstring(&b, "hostbased");     // method
    skip_string(&b);                            // algorithm
    skip_string(&b);                            // key blob
    char* p = buffer_get_cstring(&b, nullptr);  // client host name
    size_t len = strlen(p);
    // The stored name lost its trailing dot during the lookup, so the signed one has to lose it
    // too: "a.b." becomes "a.b". A lone "." has length 1 and is left alone.
    if (len > 1 && p[len - 1] == '.') p[len - 1] = '\0';
    if (strcmp(p, hostbased_chost) != 0) fail++;
    xfree(p);
    fail += check_cstring(&b, hostbased_cuser);  // client user name
    if (buffer_len(&b) != 0) fail++;
    buffer_free(&b);
    return fail == 0;
}

// Three things must hold in turn: the blob is the one remembered, the signed data describes this
// session and user, and the signature fits. The first two are fatal when they fail; a wrong
// signature is merely reported, since a client can send one.
int mm_answer_keyverify(int sock, ByteBuffer* m) {
    require_account(__func__);
    uint32_t bloblen = 0, siglen = 0, datalen = 0;
    auto* blob = static_cast<uint8_t*>(buffer_get_string(m, &bloblen));      // key blob
    auto* signature = static_cast<uint8_t*>(buffer_get_string(m, &siglen));  // signature
    auto* data = static_cast<uint8_t*>(buffer_get_string(m, &datalen));      // signed data
    // The null tests come first because both names are compared as strings further down.
    if (hostbased_cuser == nullptr || hostbased_chost == nullptr || !monitor_key_was_allowed(blob, bloblen))
        fatal("%s: bad key, not previously allowed", __func__);
    KeyRecord* key = key_from_blob(blob, bloblen);
    if (key == nullptr) fatal("%s: bad public key blob", __func__);
    int valid_data = 0;
    switch (key_blobtype) {
        case MON_KEY_USER:
            valid_data = monitor_check_pubkey_data(data, datalen);
            break;
        case MON_KEY_HOSTBASED:
            valid_data = monitor_check_hostbased_data(data, datalen);
            break;
        // Kinds proved by challenge and response do not belong here, and valid_data 0 turns them
        // into a fatal error.
        default:
            valid_data = 0;
            break;
    }
    if (!valid_data) fatal("%s: bad signature data blob", __func__);
    int verified = key_verify(key, signature, siglen, data, datalen);
    debug3("%s: key %p signature %s", __func__, static_cast<void*>(key),
           verified == 1 ? "verified" : "unverified");
    key_free(key);
    xfree(blob);
    xfree(signature);
    xfree(data);
    // Read before monitor_forget_key, which resets key_blobtype to 0.
    auth_method = key_blobtype == MON_KEY_USER ? "publickey" : "hostbased";
    // Only a user key carries options that should stay in force, so a host-based success leaves
    // the flag unset.
    if (verified == 1 && key_blobtype == MON_KEY_USER) key_options_verified = 1;
    // One permission covers one attempt. After a wrong signature the child must ask KEYALLOWED
    // again.
    monitor_forget_key();
    buffer_clear(m);
    buffer_put_int(m, static_cast<uint32_t>(verified));
    mm_request_send(sock, MONITOR_ANS_KEYVERIFY, m);
    // key_verify can report an error as well as a mismatch. Comparing with 1 keeps a negative
    // result from counting as success.
    return verified == 1 ? 1 : 0;
}

// ---- Handlers of GSSAPI authentication ----

void gss_withdraw_checks() {
    // Takes back whatever an earlier context had earned: the verified mark and the two steps that
    // depend on a completed context. Both a new setup and a used-up USEROK call this.
    gss_mic_verified = 0;
    monitor_allow(mon_dispatch, MONITOR_REQ_GSS_CHECKMIC, 0);
    monitor_allow(mon_dispatch, MONITOR_REQ_GSS_USEROK, 0);
}

int mm_answer_gss_setup_ctx(int sock, ByteBuffer* m) {
    // First step of the GSSAPI chain: SETUP_CTX opens ACCEPT_CTX, a completed accept opens
    // CHECKMIC, and a good MIC opens USEROK. The last three rows are chained, so general
    // permission for authentication does not open them.
    require_account(__func__);
    if (!options.gssapi_authentication) fatal("%s: GSSAPI authentication is not enabled", __func__);
    uint32_t len = 0;
    gss_OID_desc goid;
    goid.elements = buffer_get_string(m, &len);  // mechanism OID
    goid.length = len;
    // Must precede the new context, or a MIC verified under the old one would count for it.
    gss_withdraw_checks();
    OM_uint32 major = velk_gssapi_server_ctx(&gsscontext, &goid);
    xfree(goid.elements);
    buffer_clear(m);
    buffer_put_int(m, major);  // major status
    mm_request_send(sock, MONITOR_ANS_GSS_SETUP_CTX, m);
    // Without acceptor credentials there is nothing to accept with.
    monitor_allow(mon_dispatch, MONITOR_REQ_GSS_ACCEPT_CTX, GSS_ERROR(major) ? 0 : 1);
    return 0;
}

// Handles one token of the exchange. While the status is not yet complete the row stays permitted,
// so a mechanism with several rounds can send its next token.
int mm_answer_gss_accept_ctx(int sock, ByteBuffer* m) {
    if (gsscontext == nullptr) fatal("%s: no GSSAPI context", __func__);
    uint32_t len = 0;
    gss_buffer_desc in;
    in.value = buffer_get_string(m, &len);  // input token
    in.length = len;
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    OM_uint32 flags = 0;
    // The flags are always asked for, so no client is recorded without
    // mutual authentication and integrity.
    OM_uint32 major = velk_gssapi_accept_ctx(gsscontext, &in, &out, &flags);
    xfree(in.value);
    buffer_clear(m);
    buffer_put_int(m, major);                                            // major status
    buffer_put_string(m, out.value, static_cast<uint32_t>(out.length));  // output token
    buffer_put_int(m, flags);                                            // context flags
    mm_request_send(sock, MONITOR_ANS_GSS_ACCEPT_CTX, m);
    OM_uint32 ms = 0;
    // The output token belongs to the GSSAPI library and goes back through its own release call,
    // once its bytes have been copied into the answer.
    gss_release_buffer(&ms, &out);
    // A finished context takes no more tokens; the next thing it is good for is checking a MIC.
    if (major == GSS_S_COMPLETE) {
        monitor_allow(mon_dispatch, MONITOR_REQ_GSS_ACCEPT_CTX, 0);
        monitor_allow(mon_dispatch, MONITOR_REQ_GSS_CHECKMIC, 1);
    }
    return 0;
}

// The MIC must cover this connection's request for our user and service.
int gss_mic_data_is_ours(const void* data, uint32_t len) {
    ByteBuffer own;
    // The expected bytes are built here from the monitor's own session id, user and service, and
    // the child's version must equal them. Otherwise a valid MIC over some other text could be
    // presented.
    velk_gssapi_buildmic(&own, session_id2, session_id2_len, authctxt->user, authctxt->service, "gssapi-with-mic");
    int same = len == buffer_len(&own) && timingsafe_bcmp(data, buffer_ptr(&own), len) == 0;
    buffer_free(&own);
    return same;
}

// Data that is not this connection's request is fatal, while a MIC that does not verify is passed
// back in the status for the child to report.
int mm_answer_gss_checkmic(int sock, ByteBuffer* m) {
    if (gsscontext == nullptr) fatal("%s: no GSSAPI context", __func__);
    require_account(__func__);
    uint32_t len = 0;
    gss_buffer_desc gssbuf, mic;
    gssbuf.value = buffer_get_string(m, &len);  // signed data
    gssbuf.length = len;
    mic.value = buffer_get_string(m, &len);  // MIC
    mic.length = len;
    // The service is null until AUTHSERV has run, and building the expected data needs it.
    if (authctxt->service == nullptr ||
        !gss_mic_data_is_ours(gssbuf.value, static_cast<uint32_t>(gssbuf.length)))
        fatal("%s: bad MIC data", __func__);
    OM_uint32 major = velk_gssapi_checkmic(gsscontext, &gssbuf, &mic);
    xfree(gssbuf.value);
    xfree(mic.value);
    buffer_clear(m);
    buffer_put_int(m, major);  // major status
    mm_request_send(sock, MONITOR_ANS_GSS_CHECKMIC, m);
    // Closed whatever the outcome, so a context gets a single MIC check.
    monitor_allow(mon_dispatch, MONITOR_REQ_GSS_CHECKMIC, 0);
    if (!GSS_ERROR(major)) {
        gss_mic_verified = 1;
        monitor_allow(mon_dispatch, MONITOR_REQ_GSS_USEROK, 1);
    }
    return 0;
}

// Last step of the chain and the one that decides: the context's principal must be allowed to log
// in as the user. It takes a valid account and a MIC verified under the current context.
int mm_answer_gss_userok(int sock, ByteBuffer* m) {
    require_account(__func__);
    int authenticated = authctxt->valid && gss_mic_verified ? velk_gssapi_userok(authctxt->user) : 0;
    // Whatever the result, the verified MIC is used up and another try must start from SETUP_CTX.
    gss_withdraw_checks();
    buffer_clear(m);
    buffer_put_int(m, static_cast<uint32_t>(authenticated));  // result
    debug3("%s: sending result %d", __func__, authenticated);
    mm_request_send(sock, MONITOR_ANS_GSS_USEROK, m);
    auth_method = "gssapi-with-mic";
    return authenticated;
}

// ---- Handlers of protocol-1 key exchange and RSA authentication ----

int mm_answer_sesskey(int sock, ByteBuffer* m) {
    // Key exchange happens once per protocol-1 connection, so the row is closed before any work is
    // done.
    monitor_allow(mon_dispatch, MONITOR_REQ_SESSKEY, 0);
    BIGNUM* p = BN_new();
    if (p == nullptr) fatal("%s: BN_new", __func__);
    buffer_get_bignum2(m, p);  // encrypted session key
    // velk1_session_key works in place: p holds the encrypted integer before the call and the
    // decrypted one after it.
    int rsafail = velk1_session_key(p);
    buffer_clear(m);
    buffer_put_int(m, static_cast<uint32_t>(rsafail));  // failed decryptions
    buffer_put_bignum2(m, p);                           // decrypted session key
    // Kept to check the session key the child hands over after authentication.
    if (velk1_session_int != nullptr) BN_clear_free(velk1_session_int);
    // Ownership of p passes to the file-level variable, so it must not be freed here.
    // mm_answer_sessid releases it.
    velk1_session_int = p;
    velk1_session_fail = rsafail;
    mm_request_send(sock, MONITOR_ANS_SESSKEY, m);
    // The session id depends on this integer, so its request is allowed only from here on.
    monitor_allow(mon_dispatch, MONITOR_REQ_SESSID, 1);
    return 0;
}

// Takes the session id from the child, works out what it should be and stops on a difference.
// There is no answer to this request.
int mm_answer_sessid(int /*sock*/, ByteBuffer* m) {
    debug3("%s entering", __func__);
    if (buffer_len(m) != 16) fatal("%s: bad velk1 session id", __func__);
    for (uint8_t& b : session_id) b = static_cast<uint8_t>(buffer_get_char(m));  // session id
    if (velk1_session_int == nullptr) fatal("%s: no session key", __func__);
    uint8_t sid[16];
    // Derives the session id and the session key together. The failure count goes in as well, so
    // the monitor follows the same path as the child after a decryption that failed.
    velk1_derive_session_key(velk1_session_int, velk1_session_fail, session_id, velk1_expected_key, sid);
    if (timingsafe_bcmp(sid, session_id, sizeof(sid)) != 0) fatal("%s: bad velk1 session id", __func__);
    // The integer has done its work and is wiped. A second SESSID would find null and be fatal.
    BN_clear_free(velk1_session_int);
    velk1_session_int = nullptr;
    // The account lookup is opened only now, so protocol-1 authentication has a checked session id
    // to rest on.
    monitor_allow(mon_dispatch, MONITOR_REQ_PWNAM, 1);
    return 0;
}

// The protocol-1 key as the blob of a protocol-2 RSA key.
void put_rsa1_blob(ByteBuffer* m, KeyRecord* key, uint8_t** blobp, uint32_t* lenp) {
    // key_to_blob has to see the protocol-2 type to write an RSA blob, so the type is switched for
    // that call and set back. The blob stays with the caller through blobp.
    key->type = KEY_RSA;
    if (key_to_blob(key, blobp, lenp) == 0) fatal("%s: key_to_blob failed", "mm_answer_rsa_keyallowed");
    key->type = KEY_RSA1;
    buffer_put_string(m, *blobp, *lenp);  // key blob
}

// Looks for the client's modulus among the user's keys. The child receives the blob of the key
// found and must send it back unchanged with the challenge and response requests.
int mm_answer_rsa_keyallowed(int sock, ByteBuffer* m) {
    debug3("%s entering", __func__);
    require_account(__func__);
    auth_method = "rsa";
    int allowed = 0;
    KeyRecord* key = nullptr;
    if (options.rsa_authentication && authctxt->valid) {
        BIGNUM* client_n = BN_new();
        if (client_n == nullptr) fatal("%s: BN_new", __func__);
        buffer_get_bignum2(m, client_n);  // client modulus
        // The full key comes from the user's file; the client supplied no more than its modulus.
        allowed = auth_rsa_key_allowed(authctxt->pw, client_n, &key);
        BN_clear_free(client_n);
    }
    buffer_clear(m);
    buffer_put_int(m, static_cast<uint32_t>(allowed));                  // allowed
    buffer_put_int(m, allowed && forced_command != nullptr ? 1U : 0U);  // forced command
    // Also run when nothing was found, so an earlier key can't be used for the challenge.
    monitor_forget_key();
    if (allowed && key != nullptr) {
        // Puts the blob into the answer and into the remembered state in one go, so the two can't
        // differ.
        put_rsa1_blob(m, key, &key_blob, &key_bloblen);
        key_blobtype = MON_KEY_RSA_USER;
    }
    if (key != nullptr) key_free(key);
    mm_request_send(sock, MONITOR_ANS_RSA_KEYALLOWED, m);
    monitor_allow(mon_dispatch, MONITOR_REQ_RSA_CHALLENGE, allowed);
    // A response must belong to a challenge issued for this key, so one still open for an earlier
    // key is withdrawn.
    monitor_allow(mon_dispatch, MONITOR_REQ_RSA_RESPONSE, 0);
    return 0;
}

// The allowed protocol-1 key the request names; fatal unless it is the one.
KeyRecord* allowed_rsa1_key(ByteBuffer* m, const char* func) {
    if (!authctxt->valid) fatal("%s: authctxt not valid", func);
    uint32_t blen = 0;
    auto* blob = static_cast<uint8_t*>(buffer_get_string(m, &blen));  // key blob
    // Compared before the blob is parsed, so nothing but bytes this monitor approved reaches
    // key_from_blob.
    if (!monitor_key_was_allowed(blob, blen)) fatal("%s: bad key, not previously allowed", func);
    // Protocol-2 kinds are remembered in the same variables and are turned away here.
    if (key_blobtype != MON_KEY_RSA_USER && key_blobtype != MON_KEY_RHOSTS_RSA)
        fatal("%s: key type mismatch: %d", func, key_blobtype);
    KeyRecord* key = key_from_blob(blob, blen);
    xfree(blob);
    if (key == nullptr) fatal("%s: received bad key", func);
    if (key->type != KEY_RSA) fatal("%s: received bad key type %d", func, key->type);
    // The blob gives the type as protocol-2 RSA; the challenge functions work with the protocol-1
    // type.
    key->type = KEY_RSA1;
    // The caller owns the returned key and has to free it.
    return key;
}

// Issues a new random challenge for the remembered key and opens the response step. An unanswered
// older challenge is wiped first, so there is one at most.
int mm_answer_rsa_challenge(int sock, ByteBuffer* m) {
    debug3("%s entering", __func__);
    KeyRecord* key = allowed_rsa1_key(m, __func__);
    if (velk1_challenge != nullptr) BN_clear_free(velk1_challenge);
    velk1_challenge = auth_rsa_generate_challenge(key);
    key_free(key);
    buffer_clear(m);
    // What goes out is the number itself; the process that talks to the client has to encrypt it
    // before sending it on.
    buffer_put_bignum2(m, velk1_challenge);  // challenge
    debug3("%s sending reply", __func__);
    mm_request_send(sock, MONITOR_ANS_RSA_CHALLENGE, m);
    monitor_allow(mon_dispatch, MONITOR_REQ_RSA_RESPONSE, 1);
    return 0;
}

// Checks the client's proof against the stored challenge. Success or not, challenge and key are
// dropped at the end, so each challenge allows a single guess.
int mm_answer_rsa_response(int sock, ByteBuffer* m) {
    debug3("%s entering", __func__);
    if (!authctxt->valid) fatal("%s: authctxt not valid", __func__);
    if (velk1_challenge == nullptr) fatal("%s: no velk1_challenge", __func__);
    KeyRecord* key = allowed_rsa1_key(m, __func__);
    uint32_t len = 0;
    auto* response = static_cast<uint8_t*>(buffer_get_string(m, &len));  // response
    // The proof is an MD5 digest, which has 16 bytes, and the verifier takes no length.
    if (len != 16) fatal("%s: received bad response to challenge", __func__);
    int success = auth_rsa_verify_response(key, velk1_challenge, response);
    xfree(response);
    key_free(key);
    // Taken before monitor_forget_key clears the kind.
    auth_method = key_blobtype == MON_KEY_RSA_USER ? "rsa" : "rhosts-rsa";
    // A proven key keeps the options of its line; a refused one loses them,
    // so that a later password login does not run with them.
    if (success)
        key_options_verified = 1;
    else
        auth_clear_options();
    BN_clear_free(velk1_challenge);
    velk1_challenge = nullptr;
    monitor_forget_key();
    buffer_clear(m);
    buffer_put_int(m, static_cast<uint32_t>(success));
    mm_request_send(sock, MONITOR_ANS_RSA_RESPONSE, m);
    return success;
}

// ---- Handlers of PAM ----

int mm_answer_pam_start(int /*sock*/, ByteBuffer* /*m*/) {
    if (!options.use_pam) fatal("UsePAM not set, but ended up in %s anyway", __func__);
    require_account(__func__);
    start_pam(authctxt);
    // The account check needs a PAM handle, so it is permitted only once start_pam has run. No
    // answer is sent.
    monitor_allow(mon_dispatch, MONITOR_REQ_PAM_ACCOUNT, 1);
    return 0;
}

// Runs PAM's account rules and passes the messages gathered so far back to the child.
// monitor_pam_account calls it directly and uses the return value to confirm or undo an
// authentication.
int mm_answer_pam_account(int sock, ByteBuffer* m) {
    if (!options.use_pam) fatal("UsePAM not set, but ended up in %s anyway", __func__);
    int ret = do_pam_account();
    buffer_clear(m);
    buffer_put_int(m, static_cast<uint32_t>(ret));                       // result
    buffer_put_string(m, buffer_ptr(&loginmsg), buffer_len(&loginmsg));  // messages
    mm_request_send(sock, MONITOR_ANS_PAM_ACCOUNT, m);
    return ret;
}

// The PAM rows after INIT_CTX act only on a context INIT_CTX made.
void require_pam_context(const char* func) {
    if (velkpam_ctxt == nullptr) fatal("%s: no PAM authentication running", func);
}

// Called by each PAM step after its answer, so a failed attempt is logged under the right method
// as well.
void note_pam_method() {
    auth_method = "keyboard-interactive";
    auth_submethod = "pam";
}

int mm_answer_pam_init_ctx(int sock, ByteBuffer* m) {
    debug3("%s", __func__);
    require_account(__func__);
    char* user = buffer_get_cstring(m, nullptr);  // user name
    // The PAM process works for the monitor's user whatever the child says; a different name shows
    // that the two disagree about who is logging in, and that is fatal.
    if (strcmp(user, authctxt->user) != 0)
        fatal("%s: PAM authentication asked for %.100s, not %.100s", __func__, user, authctxt->user);
    xfree(user);
    // One PAM process at a time: a new start stops the old one.
    if (velkpam_ctxt != nullptr) velkpam_free_ctx(velkpam_ctxt);
    velkpam_ctxt = static_cast<PamAuthContext*>(velkpam_init_ctx(authctxt));
    // Success reported by the previous context must not carry over to this one.
    velkpam_authok = nullptr;
    buffer_clear(m);
    if (velkpam_ctxt != nullptr) {
        buffer_put_int(m, 1);
        // FREE_CTX decides the login and is used once, so each context that starts has to open it
        // again.
        monitor_allow(mon_dispatch, MONITOR_REQ_PAM_FREE_CTX, 1);
    } else {
        buffer_put_int(m, 0);
    }
    mm_request_send(sock, MONITOR_ANS_PAM_INIT_CTX, m);
    return 0;
}

// Writes the fixed fields, then num pairs of prompt and echo flag. The reader relies on this order
// and on the count standing before the pairs.
void put_pam_query(ByteBuffer* m, int ret, char* name, char* info, uint32_t num, char** prompts,
                   uint32_t* echo_on) {
    buffer_put_int(m, static_cast<uint32_t>(ret));       // result
    buffer_put_cstring(m, name != nullptr ? name : "");  // name
    buffer_put_cstring(m, info != nullptr ? info : "");  // info
    buffer_put_int(m, num);                              // prompts
    for (uint32_t i = 0; i < num; i++) {
        buffer_put_cstring(m, prompts[i]);  // prompt
        buffer_put_int(m, echo_on[i]);      // echo
    }
}

int mm_answer_pam_query(int sock, ByteBuffer* m) {
    debug3("%s", __func__);
    require_pam_context(__func__);
    // Cleared at the start, so the mark speaks for the latest answer from PAM and not for an
    // earlier one.
    velkpam_authok = nullptr;
    char *name = nullptr, *info = nullptr;
    char** prompts = nullptr;
    uint32_t* echo_on = nullptr;
    uint32_t num = 0;
    int ret = velkpam_query(velkpam_ctxt, &name, &info, &num, &prompts, &echo_on);
    // No prompt also comes with a failure whose messages the client is to see.
    if (ret == 0 && num == 0 && velkpam_ctxt->done == 1) velkpam_authok = velkpam_ctxt;
    // The conversation carries at most one prompt at a time, and a failed query may leave the
    // strings null; either is reported as an error.
    if (num > 1 || name == nullptr || info == nullptr) ret = -1;
    buffer_clear(m);
    put_pam_query(m, ret, name, info, num, prompts, echo_on);
    if (name != nullptr) xfree(name);
    if (info != nullptr) xfree(info);
    for (uint32_t i = 0; i < num; i++) xfree(prompts[i]);
    if (prompts != nullptr) xfree(prompts);
    if (echo_on != nullptr) xfree(echo_on);
    mm_request_send(sock, MONITOR_ANS_PAM_QUERY, m);
    note_pam_method();
    // The result goes to the child but isn't returned, as this row may not authenticate. The
    // decision falls in FREE_CTX.
    return 0;
}

int mm_answer_pam_respond(int sock, ByteBuffer* m) {
    debug3("%s", __func__);
    require_pam_context(__func__);
    velkpam_authok = nullptr;
    uint32_t num = buffer_get_int(m);  // count
    // Every response takes at least its length field.
    if (num > buffer_len(m) / 4) fatal("%s: bad response count %u", __func__, num);
    char** resp = num > 0 ? static_cast<char**>(xcalloc(num, sizeof(char*))) : nullptr;
    for (uint32_t i = 0; i < num; i++) resp[i] = buffer_get_cstring(m, nullptr);  // response
    int ret = velkpam_respond(velkpam_ctxt, num, resp);
    for (uint32_t i = 0; i < num; i++) {
        // Responses are usually passwords, so each is wiped before it is freed.
        explicit_bzero(resp[i], strlen(resp[i]));
        xfree(resp[i]);
    }
    if (resp != nullptr) xfree(resp);
    buffer_clear(m);
    buffer_put_int(m, static_cast<uint32_t>(ret));  // result
    mm_request_send(sock, MONITOR_ANS_PAM_RESPOND, m);
    note_pam_method();
    // Marks the context as successful for now. FREE_CTX also wants its done state to be 1, and a
    // further query would clear the mark.
    if (ret == 0) velkpam_authok = velkpam_ctxt;
    return 0;
}

// Ends the PAM exchange and gives its verdict. The context is known not to be null here, so the
// comparison of the two pointers can't succeed just because both are empty.
int mm_answer_pam_free_ctx(int sock, ByteBuffer* m) {
    debug3("%s", __func__);
    require_pam_context(__func__);
    // Only a live context whose PAM process reported success authenticates.
    int authenticated = velkpam_authok == velkpam_ctxt && velkpam_ctxt->done == 1 ? 1 : 0;
    velkpam_free_ctx(velkpam_ctxt);
    // Both go together, since the allocator could hand the same address to a later context and
    // make an old mark match.
    velkpam_ctxt = velkpam_authok = nullptr;
    buffer_clear(m);
    mm_request_send(sock, MONITOR_ANS_PAM_FREE_CTX, m);
    note_pam_method();
    return authenticated;
}

// The account check that follows every deciding success under UsePAM.
int monitor_pam_account(MonitorPair* mon) {
    // Takes the request straight from the socket instead of through the table: at this point the
    // child must send exactly this one, and any other type is fatal.
    ByteBuffer m;
    buffer_init(&m);
    mm_request_receive_expect(mon->monitor_fd, MONITOR_REQ_PAM_ACCOUNT, &m);
    int ret = mm_answer_pam_account(mon->monitor_fd, &m);
    buffer_free(&m);
    // A change the PAM process found pending outlives the clearing of key options.
    if (ret && authctxt->force_pwchange) velkpam_password_change_required(1);
    // This replaces the authenticated flag in the loop, so a refusal by PAM sends the loop round
    // again.
    return ret;
}

// ---- Handlers after authentication ----

// Login records of a pty the monitor opened, with the slave as descriptor 0.
void mm_note_login(ServerSession* s, struct passwd* pw) {
    struct sockaddr_storage from;
    socklen_t fromlen = sizeof(from);
    memset(&from, 0, sizeof(from));
    // Without a socket there is no peer address; a length of 0 tells record_login so.
    if (packet_connection_is_on_socket()) {
        if (getpeername(packet_get_connection_in(), reinterpret_cast<struct sockaddr*>(&from), &fromlen) <
            0) {
            debug("getpeername: %.100s", strerror(errno));
            cleanup_exit(255);
        }
    } else {
        fromlen = 0;
    }
    record_login(s->pid, s->tty, pw->pw_name, pw->pw_uid, get_remote_name_or_ip(utmp_len, options.use_dns),
                 reinterpret_cast<struct sockaddr*>(&from), fromlen);
}

// Undoes a session slot on the monitor's side. The pty is cleaned up first because that needs the
// names and descriptors in the slot that session_unused gives back.
void mm_session_close(ServerSession* s) {
    debug3("%s: session %d pid %ld", __func__, s->self, static_cast<long>(s->pid));
    if (s->ttyfd != -1) {
        debug3("%s: tty %s ptyfd %d", __func__, s->tty, s->ptyfd);
        session_pty_cleanup2(s);
    }
    session_unused(s->self);
}

// A session slot with a pty for the child, or null (nothing left taken).
ServerSession* monitor_open_pty() {
    ServerSession* s = session_new();
    if (s == nullptr) return nullptr;
    s->auth_context = authctxt;
    s->account = authctxt->pw;
    // The login record carries the child's process id, as the session runs there and not in the
    // monitor.
    s->pid = pmonitor->child_pid;
    if (pty_allocate(&s->ptyfd, &s->ttyfd, s->tty, sizeof(s->tty))) return s;
    // Returns the slot just taken, so repeated failures do not use up the table.
    mm_session_close(s);
    return nullptr;
}

// Opens a pty with the monitor's privilege, gives it to the user, writes the login record and
// passes both descriptors to the child. The monitor keeps the master, so it can clean up after the
// child has gone.
int mm_answer_pty(int sock, ByteBuffer* m) {
    debug3("%s entering", __func__);
    require_account(__func__);
    buffer_clear(m);
    ServerSession* s = monitor_open_pty();
    if (s == nullptr) {
        // With this answer no descriptors follow, so the child must look at the flag before it
        // tries to receive any.
        buffer_put_int(m, 0);
        mm_request_send(sock, MONITOR_ANS_PTY, m);
        return 0;
    }
    pty_setowner(authctxt->pw, s->tty);
    buffer_put_int(m, 1);           // success
    buffer_put_cstring(m, s->tty);  // tty name
    // The login record finds its terminal line through descriptor 0, so the slave is put there for
    // the length of the call below.
    if (dup2(s->ttyfd, 0) == -1) fatal("%s: dup2", __func__);
    mm_note_login(s, authctxt->pw);
    close(0);
    buffer_put_string(m, buffer_ptr(&loginmsg), buffer_len(&loginmsg));  // login messages
    // Emptied once sent, so the user does not see the messages twice.
    buffer_clear(&loginmsg);
    mm_request_send(sock, MONITOR_ANS_PTY, m);
    // The descriptors follow the message, master first and then slave; the receiver has to take
    // them in the same order.
    if (mm_send_fd(sock, s->ptyfd) == -1 || mm_send_fd(sock, s->ttyfd) == -1)
        fatal("%s: send fds failed", __func__);

    // Descriptor 0 was closed above and open returns the lowest free number, so /dev/null lands on
    // 0 and no later file or socket can.
    int fd0 = open("/dev/null", O_RDONLY);
    if (fd0 == -1) fatal("%s: open(/dev/null): %s", __func__, strerror(errno));
    if (fd0 != 0) error("%s: fd0 %d != 0", __func__, fd0);
    // The monitor keeps the master for the logout record and the clean-up.
    close(s->ttyfd);
    // mm_session_close treats a ttyfd of -1 as no terminal, so the field gets the master's number
    // in place of the closed slave's.
    s->ttyfd = s->ptyfd;
    s->ptymaster = s->ptyfd;
    debug3("%s: tty %s ptyfd %d", __func__, s->tty, s->ttyfd);
    return 0;
}

// Releases the session that owns the named terminal. An unknown name is passed over without an
// error, and the child gets no answer.
int mm_answer_pty_cleanup(int /*sock*/, ByteBuffer* m) {
    debug3("%s entering", __func__);
    char* tty = buffer_get_cstring(m, nullptr);  // tty name
    ServerSession* s = session_by_tty(tty);
    if (s != nullptr) mm_session_close(s);
    buffer_clear(m);
    xfree(tty);
    return 0;
}

// Makes the monitor's exit status that of the child: an exit with 3 becomes 3, and a death by
// signal becomes 1. A wait interrupted by a signal is repeated.
[[noreturn]] void exit_with_child_status() {
    int status = 0;
    while (waitpid(pmonitor->child_pid, &status, 0) == -1) {
        if (errno != EINTR) exit(1);
    }
    exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// The regular end of the monitor. Sessions are closed first so that their logout records are
// written before the wait for the child, and the handler does not return.
int mm_answer_term(int /*sock*/, ByteBuffer* /*m*/) {
    debug3("%s: tearing down sessions", __func__);
    session_destroy_all(&mm_session_close);
    if (options.use_pam) velkpam_cleanup();
    exit_with_child_status();
}

// Passes the signal on to the child, which ends the session and so the monitor as well. It runs in
// signal context and uses nothing but kill.
void monitor_child_handler(int sig) {
    kill(static_cast<pid_t>(monitor_child_pid), sig);
}

// ---- Key state ----

const char* const kCompNames[] = {"none", nullptr, "zlib" VELK_AT};

// One direction's keys as the child sent them, checked against our own tables.
DirectionKeys* mm_newkeys_from_blob(const uint8_t* blob, uint32_t blen) {
    // Turns one direction's keys from bytes into a structure. Names are looked up again in this
    // process and sizes compared with the table rows, because later cipher and MAC calls rely on
    // them without asking.
    debug3("%s: %p(%d)", __func__, static_cast<const void*>(blob), static_cast<int>(blen));
    ByteBuffer b;
    buffer_init(&b);
    buffer_append(&b, blob, blen);
    auto* newkey = static_cast<DirectionKeys*>(xcalloc(1, sizeof(DirectionKeys)));
    EncSpec* enc = &newkey->enc;
    MacSpec* mac = &newkey->mac;
    CompSpec* comp = &newkey->comp;

    enc->name = buffer_get_cstring(&b, nullptr);  // cipher name
    uint8_t row[8];
    // The cipher comes as an eight-byte table position. It is compared with the position found by
    // name and is not used as an address.
    buffer_get(&b, row, sizeof(row));  // cipher reference
    uint64_t index = get_u64(row);
    const CipherDescriptor* c = cipher_by_name(enc->name);
    if (c == nullptr || c->number != SSH_CIPHER_SSH2 || static_cast<uint64_t>(c - ciphers) != index)
        fatal("%s: bad cipher name %s or pointer %p", __func__, enc->name, reinterpret_cast<void*>(index));
    enc->cipher = c;
    enc->enabled = static_cast<int>(buffer_get_int(&b));                     // enabled
    enc->block_size = buffer_get_int(&b);                                    // block size
    enc->key = static_cast<uint8_t*>(buffer_get_string(&b, &enc->key_len));  // key
    enc->iv = static_cast<uint8_t*>(buffer_get_string(&b, &enc->iv_len));    // IV
    // The cipher reads as many bytes of key and IV as its row says, so shorter strings would be
    // read past their end.
    if (enc->block_size != cipher_blocksize(c) || enc->key_len != cipher_keylen(c) ||
        enc->iv_len != cipher_ivlen(c))
        fatal("%s: bad sizes for cipher %s: block %u key %u iv %u", __func__, enc->name, enc->block_size,
              enc->key_len, enc->iv_len);

    // Ciphers with built-in authentication have no separate MAC, and the sender leaves these
    // fields out for them.
    if (cipher_authlen(c) == 0) {
        mac->name = buffer_get_cstring(&b, nullptr);  // MAC name
        // Sets key_len from the MAC's own row, which the two tests below compare with the length
        // received.
        if (mac_setup(mac, mac->name) < 0) fatal("%s: can not setup mac %s", __func__, mac->name);
        mac->enabled = static_cast<int32_t>(buffer_get_int(&b));  // enabled
        uint32_t len = 0;
        mac->key = static_cast<uint8_t*>(buffer_get_string(&b, &len));  // MAC key
        if (len > mac->key_len) fatal("%s: bad mac key length: %u > %d", __func__, len, mac->key_len);
        // Key exchange derives exactly the row's length (16 bytes for the
        // peers with that bug); anything else is not ours.
        if (len != mac->key_len && !((datafellows & VELK_BUG_MAC_KEY16) && len == 16))
            fatal("%s: bad mac key length: %u != %d", __func__, len, mac->key_len);
        // Differs from the row only for peers with the 16-byte quirk, where the shorter length has
        // to be used from here on.
        mac->key_len = len;
    }

    comp->type = static_cast<int>(buffer_get_int(&b));     // compression type
    comp->enabled = static_cast<int>(buffer_get_int(&b));  // enabled
    comp->name = buffer_get_cstring(&b, nullptr);          // compression name
    // Under privilege separation only delayed compression is offered; a
    // delayed stream has been started once USERAUTH_SUCCESS was framed.
    bool comp_ok =
        (comp->type == COMP_NONE && comp->enabled == 0) || (comp->type == COMP_DELAYED && comp->enabled == 1);
    // comp_ok is tested first, so the name table is indexed with COMP_NONE or COMP_DELAYED and its
    // null entry is not reached.
    if (!comp_ok || strcmp(comp->name, kCompNames[comp->type]) != 0)
        fatal("%s: bad compression %s type %d enabled %d", __func__, comp->name, comp->type, comp->enabled);

    if (buffer_len(&b) != 0) error("newkeys_from_blob: remaining bytes in blob %u", buffer_len(&b));
    buffer_free(&b);
    return newkey;
}

// Rebuilds the key-exchange state so that the continuing process can renew keys later. Reads
// follow the sender's order, and the session id must be the one this monitor recorded when it
// first signed.
KexState* mm_get_get(ByteBuffer* m) {
    auto* kex = static_cast<KexState*>(xcalloc(1, sizeof(KexState)));
    kex->session_id = static_cast<uint8_t*>(buffer_get_string(m, &kex->session_id_len));  // session id
    if (session_id2 == nullptr || kex->session_id_len != session_id2_len ||
        timingsafe_bcmp(kex->session_id, session_id2, session_id2_len) != 0)
        fatal("mm_get_get: internal error: bad session id");
    kex->key_material_len = buffer_get_int(m);  // key bytes needed
    // Function pointers are set from this program and not taken from the message, so the child has
    // no say in what code runs.
    kex->kex[KEX_DH_GRP1_SHA1] = kexdh_server;
    kex->kex[KEX_DH_GRP14_SHA1] = kexdh_server;
    kex->kex[KEX_DH_GEX_SHA1] = kexgex_server;
    kex->kex[KEX_DH_GEX_SHA256] = kexgex_server;
    kex->kex[KEX_ECDH_SHA2] = kexecdh_server;
    kex->server = 1;
    kex->hostkey_type = static_cast<int>(buffer_get_int(m));  // host-key type
    kex->kex_type = static_cast<int>(buffer_get_int(m));      // method
    uint32_t len = 0;
    void* p = buffer_get_string(m, &len);  // own KEXINIT
    buffer_init(&kex->my);
    buffer_append(&kex->my, p, len);
    xfree(p);
    p = buffer_get_string(m, &len);  // peer KEXINIT
    buffer_init(&kex->peer);
    buffer_append(&kex->peer, p, len);
    xfree(p);
    // The first exchange was finished by the child; this state serves the ones to come.
    kex->done = 1;
    kex->flags = static_cast<int>(buffer_get_int(m));             // flags
    kex->client_version_string = buffer_get_cstring(m, nullptr);  // client identification
    kex->server_version_string = buffer_get_cstring(m, nullptr);  // server identification
    kex->load_host_public_key = get_hostkey_public_by_type;
    kex->load_host_private_key = get_hostkey_private_by_type;
    kex->host_key_index = get_hostkey_index;
    return kex;
}

// Protocol 1: the child's key must be the one this monitor decrypted, for a
// cipher the daemon offers.
void mm_get_velk1_keystate(ByteBuffer* m) {
    // Reads flags, cipher, key and IVs into child_state and checks the first secrets before
    // anything is installed.
    child_state.protocol_flags = buffer_get_int(m);                                          // protocol flags
    child_state.cipher = static_cast<int32_t>(buffer_get_int(m));                            // cipher number
    child_state.key = static_cast<uint8_t*>(buffer_get_string(m, &child_state.keylen));      // session key
    child_state.ivout = static_cast<uint8_t*>(buffer_get_string(m, &child_state.ivoutlen));  // output IV
    child_state.ivin = static_cast<uint8_t*>(buffer_get_string(m, &child_state.ivinlen));    // input IV
    // The range test must stand before the shift: shifting a 32-bit value by 32 or more is
    // undefined. The mask then limits the choice to ciphers that are on offer.
    if (child_state.cipher < 0 || child_state.cipher >= 32 ||
        !(cipher_mask_velk1(0) & (1U << child_state.cipher)))
        fatal("%s: bad cipher %d", "mm_get_keystate", child_state.cipher);
    // The monitor knows this key from mm_answer_sessid, so a different one can't come from the
    // exchange it took part in.
    if (child_state.keylen != sizeof(velk1_expected_key) ||
        timingsafe_bcmp(child_state.key, velk1_expected_key, sizeof(velk1_expected_key)) != 0)
        fatal("%s: session key mismatch", "mm_get_keystate");
}

// What follows the keys: cipher contexts, compression records, buffers.
void mm_get_velk1_rest(ByteBuffer* m) {
    child_state.keyout = static_cast<uint8_t*>(buffer_get_string(m, &child_state.keyoutlen));
    child_state.keyin = static_cast<uint8_t*>(buffer_get_string(m, &child_state.keyinlen));
    debug3("%s: Getting compression state", "mm_get_keystate");
    // Two stream records are expected, one for each direction, and both must be empty. They are
    // still read, since the buffers come after them.
    for (int i = 0; i < 2; i++) {
        uint32_t len = 0;
        void* z = buffer_get_string(m, &len);  // zlib stream record
        xfree(z);
        if (len != 0) fatal("%s: bad request size", "mm_get_keystate");
    }
    debug3("%s: Getting Network I/O buffers", "mm_get_keystate");
    child_state.input = static_cast<uint8_t*>(buffer_get_string(m, &child_state.ilen));
    child_state.output = static_cast<uint8_t*>(buffer_get_string(m, &child_state.olen));
}

// Installs one direction's IV if its length is what the cipher expects. Length 0 is valid for a
// cipher without an IV: nothing is set then and the buffer is simply freed.
void set_velk1_iv(int mode, uint8_t** iv, uint32_t len) {
    int want = packet_get_keyiv_len(mode);
    if (want < 0 || static_cast<uint32_t>(want) != len)
        fatal("%s: bad iv length %u != %d", "monitor_apply_keystate", len, want);
    if (len > 0) packet_set_iv(mode, *iv);
    wipe_free(iv, len);
}

// Receives the child's transport state once the user is authenticated. Key sets, key-exchange
// state and packet counters are put in place at once, while contexts and buffers wait in
// child_state for monitor_apply_keystate.
void mm_get_keystate(MonitorPair* pmon) {
    debug3("%s: Waiting for new keys", __func__);
    ByteBuffer m;
    buffer_init(&m);
    mm_request_receive_expect(pmon->monitor_fd, MONITOR_REQ_KEYSTATE, &m);
    if (!compat20) {
        // Protocol 1 has one shared session key and no renewal, so it takes a shorter message and
        // returns early.
        mm_get_velk1_keystate(&m);
        mm_get_velk1_rest(&m);
        buffer_free(&m);
        return;
    }
    *pmon->kex_slot = mm_get_get(&m);

    uint32_t len = 0;
    auto* blob = static_cast<uint8_t*>(buffer_get_string(&m, &len));  // output keys
    // Output comes before input, here and in the counters below. Both are made of the same fields,
    // so a swap would not show up while reading.
    current_keys[MODE_OUT] = mm_newkeys_from_blob(blob, len);
    // The serialized form holds raw keys, so it is wiped as soon as it has been parsed.
    wipe_free(&blob, len);
    debug3("%s: Waiting for second key", __func__);
    blob = static_cast<uint8_t*>(buffer_get_string(&m, &len));  // input keys
    current_keys[MODE_IN] = mm_newkeys_from_blob(blob, len);
    wipe_free(&blob, len);

    // The counters go on from where the child stopped. Sequence numbers enter into each MAC, so
    // starting from 0 would make the next packet fail on the other side.
    for (int mode : {MODE_OUT, MODE_IN}) {
        uint32_t seqnr = buffer_get_int(&m);     // sequence number
        uint64_t blocks = buffer_get_int64(&m);  // blocks
        uint32_t packets = buffer_get_int(&m);   // packets
        uint64_t bytes = buffer_get_int64(&m);   // bytes
        packet_set_state(mode, seqnr, blocks, packets, bytes);
    }

    child_state.keyout = static_cast<uint8_t*>(buffer_get_string(&m, &child_state.keyoutlen));
    child_state.keyin = static_cast<uint8_t*>(buffer_get_string(&m, &child_state.keyinlen));

    debug3("%s: Getting compression state", __func__);
    // The streams are started afresh by the continuing process: the child's
    // records, full of pointers, are never taken over.
    for (int i = 0; i < 2; i++) {
        void* z = buffer_get_string(&m, &len);  // zlib stream record
        xfree(z);
        if (len != 0) fatal("%s: bad request size", __func__);
    }

    debug3("%s: Getting Network I/O buffers", __func__);
    child_state.input = static_cast<uint8_t*>(buffer_get_string(&m, &child_state.ilen));
    child_state.output = static_cast<uint8_t*>(buffer_get_string(&m, &child_state.olen));
    child_state.sent_bytes = buffer_get_int64(&m);
    child_state.recv_bytes = buffer_get_int64(&m);
    buffer_free(&m);
}

// Copies the running state of a cipher, so that decryption goes on in mid-stream. The call with
// null asks for the size alone; any other length means that the two processes disagree about the
// cipher.
void set_keycontext(int mode, uint8_t** ctx, uint32_t len) {
    int want = packet_get_keycontext(mode, nullptr);
    if (want < 0 || static_cast<uint32_t>(want) != len)
        fatal("%s: bad key context length %u != %d", "monitor_apply_keystate", len, want);
    if (len > 0) packet_set_keycontext(mode, *ctx);
    wipe_free(ctx, len);
}

// Overwrites what the buffer held rather than adding to it, then wipes the copy, which may contain
// decrypted data.
void replace_buffer(ByteBuffer* b, uint8_t** data, uint32_t len) {
    buffer_clear(b);
    buffer_append(b, *data, len);
    wipe_free(data, len);
}

// ---- Setup ----

void set_cloexec(int fd) {
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) fatal("fcntl(%d, F_SETFD)", fd);
}

// Makes the channel between monitor and child, and before authentication a second one for log
// lines, because the confined child can't reach the system log itself.
void monitor_openfds(MonitorPair* mon, int do_logfds) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == -1)
        fatal("%s: socketpair: %s", __func__, strerror(errno));
    // Programs started later for the user must not inherit an end of the monitor's channel.
    set_cloexec(pair[0]);
    set_cloexec(pair[1]);
    mon->child_fd = pair[0];
    mon->monitor_fd = pair[1];
    // A value of -1 for the log descriptors makes monitor_read poll the request socket alone.
    if (!do_logfds) {
        mon->log_read_fd = mon->log_write_fd = -1;
        return;
    }
    if (pipe(pair) == -1) fatal("%s: pipe: %s", __func__, strerror(errno));
    set_cloexec(pair[0]);
    set_cloexec(pair[1]);
    mon->log_read_fd = pair[0];
    mon->log_write_fd = pair[1];
}

// Leaves -1 behind, so closing twice is harmless and can't hit a descriptor that has since been
// reused.
void close_fd(int* fd) {
    if (*fd != -1) close(*fd);
    *fd = -1;
}

// Linear search up to the row without a handler, which every table must end with. Null means the
// type is not in this table.
MonitorRequestEntry* find_row(MonitorRequestEntry* table, int type) {
    for (MonitorRequestEntry* ent = table; ent->handler != nullptr; ent++)
        if (ent->type == type) return ent;
    return nullptr;
}

}  // namespace

// ---- Tables ----

MonitorRequestEntry mon_dispatch_proto20[] = {
    {MONITOR_REQ_MODULI, MON_FLAG_ONCE, mm_answer_moduli},
    {MONITOR_REQ_SIGN, MON_FLAG_ONCE, mm_answer_sign},
    {MONITOR_REQ_PWNAM, MON_FLAG_ONCE, mm_answer_pwnamallow},
    {MONITOR_REQ_AUTHSERV, MON_FLAG_ONCE, mm_answer_authserv},
    {MONITOR_REQ_AUTH2_READ_BANNER, MON_FLAG_ONCE, mm_answer_auth2_read_banner},
    {MONITOR_REQ_AUTHPASSWORD, MON_FLAG_AUTH_STEP | MON_FLAG_AUTH_DECIDES, mm_answer_authpassword},
    {MONITOR_REQ_PAM_START, MON_FLAG_ONCE, mm_answer_pam_start},
    {MONITOR_REQ_PAM_ACCOUNT, 0, mm_answer_pam_account},
    {MONITOR_REQ_PAM_INIT_CTX, MON_FLAG_AUTH_STEP, mm_answer_pam_init_ctx},
    {MONITOR_REQ_PAM_QUERY, MON_FLAG_AUTH_STEP, mm_answer_pam_query},
    {MONITOR_REQ_PAM_RESPOND, MON_FLAG_AUTH_STEP, mm_answer_pam_respond},
    {MONITOR_REQ_PAM_FREE_CTX, MON_FLAG_ONCE | MON_FLAG_AUTH_DECIDES, mm_answer_pam_free_ctx},
    {MONITOR_REQ_KEYALLOWED, MON_FLAG_AUTH_STEP, mm_answer_keyallowed},
    {MONITOR_REQ_KEYVERIFY, MON_FLAG_AUTH_STEP | MON_FLAG_AUTH_DECIDES, mm_answer_keyverify},
    {MONITOR_REQ_GSS_SETUP_CTX, MON_FLAG_AUTH_STEP, mm_answer_gss_setup_ctx},
    {MONITOR_REQ_GSS_ACCEPT_CTX, MON_FLAG_AUTH_STEP | MON_FLAG_CHAINED, mm_answer_gss_accept_ctx},
    {MONITOR_REQ_GSS_USEROK, MON_FLAG_AUTH_STEP | MON_FLAG_AUTH_DECIDES | MON_FLAG_CHAINED,
     mm_answer_gss_userok},
    {MONITOR_REQ_GSS_CHECKMIC, MON_FLAG_AUTH_STEP | MON_FLAG_CHAINED, mm_answer_gss_checkmic},
    {0, 0, nullptr},
};

// No row starts out permitted. monitor_child_preauth opens SESSKEY, and SESSKEY, SESSID and PWNAM
// then open their successors, so key exchange comes before any login. RSA_RESPONSE decides; the
// two KEYALLOWED rows are logged as attempts.
MonitorRequestEntry mon_dispatch_proto15[] = {
    {MONITOR_REQ_PWNAM, MON_FLAG_ONCE, mm_answer_pwnamallow},
    {MONITOR_REQ_SESSKEY, MON_FLAG_ONCE, mm_answer_sesskey},
    {MONITOR_REQ_SESSID, MON_FLAG_ONCE, mm_answer_sessid},
    {MONITOR_REQ_AUTHPASSWORD, MON_FLAG_AUTH_STEP | MON_FLAG_AUTH_DECIDES, mm_answer_authpassword},
    {MONITOR_REQ_RSA_KEYALLOWED, MON_FLAG_AUTH_STEP | MON_FLAG_LOG_ATTEMPT, mm_answer_rsa_keyallowed},
    {MONITOR_REQ_KEYALLOWED, MON_FLAG_AUTH_STEP | MON_FLAG_LOG_ATTEMPT, mm_answer_keyallowed},
    {MONITOR_REQ_RSA_CHALLENGE, MON_FLAG_ONCE, mm_answer_rsa_challenge},
    {MONITOR_REQ_RSA_RESPONSE, MON_FLAG_ONCE | MON_FLAG_AUTH_DECIDES, mm_answer_rsa_response},
    {MONITOR_REQ_PAM_START, MON_FLAG_ONCE, mm_answer_pam_start},
    {MONITOR_REQ_PAM_ACCOUNT, 0, mm_answer_pam_account},
    {MONITOR_REQ_PAM_INIT_CTX, MON_FLAG_AUTH_STEP, mm_answer_pam_init_ctx},
    {MONITOR_REQ_PAM_QUERY, MON_FLAG_AUTH_STEP, mm_answer_pam_query},
    {MONITOR_REQ_PAM_RESPOND, MON_FLAG_AUTH_STEP, mm_answer_pam_respond},
    {MONITOR_REQ_PAM_FREE_CTX, MON_FLAG_ONCE | MON_FLAG_AUTH_DECIDES, mm_answer_pam_free_ctx},
    {0, 0, nullptr},
};

// Moduli and signatures may be asked for again and again here, since keys are renewed during a
// session. No row can decide an authentication any more.
MonitorRequestEntry mon_dispatch_postauth20[] = {
    {MONITOR_REQ_MODULI, 0, mm_answer_moduli}, {MONITOR_REQ_SIGN, 0, mm_answer_sign},
    {MONITOR_REQ_PTY, 0, mm_answer_pty},       {MONITOR_REQ_PTY_CLEANUP, 0, mm_answer_pty_cleanup},
    {MONITOR_REQ_TERM, 0, mm_answer_term},     {0, 0, nullptr},
};

// A protocol-1 connection has a single session and so gets one pty and one clean-up.
MonitorRequestEntry mon_dispatch_postauth15[] = {
    {MONITOR_REQ_PTY, MON_FLAG_ONCE, mm_answer_pty},
    {MONITOR_REQ_PTY_CLEANUP, MON_FLAG_ONCE, mm_answer_pty_cleanup},
    {MONITOR_REQ_TERM, 0, mm_answer_term},
    {0, 0, nullptr},
};

// A type missing from the table is ignored. mm_answer_sign depends on that: it permits PWNAM,
// which exists before authentication but not after.
void monitor_allow(MonitorRequestEntry* table, int type, int on) {
    MonitorRequestEntry* ent = find_row(table, type);
    if (ent == nullptr) return;
    if (on)
        ent->flags |= MON_FLAG_PERMITTED;
    else
        ent->flags &= ~MON_FLAG_PERMITTED;
}

// Opens or closes all authentication rows together. Opening leaves out chained rows, which need an
// earlier step to succeed; closing takes them too.
void monitor_allow_auth_requests(int on) {
    for (MonitorRequestEntry* ent = mon_dispatch; ent->handler != nullptr; ent++) {
        if (!(ent->flags & (MON_FLAG_AUTH_STEP | MON_FLAG_AUTH_DECIDES))) continue;
        if (on && (ent->flags & MON_FLAG_CHAINED)) continue;
        if (on)
            ent->flags |= MON_FLAG_PERMITTED;
        else
            ent->flags &= ~MON_FLAG_PERMITTED;
    }
}

// ---- The pair ----

MonitorPair* monitor_init() {
    // xcalloc leaves the arena fields null, which later code reads as no shared compression
    // memory.
    auto* mon = static_cast<MonitorPair*>(xcalloc(1, sizeof(MonitorPair)));
    monitor_openfds(mon, 1);
    // Compression state is shared between the two processes, so its allocations go to a shared
    // arena; the arena's own bookkeeping lies in a second one.
    if (options.compression != COMP_NONE) {
        mon->back_arena = mm_create(nullptr, MM_MEMSIZE);
        mon->zlib_arena = mm_create(mon->back_arena, MONITOR_ZLIB_ARENA_SIZE);
        // Base and size are kept aside because monitor_sync needs them to match the arena with the
        // memory the child worked in.
        mon->zlib_base = mon->zlib_arena->address;
        mon->zlib_size = mon->zlib_arena->size;
        mm_init_compression(mon->zlib_arena);
    }
    mon->child_pid = 0;
    return mon;
}

// New descriptors for the time after login; monitor_child_preauth has closed the old ones. The
// child can log for itself by then, so no log pipe is made.
void monitor_reinit(MonitorPair* mon) {
    monitor_openfds(mon, 0);
}

// Takes over the child's changes to the compression arena. Without compression no arena was made,
// so there is nothing to do.
void monitor_sync(MonitorPair* mon) {
    if (options.compression == COMP_NONE) return;
    mm_share_sync(&mon->zlib_arena, &mon->back_arena, mon->zlib_base, mon->zlib_size);
}

// ---- Serving ----

int monitor_read_log(MonitorPair* mon) {
    // Relays one log message from the child: a four-byte length, then the level and the text.
    // Returns 0 for a message and -1 at the end of the pipe.
    ByteBuffer logmsg;
    buffer_init(&logmsg);
    void* p = buffer_append_space(&logmsg, 4);
    if (atomicio(read, mon->log_read_fd, p, 4) != 4) {
        // atomicio sets EPIPE when the other end has been closed, which is how the pipe ends
        // normally. Any other error is fatal.
        if (errno != EPIPE) fatal("%s: log fd read: %s", __func__, strerror(errno));
        buffer_free(&logmsg);
        debug("%s: child log fd closed", __func__);
        close_fd(&mon->log_read_fd);
        return -1;
    }
    uint32_t len = buffer_get_int(&logmsg);
    // Checked before the space is reserved, so the length can't ask for an arbitrary amount of
    // memory.
    if (len < MONITOR_LOG_MIN || len > MONITOR_LOG_MAX)
        fatal("%s: invalid log message length %u", __func__, len);
    buffer_clear(&logmsg);
    p = buffer_append_space(&logmsg, len);
    if (atomicio(read, mon->log_read_fd, p, len) != len)
        fatal("%s: log fd read: %s", __func__, strerror(errno));
    uint32_t level = buffer_get_int(&logmsg);          // level
    char* msg = buffer_get_cstring(&logmsg, nullptr);  // text
    // The level comes from the child and is used as an enum below, so it must be one that has a
    // name.
    if (level > SYSLOG_LEVEL_DEBUG3 || log_level_name(static_cast<LogLevel>(level)) == nullptr)
        fatal("%s: invalid log level %u (corrupted message?)", __func__, level);
    // The text goes in as an argument to a fixed format, so percent signs in it have no effect.
    do_log2(static_cast<LogLevel>(level), "%s [preauth]", msg);
    xfree(msg);
    buffer_free(&logmsg);
    return 0;
}

// Waits for one request, checks it against the table, runs its handler and returns the handler's
// result. The row used is given back through pent, for the caller to check its flags.
int monitor_read(MonitorPair* mon, MonitorRequestEntry* table, MonitorRequestEntry** pent) {
    for (;;) {
        struct pollfd pfd[2] = {{mon->monitor_fd, POLLIN, 0}, {mon->log_read_fd, POLLIN, 0}};
        // A closed log pipe would keep poll returning at once, so it is left out of the set.
        nfds_t n = mon->log_read_fd == -1 ? 1 : 2;
        if (poll(pfd, n, -1) == -1) {
            if (errno == EINTR || errno == EAGAIN) continue;
            fatal("%s: poll: %s", __func__, strerror(errno));
        }
        // Log lines waiting are always relayed before the next request.
        if (n == 2 && pfd[1].revents != 0) {
            monitor_read_log(mon);
            // Going back to poll empties the pipe message by message, so what the child logged
            // before a request shows up ahead of that request's own log lines.
            continue;
        }
        if (pfd[0].revents != 0) break;
    }

    ByteBuffer m;
    buffer_init(&m);
    mm_request_receive(mon->monitor_fd, &m);
    int type = buffer_get_char(&m);
    debug3("%s: checking request %d", __func__, type);
    MonitorRequestEntry* ent = find_row(table, type);
    if (ent == nullptr) fatal("%s: unsupported request: %d", __func__, type);
    // Known but not permitted means out of order, or a second use of a row meant for one. The
    // child doesn't do that in normal operation, so there is no error answer.
    if (!(ent->flags & MON_FLAG_PERMITTED)) fatal("%s: unpermitted request %d", __func__, type);
    int ret = ent->handler(mon->monitor_fd, &m);
    buffer_free(&m);
    if (ent->flags & MON_FLAG_ONCE) {
        debug2("%s: %d used once, disabling now", __func__, type);
        // Done after the handler, so a row of this kind ends up closed even if the handler had
        // opened it. The flag is looked up in the same row that was just served.
        ent->flags &= ~MON_FLAG_PERMITTED;
    }
    if (pent != nullptr) *pent = ent;
    return ret;
}

// Serves the child until the user is authenticated, then takes over its transport state. A
// handler's success is provisional: method lists, the root policy and the PAM account check can
// each turn it back into a failure and keep the loop going.
void monitor_child_preauth(AuthContext* ctxt, MonitorPair* mon) {
    debug3("preauth child monitor started");
    // While the monitor itself held the child's ends open, it would not see the channel close when
    // the child dies.
    close_fd(&mon->child_fd);
    close_fd(&mon->log_write_fd);

    *ctxt = AuthContext{};
    authctxt = ctxt;
    authctxt->loginmsg = &loginmsg;

    // Opens just the first requests of each protocol; the rest follow from the handlers.
    if (compat20) {
        mon_dispatch = mon_dispatch_proto20;
        monitor_allow(mon_dispatch, MONITOR_REQ_MODULI, 1);
        monitor_allow(mon_dispatch, MONITOR_REQ_SIGN, 1);
    } else {
        mon_dispatch = mon_dispatch_proto15;
        monitor_allow(mon_dispatch, MONITOR_REQ_SESSKEY, 1);
    }

    int authenticated = 0;
    while (!authenticated) {
        int partial = 0;
        // Reset for each request, so a name left by an earlier one can't be credited with this
        // result.
        auth_method = "unknown";
        auth_submethod = nullptr;
        MonitorRequestEntry* ent = nullptr;
        // Only an exact 1 counts, so an error value from a handler is not taken for success.
        authenticated = monitor_read(mon, mon_dispatch, &ent) == 1 ? 1 : 0;
        // Only a deciding row may authenticate; the checks below are ours.
        if (authenticated && !(ent->flags & MON_FLAG_AUTH_DECIDES))
            fatal("%s: unexpected authentication from %d", __func__, ent->type);
        if (options.num_authentication_methods > 0) {
            if (!compat20)
                fatal(
                    "AuthenticationMethods is not supported"
                    "with VELK protocol 1");
            // A correct method that leaves its list incomplete counts as partial. With a list of
            // publickey and then password, the key alone clears authenticated and the loop waits
            // for the password.
            if (authenticated && !auth2_update_methods_lists(authctxt, auth_method)) {
                debug3("%s: method %s: partial", __func__, auth_method);
                authenticated = 0;
                partial = 1;
            }
        }
        // Root may be limited to certain methods, which can be judged only now that the method is
        // known.
        if (authenticated && authctxt->pw->pw_uid == 0 && !auth_root_allowed(auth_method)) authenticated = 0;
        // A key that was only queried (PK_OK, never signed with) must not
        // lend its options to a login by another method; clearing them must
        // not lift what the decision itself restricted (an expired password
        // keeps forwarding off until it is changed).
        if ((authenticated || partial) && !key_options_verified && strcmp(auth_method, "publickey") != 0) {
            auth_clear_options();
            // auth_clear_options also lifts the forwarding limits of an expired password, so they
            // are put back straight away.
            if (authctxt->force_pwchange) disable_forwarding();
        }
        // After the clearing above, so that the restrictions of a pending
        // password change stay.
        if (options.use_pam && authenticated) authenticated = monitor_pam_account(mon);
        // Steps such as a PAM query leave the outcome open and are neither logged nor counted
        // here.
        if (ent->flags & (MON_FLAG_AUTH_DECIDES | MON_FLAG_LOG_ATTEMPT)) {
            auth_log(authctxt, authenticated, partial, auth_method, auth_submethod, protocol_suffix());
            if (!authenticated) authctxt->failures++;
        }
    }

    // A last guard on the loop's result: the account must be real and the method must have a name
    // before any key is taken over.
    if (!authctxt->valid) fatal("%s: authenticated invalid user", __func__);
    if (strcmp(auth_method, "unknown") == 0) fatal("%s: authentication method name unknown", __func__);
    debug("%s: %s has been authenticated by privileged process", __func__, authctxt->user);

    mm_get_keystate(mon);
    // Reads until the child's end of the pipe closes, so its last messages are not lost.
    while (mon->log_read_fd != -1 && monitor_read_log(mon) == 0) {
    }
    close_fd(&mon->monitor_fd);
    close_fd(&mon->log_read_fd);
}

void monitor_child_postauth(MonitorPair* mon) {
    // The connection's authenticated context, the one pre-authentication filled.
    authctxt = the_authctxt;
    // Closed so that the end of the child shows on the monitor's side of the socket.
    close_fd(&mon->child_fd);
    // Set before the handlers are installed, since a signal that arrives in between would send
    // kill to process id 0, the whole group.
    monitor_child_pid = mon->child_pid;
    mysignal(SIGHUP, &monitor_child_handler);
    mysignal(SIGTERM, &monitor_child_handler);
    mysignal(SIGINT, &monitor_child_handler);

    // Protocol 1 does not renew its keys, so its table has no rows for moduli or signatures.
    if (compat20) {
        mon_dispatch = mon_dispatch_postauth20;
        monitor_allow(mon_dispatch, MONITOR_REQ_MODULI, 1);
        monitor_allow(mon_dispatch, MONITOR_REQ_SIGN, 1);
    } else {
        mon_dispatch = mon_dispatch_postauth15;
    }
    monitor_allow(mon_dispatch, MONITOR_REQ_TERM, 1);
    // With terminals forbidden for this login the rows stay closed, so a pty request is fatal even
    // if the child tries one.
    if (!no_pty_flag) {
        monitor_allow(mon_dispatch, MONITOR_REQ_PTY, 1);
        monitor_allow(mon_dispatch, MONITOR_REQ_PTY_CLEANUP, 1);
    }
    // There is no way out of the loop: the process ends in the TERM handler or in a fatal error.
    for (;;) monitor_read(mon, mon_dispatch, nullptr);
}

// Puts the state from mm_get_keystate into the packet layer of the process that goes on with the
// session. Keys come first, then the running cipher contexts, compression and finally the buffered
// bytes.
void monitor_apply_keystate(MonitorPair* mon) {
    if (!compat20) {
        packet_set_protocol_flags(child_state.protocol_flags);
        // Sets up the ciphers from the start of their streams; the contexts and IVs installed
        // below then move them to where the child stopped.
        packet_set_encryption_key(child_state.key, child_state.keylen, child_state.cipher);
        wipe_free(&child_state.key, child_state.keylen);
        set_keycontext(MODE_OUT, &child_state.keyout, child_state.keyoutlen);
        set_keycontext(MODE_IN, &child_state.keyin, child_state.keyinlen);
        set_velk1_iv(MODE_OUT, &child_state.ivout, child_state.ivoutlen);
        set_velk1_iv(MODE_IN, &child_state.ivin, child_state.ivinlen);
        // The arena's allocation hooks are set again here, before this process starts or uses a
        // stream.
        if (options.compression != COMP_NONE && mon->zlib_arena != nullptr)
            mm_init_compression(mon->zlib_arena);
        replace_buffer(packet_get_input(), &child_state.input, child_state.ilen);
        replace_buffer(packet_get_output(), &child_state.output, child_state.olen);
        return;
    }
    // A delayed stream is restarted below rather than taken over.
    bool restart_compression = false;
    for (int mode = 0; mode < MODE_MAX; mode++) {
        DirectionKeys* k = current_keys[mode];
        if (k == nullptr) fatal("%s: no keys for mode %d", __func__, mode);
        if (k->comp.type == COMP_DELAYED) {
            // Marked as not running, because the stream the child started is not taken over. The
            // flag makes sure a fresh one is started below.
            k->comp.enabled = 0;
            restart_compression = true;
        }
    }
    // Activates the key sets in both directions. It must come before the contexts, whose sizes are
    // checked against the active cipher.
    set_newkeys(MODE_IN);
    set_newkeys(MODE_OUT);

    set_keycontext(MODE_OUT, &child_state.keyout, child_state.keyoutlen);
    set_keycontext(MODE_IN, &child_state.keyin, child_state.keyinlen);

    if (options.compression != COMP_NONE && mon->zlib_arena != nullptr) mm_init_compression(mon->zlib_arena);
    // Waits until the allocation hooks are in place, so the new stream's memory comes from the
    // arena.
    if (restart_compression) packet_start_delayed_compression();

    // Done last, so that leftover input is handled with the keys, contexts and compression already
    // in force.
    replace_buffer(packet_get_input(), &child_state.input, child_state.ilen);
    replace_buffer(packet_get_output(), &child_state.output, child_state.olen);
    // The byte totals go on from the child's, as both processes served the same connection.
    roam_set_bytes(child_state.sent_bytes, child_state.recv_bytes);
}

}  // namespace velk

/*
 * Connects the unprivileged child to the monitor by messages over a socket pair. The framing
 * functions move one typed, length-prefixed message at a time; the child's stubs pack their
 * arguments, send them and, where an answer is due, unpack it. Fields carry no names, so both ends
 * must write and read them in the same order. Answers may also change process-wide state: options,
 * forced_command and loginmsg. At the end of the child's work, mm_send_keystate passes on the
 * whole transport state so that another process can continue the connection.
 */
#include "server/base/monitor_wrap.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <openssl/bn.h>

#include "crypto/cipher.h"
#include "crypto/key.h"
#include "protocol/compat.h"
#include "protocol/dh.h"
#include "protocol/kex.h"
#include "protocol/packet.h"
#include "protocol/roaming.h"
#include "server/auth/auth.h"
#include "server/auth/auth2_chall.h"
#include "server/auth/auth_options.h"
#include "server/base/velkd.h"
#include "server/privsep/monitor.h"
#include "server/session/session.h"
#include "support/atomicio.h"
#include "support/bufaux.h"
#include "support/monitor_fdpass.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

int child_fd() {
    return pmonitor->child_fd;
}

// Sends m as request type and reads the answer of type type + 1 into m.
void mm_request(int type, ByteBuffer* m, const char* func, const char* answer_name) {
    // One buffer serves both ways: receiving clears it first, so the request's fields are gone
    // once the answer is in. Answer numbers follow their request's, so a request of type 10 would
    // wait for 11.
    mm_request_send(child_fd(), type, m);
    debug3("%s: waiting for %s", func, answer_name);
    mm_request_receive_expect(child_fd(), type + 1, m);
}

char* copy_blob(const ByteBuffer* b, uint32_t* lenp) {
    *lenp = buffer_len(b);
    // The extra byte keeps the allocation from being empty when the buffer is; no NUL is written
    // into it. The caller frees the copy.
    auto* blob = static_cast<char*>(xmalloc(*lenp + 1));
    memcpy(blob, buffer_ptr(b), *lenp);
    return blob;
}

// The keys of one direction as the monitor rebuilds them: 0 when there are none.
uint32_t mm_newkeys_to_blob(int mode, uint8_t** blobp, uint32_t* lenp) {
    DirectionKeys* newkey = packet_get_newkeys(mode);
    debug3("%s: converting %p", __func__, static_cast<void*>(newkey));
    // The zero length tells the caller that no keys exist, and mm_send_keystate treats that as
    // fatal.
    if (newkey == nullptr) {
        error("%s: newkey == NULL", __func__);
        return 0;
    }
    EncSpec* enc = &newkey->enc;
    MacSpec* mac = &newkey->mac;
    CompSpec* comp = &newkey->comp;

    ByteBuffer b;
    buffer_init(&b);
    buffer_put_cstring(&b, enc->name);  // cipher name
    // The cipher's row, as its index in the table both processes share.
    uint8_t row[8];
    // A pointer difference, so the third row of the table is sent as 2. The index holds in either
    // process as long as both have the same table.
    put_u64(row, static_cast<uint64_t>(enc->cipher - ciphers));
    buffer_append(&b, row, sizeof(row));                      // cipher reference
    buffer_put_int(&b, static_cast<uint32_t>(enc->enabled));  // enabled
    buffer_put_int(&b, enc->block_size);                      // block size
    buffer_put_string(&b, enc->key, enc->key_len);            // key
    // Overwrites the stored IV with the cipher's current one. The cipher has moved on since the
    // keys were set, and the continuing process must start from where it stands.
    packet_get_keyiv(mode, enc->iv, enc->iv_len);
    buffer_put_string(&b, enc->iv, enc->iv_len);  // running IV
    // A cipher that authenticates by itself has no separate MAC, and the three fields are then
    // missing from the blob. The reader has to make the same test on the cipher to stay in step.
    if (cipher_authlen(enc->cipher) == 0) {
        buffer_put_cstring(&b, mac->name);                        // MAC name
        buffer_put_int(&b, static_cast<uint32_t>(mac->enabled));  // enabled
        buffer_put_string(&b, mac->key, mac->key_len);            // MAC key
    }
    buffer_put_int(&b, static_cast<uint32_t>(comp->type));     // compression type
    buffer_put_int(&b, static_cast<uint32_t>(comp->enabled));  // enabled
    buffer_put_cstring(&b, comp->name);                        // compression name

    *blobp = reinterpret_cast<uint8_t*>(copy_blob(&b, lenp));
    buffer_free(&b);
    return *lenp;
}

void mm_put_kex(ByteBuffer* m, const KexState* kex) {
    // Needs a finished first exchange, since the session id is set there. The reader takes the
    // fields in this same order.
    buffer_put_string(m, kex->session_id, kex->session_id_len);            // session id
    buffer_put_int(m, kex->key_material_len);                              // key bytes needed
    buffer_put_int(m, static_cast<uint32_t>(kex->hostkey_type));           // host-key type
    buffer_put_int(m, static_cast<uint32_t>(kex->kex_type));               // method
    buffer_put_string(m, buffer_ptr(&kex->my), buffer_len(&kex->my));      // own KEXINIT
    buffer_put_string(m, buffer_ptr(&kex->peer), buffer_len(&kex->peer));  // peer KEXINIT
    buffer_put_int(m, static_cast<uint32_t>(kex->flags));                  // flags
    buffer_put_cstring(m, kex->client_version_string);                     // client identification
    buffer_put_cstring(m, kex->server_version_string);                     // server identification
}

void put_keycontext(ByteBuffer* m, int mode) {
    // The first call only asks for the length; the second fills the buffer. The spare byte covers
    // a cipher without context, where the length is 0.
    int len = packet_get_keycontext(mode, nullptr);
    auto* p = static_cast<uint8_t*>(xmalloc(static_cast<size_t>(len) + 1));
    packet_get_keycontext(mode, p);
    buffer_put_string(m, p, static_cast<uint32_t>(len));
    // The context is cipher state as secret as the key, so it is wiped before the memory is given
    // back.
    explicit_bzero(p, static_cast<size_t>(len));
    xfree(p);
}

void put_buffer(ByteBuffer* m, const ByteBuffer* b) {
    buffer_put_string(m, buffer_ptr(b), buffer_len(b));
}

// The account of a PWNAM answer: ids as a fixed 8-byte record, then the strings.
struct passwd* get_account(ByteBuffer* m) {
    uint32_t len = 0;
    auto* ids = static_cast<uint8_t*>(buffer_get_string(m, &len));  // account record
    // The length is verified before the fixed offsets are read: the user id in bytes 0 to 3, the
    // group id in 4 to 7.
    if (len != MM_ACCOUNT_RECORD_LEN) fatal("%s: struct passwd size mismatch", "mm_getpwnamallow");
    // Zeroed, so account fields that are not sent stay null or 0. The strings below are allocated
    // one by one and belong to the record.
    auto* pw = static_cast<struct passwd*>(xcalloc(1, sizeof(struct passwd)));
    pw->pw_uid = static_cast<uid_t>(get_u32(ids));
    pw->pw_gid = static_cast<gid_t>(get_u32(ids + 4));
    xfree(ids);
    pw->pw_name = buffer_get_cstring(m, nullptr);    // name
    pw->pw_passwd = buffer_get_cstring(m, nullptr);  // password field, always "*"
    pw->pw_gecos = buffer_get_cstring(m, nullptr);   // gecos
    pw->pw_dir = buffer_get_cstring(m, nullptr);     // home directory
    pw->pw_shell = buffer_get_cstring(m, nullptr);   // shell
    return pw;
}

// The monitor's configuration after its Match blocks, applied to ours.
void get_config(ByteBuffer* m) {
    uint32_t len = 0;
    auto* newopts = static_cast<ServerConfig*>(buffer_get_string(m, &len));  // configuration record
    // The record is a raw memory image, so it has meaning only when both processes use the same
    // structure layout; a different size rules that out.
    if (len != sizeof(ServerConfig)) fatal("%s: option block size mismatch", "mm_getpwnamallow");
    // The image's pointers are the monitor's: the strings that follow replace
    // those the copy reads, and nothing else of the image is dereferenced.
    for (char* ServerConfig::*const* f = match_copied_strings; *f != nullptr; f++)
        if (newopts->**f != nullptr) newopts->** f = buffer_get_cstring(m, nullptr);
    for (const ServerConfigList* l = match_copied_lists; l->count != nullptr; l++) {
        uint32_t n = newopts->*(l->count);
        // The count comes from the message and bounds the writes into the list, so it is tested
        // before the first of them.
        if (n > MAX_AUTH_METHODS) fatal("%s: option block size mismatch", "mm_getpwnamallow");
        for (uint32_t i = 0; i < n; i++) (newopts->*(l->list))[i] = buffer_get_cstring(m, nullptr);
    }
    // Must come after the pointers have been replaced, as it reads the strings through them.
    copy_set_server_options(&options, newopts, 1);
    // The strings went over to options; the lists were copied.
    for (char* ServerConfig::*const* f = match_copied_strings; *f != nullptr; f++)
        if (newopts->**f != nullptr) xfree(newopts->**f);
    for (const ServerConfigList* l = match_copied_lists; l->count != nullptr; l++)
        for (uint32_t i = 0; i < newopts->*(l->count); i++) xfree((newopts->*(l->list))[i]);
    xfree(newopts);
}

}  // namespace

// Writes what get_account reads, in the same order: the ids, then five strings.
void mm_put_account(ByteBuffer* m, const struct passwd* pw) {
    uint8_t ids[MM_ACCOUNT_RECORD_LEN];
    put_u32(ids, static_cast<uint32_t>(pw->pw_uid));
    put_u32(ids + 4, static_cast<uint32_t>(pw->pw_gid));
    buffer_put_string(m, ids, sizeof(ids));  // account record
    buffer_put_cstring(m, pw->pw_name);      // name
    buffer_put_cstring(m, "*");              // the hash never leaves the monitor
    buffer_put_cstring(m, pw->pw_gecos);     // gecos
    buffer_put_cstring(m, pw->pw_dir);       // home directory
    buffer_put_cstring(m, pw->pw_shell);     // shell
}

void mm_put_config(ByteBuffer* m, const ServerConfig* o) {
    // The image goes first because its null pointers and list counts tell get_config which strings
    // follow. A null string is skipped here and there alike, so the two loops must walk the same
    // tables in the same order.
    buffer_put_string(m, o, sizeof(*o));  // configuration record
    for (char* ServerConfig::*const* f = match_copied_strings; *f != nullptr; f++)
        if (o->**f != nullptr) buffer_put_cstring(m, o->**f);
    for (const ServerConfigList* l = match_copied_lists; l->count != nullptr; l++)
        for (uint32_t i = 0; i < o->*(l->count); i++) buffer_put_cstring(m, (o->*(l->list))[i]);
}

// ---- Framing ----

void mm_request_send(int sock, int type, ByteBuffer* m) {
    uint32_t mlen = buffer_len(m);
    debug3("%s entering: type %d", __func__, type);
    uint8_t header[5];
    // The length counts the type byte but not itself: a payload of 4 bytes is announced as 5. An
    // empty payload still gives a valid message of length 1.
    put_u32(header, mlen + 1);
    header[4] = static_cast<uint8_t>(type);
    if (atomicio(vwrite, sock, header, sizeof(header)) != sizeof(header))
        fatal("%s: write: %s", __func__, strerror(errno));
    if (atomicio(vwrite, sock, buffer_ptr(m), mlen) != mlen)
        fatal("%s: write: %s", __func__, strerror(errno));
}

void mm_request_receive(int sock, ByteBuffer* m) {
    debug3("%s entering", __func__);
    uint8_t header[4];
    if (atomicio(read, sock, header, sizeof(header)) != sizeof(header)) {
        // EPIPE here means that the other process closed its end, an ordinary way for a connection
        // to finish, so the exit is quiet; other errors are reported.
        if (errno == EPIPE) cleanup_exit(255);
        fatal("%s: read: %s", __func__, strerror(errno));
    }
    uint32_t msg_len = get_u32(header);
    // Checked before the space is reserved, so a bad length cannot cause a huge allocation.
    if (msg_len > MONITOR_MSG_MAX) fatal("%s: read: bad msg_len %d", __func__, static_cast<int>(msg_len));
    buffer_clear(m);
    // The type byte arrives as the first byte of the buffer and is left there for the caller to
    // take off.
    void* p = buffer_append_space(m, msg_len);
    if (atomicio(read, sock, p, msg_len) != msg_len) fatal("%s: read: %s", __func__, strerror(errno));
}

void mm_request_receive_expect(int sock, int type, ByteBuffer* m) {
    debug3("%s entering: type %d", __func__, type);
    mm_request_receive(sock, m);
    int rtype = buffer_get_char(m);
    // A different type means that the two processes have lost step, and no later field could be
    // trusted, so the process ends.
    if (rtype != type) fatal("%s: read: rtype %d != type %d", __func__, rtype, type);
}

// ---- Child side ----

void mm_log_handler(LogLevel level, const char* msg, void* ctx) {
    auto* mon = static_cast<MonitorPair*>(ctx);
    if (mon->log_write_fd == -1) fatal("%s: no log channel", __func__);
    // The monitor refuses longer records.
    size_t len = strlen(msg);
    // The 8 bytes are the level and the text's own length field. Longer text is cut, which keeps
    // the record within MONITOR_LOG_MAX.
    size_t room = MONITOR_LOG_MAX - 8;
    ByteBuffer log_msg;
    buffer_init(&log_msg);
    buffer_put_int(&log_msg, 0);  // length, patched below
    buffer_put_int(&log_msg, static_cast<uint32_t>(level));
    buffer_put_string(&log_msg, msg, static_cast<uint32_t>(len < room ? len : room));
    uint32_t total = buffer_len(&log_msg);
    // The length leaves out its own 4 bytes: a text of 10 gives a total of 22 and a length of 18.
    put_u32(buffer_ptr(&log_msg), total - 4);
    // Log records have their own descriptor and no type byte, so they can be sent in the middle of
    // a request without disturbing its answer.
    if (atomicio(vwrite, mon->log_write_fd, buffer_ptr(&log_msg), total) != total)
        fatal("%s: write: %s", __func__, strerror(errno));
    buffer_free(&log_msg);
}

int mm_is_monitor() {
    // fork gives the child's process id to the parent alone, so a positive child_pid marks the
    // monitor.
    return pmonitor != nullptr && pmonitor->child_pid > 0 ? 1 : 0;
}

void mm_terminate() {
    ByteBuffer m;
    buffer_init(&m);
    // Sent without waiting, since no answer is expected to this request.
    mm_request_send(child_fd(), MONITOR_REQ_TERM, &m);
    buffer_free(&m);
}

DhGroup* mm_choose_dh(int min, int nbits, int max) {
    ByteBuffer m;
    buffer_init(&m);
    buffer_put_int(&m, static_cast<uint32_t>(min));    // minimum bits
    buffer_put_int(&m, static_cast<uint32_t>(nbits));  // wanted bits
    buffer_put_int(&m, static_cast<uint32_t>(max));    // maximum bits
    mm_request(MONITOR_REQ_MODULI, &m, __func__, "MONITOR_ANS_MODULI");
    // A leading byte says whether a group was found; with 0 no numbers follow.
    if (buffer_get_char(&m) == 0) fatal("%s: MONITOR_ANS_MODULI failed", __func__);
    BIGNUM* p = BN_new();
    BIGNUM* g = BN_new();
    if (p == nullptr || g == nullptr) fatal("%s: BN_new failed", __func__);
    buffer_get_bignum2(&m, p);  // prime
    buffer_get_bignum2(&m, g);  // generator
    debug3("%s: remaining %d", __func__, static_cast<int>(buffer_len(&m)));
    buffer_free(&m);
    // The prime is read first, but dh_new_group takes the generator first. Both numbers are handed
    // to the group.
    return dh_new_group(g, p);
}

int mm_key_sign(KeyRecord* key, uint8_t** sigp, uint32_t* lenp, const uint8_t* data, uint32_t datalen) {
    KexState* kex = *pmonitor->kex_slot;
    debug3("%s entering", __func__);
    ByteBuffer m;
    buffer_init(&m);
    // The private key is not needed here: the monitor finds its own copy by this index. The key
    // must therefore be the very record of the host-key store.
    buffer_put_int(&m, static_cast<uint32_t>(kex->host_key_index(key)));  // host-key index
    buffer_put_string(&m, data, datalen);                                 // data
    mm_request(MONITOR_REQ_SIGN, &m, __func__, "MONITOR_ANS_SIGN");
    *sigp = static_cast<uint8_t*>(buffer_get_string(&m, lenp));  // signature
    buffer_free(&m);
    // Success is the only result that returns, because a failed request or a wrong answer ends the
    // process earlier.
    return 0;
}

struct passwd* mm_getpwnamallow(const char* user) {
    debug3("%s entering", __func__);
    ByteBuffer m;
    buffer_init(&m);
    buffer_put_cstring(&m, user);
    mm_request(MONITOR_REQ_PWNAM, &m, __func__, "MONITOR_ANS_PWNAM");
    struct passwd* pw = nullptr;
    // The account is present only when the flag is set, but the configuration follows either way
    // and has to be read after it. An unknown user thus gives null with options still updated.
    if (buffer_get_char(&m) != 0) pw = get_account(&m);  // found
    get_config(&m);
    buffer_free(&m);
    return pw;
}

void mm_inform_authserv(const char* service, const char* style) {
    debug3("%s entering", __func__);
    ByteBuffer m;
    buffer_init(&m);
    buffer_put_cstring(&m, service);
    // The message has no way to express null, so a missing style goes as an empty string.
    buffer_put_cstring(&m, style != nullptr ? style : "");
    mm_request_send(child_fd(), MONITOR_REQ_AUTHSERV, &m);
    buffer_free(&m);
}

char* mm_auth2_read_banner() {
    debug3("%s entering", __func__);
    ByteBuffer m;
    buffer_init(&m);
    mm_request_send(child_fd(), MONITOR_REQ_AUTH2_READ_BANNER, &m);
    mm_request_receive_expect(child_fd(), MONITOR_ANS_AUTH2_READ_BANNER, &m);
    char* banner = buffer_get_cstring(&m, nullptr);
    buffer_free(&m);
    // An empty text is the monitor's way of saying that there is no banner. Otherwise the caller
    // owns the string.
    if (*banner == '\0') {
        xfree(banner);
        return nullptr;
    }
    return banner;
}

int mm_auth_password(AuthContext* /*authctxt*/, const char* password) {
    debug3("%s entering", __func__);
    ByteBuffer m;
    buffer_init(&m);
    buffer_put_cstring(&m, password);
    mm_request(MONITOR_REQ_AUTHPASSWORD, &m, __func__, "MONITOR_ANS_AUTHPASSWORD");
    // The monitor's verdict is passed on as it came; nothing about the password is decided in this
    // process.
    int authenticated = static_cast<int>(buffer_get_int(&m));
    buffer_free(&m);  // wipes the password
    debug3("%s: user %sauthenticated", __func__, authenticated ? "" : "not ");
    return authenticated;
}

int mm_key_allowed(int kind, const char* user, const char* host, KeyRecord* key) {
    debug3("%s entering", __func__);
    uint8_t* blob = nullptr;
    uint32_t len = 0;
    // A key that cannot be encoded counts as not allowed, and the monitor is not asked.
    if (key_to_blob(key, &blob, &len) == 0) return 0;
    ByteBuffer m;
    buffer_init(&m);
    // The kind separates the three callers, which share this one request: user keys, host-based
    // keys and protocol-1 rhosts keys. The first of them passes no client user or host.
    buffer_put_int(&m, static_cast<uint32_t>(kind));      // key kind
    buffer_put_cstring(&m, user != nullptr ? user : "");  // client user
    buffer_put_cstring(&m, host != nullptr ? host : "");  // client host
    buffer_put_string(&m, blob, len);                     // key blob
    xfree(blob);
    mm_request(MONITOR_REQ_KEYALLOWED, &m, __func__, "MONITOR_ANS_KEYALLOWED");
    int allowed = static_cast<int>(buffer_get_int(&m));  // allowed
    int forced = static_cast<int>(buffer_get_int(&m));   // forced command
    buffer_free(&m);
    // The child only learns that a command is forced, never which.
    auth_clear_options();
    // The options of an earlier key must not carry over, so the forced command is replaced on
    // every answer, even when the key is refused.
    if (forced_command != nullptr) xfree(forced_command);
    forced_command = forced ? xstrdup("true") : nullptr;
    return allowed;
}

int mm_user_key_allowed(struct passwd* /*pw*/, KeyRecord* key) {
    return mm_key_allowed(MON_KEY_USER, nullptr, nullptr, key);
}

int mm_hostbased_key_allowed(struct passwd* /*pw*/, const char* user, const char* host, KeyRecord* key) {
    return mm_key_allowed(MON_KEY_HOSTBASED, user, host, key);
}

int mm_auth_rhosts_rsa_key_allowed(struct passwd* /*pw*/, const char* user, const char* host,
                                   KeyRecord* key) {
    // A protocol-1 key travels as the blob of a protocol-2 RSA key.
    key->type = KEY_RSA;
    int allowed = mm_key_allowed(MON_KEY_RHOSTS_RSA, user, host, key);
    // The caller's record is borrowed, so its type is put back before returning.
    key->type = KEY_RSA1;
    return allowed;
}

int mm_key_verify(KeyRecord* key, const uint8_t* sig, uint32_t siglen, const uint8_t* data,
                  uint32_t datalen) {
    debug3("%s entering", __func__);
    uint8_t* blob = nullptr;
    uint32_t len = 0;
    // A key that cannot be encoded counts as a failed verification, just as it counts as refused
    // in mm_key_allowed.
    if (key_to_blob(key, &blob, &len) == 0) return 0;
    ByteBuffer m;
    buffer_init(&m);
    buffer_put_string(&m, blob, len);      // key blob
    buffer_put_string(&m, sig, siglen);    // signature
    buffer_put_string(&m, data, datalen);  // signed data
    xfree(blob);
    mm_request(MONITOR_REQ_KEYVERIFY, &m, __func__, "MONITOR_ANS_KEYVERIFY");
    int verified = static_cast<int>(buffer_get_int(&m));
    buffer_free(&m);
    return verified;
}

// ---- GSSAPI ----

OM_uint32 mm_velk_gssapi_server_ctx(GssContext** ctx, gss_OID oid) {
    *ctx = nullptr;
    ByteBuffer m;
    buffer_init(&m);
    // The mechanism is sent as the raw bytes of its identifier. The caller's context stays null
    // because the real one is held by the monitor, and the later calls ignore that argument.
    buffer_put_string(&m, oid->elements, oid->length);  // mechanism OID
    mm_request(MONITOR_REQ_GSS_SETUP_CTX, &m, __func__, "MONITOR_ANS_GSS_SETUP_CTX");
    OM_uint32 major = buffer_get_int(&m);  // major status
    buffer_free(&m);
    return major;
}

OM_uint32 mm_velk_gssapi_accept_ctx(GssContext*, gss_buffer_t recv_tok, gss_buffer_t send_tok,
                                    OM_uint32* flags) {
    ByteBuffer m;
    buffer_init(&m);
    buffer_put_string(&m, recv_tok->value, static_cast<uint32_t>(recv_tok->length));  // input token
    mm_request(MONITOR_REQ_GSS_ACCEPT_CTX, &m, __func__, "MONITOR_ANS_GSS_ACCEPT_CTX");
    OM_uint32 major = buffer_get_int(&m);  // major status
    uint32_t len = 0;
    // The token is allocated by the read and passes to the caller. The length goes through a
    // 32-bit variable because the GSSAPI field has a different width.
    send_tok->value = buffer_get_string(&m, &len);  // output token
    send_tok->length = len;
    OM_uint32 ret_flags = buffer_get_int(&m);  // context flags
    // The flags are taken from the message in any case; the pointer only decides whether the
    // caller sees them.
    if (flags != nullptr) *flags = ret_flags;
    buffer_free(&m);
    return major;
}

OM_uint32 mm_velk_gssapi_checkmic(GssContext*, gss_buffer_t gssbuf, gss_buffer_t gssmic) {
    ByteBuffer m;
    buffer_init(&m);
    buffer_put_string(&m, gssbuf->value, static_cast<uint32_t>(gssbuf->length));  // signed data
    buffer_put_string(&m, gssmic->value, static_cast<uint32_t>(gssmic->length));  // MIC
    mm_request(MONITOR_REQ_GSS_CHECKMIC, &m, __func__, "MONITOR_ANS_GSS_CHECKMIC");
    // The status comes straight from the monitor, so callers judge it as they would that of a
    // local check.
    OM_uint32 major = buffer_get_int(&m);  // major status
    buffer_free(&m);
    return major;
}

int mm_velk_gssapi_userok(const char*) {
    ByteBuffer m;
    buffer_init(&m);
    // Nothing is sent but the request itself; the user name passed in is ignored.
    mm_request(MONITOR_REQ_GSS_USEROK, &m, __func__, "MONITOR_ANS_GSS_USEROK");
    int authenticated = static_cast<int>(buffer_get_int(&m));  // result
    buffer_free(&m);
    debug3("%s: user %sauthenticated", __func__, authenticated ? "" : "not ");
    return authenticated;
}

// Protocol 1: flags, cipher, the one session key and both running IVs.
void mm_put_velk1_keystate(ByteBuffer* m) {
    buffer_put_int(m, packet_get_protocol_flags());                       // protocol flags
    buffer_put_int(m, static_cast<uint32_t>(packet_get_velk1_cipher()));  // cipher number
    debug3("%s: Sending velk1 KEY+IV", "mm_send_keystate");
    uint8_t key[32];
    uint32_t keylen = packet_get_encryption_key(key);
    buffer_put_string(m, key, keylen);  // session key
    // The message now holds its own copy of the session key, so the one on the stack is wiped.
    explicit_bzero(key, sizeof(key));
    // Outgoing before incoming, the order used for all paired state in this message.
    for (int mode : {MODE_OUT, MODE_IN}) {
        int ivlen = packet_get_keyiv_len(mode);
        uint8_t iv[64];
        // Tested before the copy, since the length comes from the cipher and the buffer is fixed
        // at 64 bytes.
        if (ivlen < 0 || static_cast<size_t>(ivlen) > sizeof(iv))
            fatal("%s: bad iv length %d", __func__, ivlen);
        packet_get_keyiv(mode, iv, static_cast<uint32_t>(ivlen));
        buffer_put_string(m, iv, static_cast<uint32_t>(ivlen));  // running IV
    }
}

void mm_start_pam(AuthContext* /*authctxt*/) {
    debug3("%s entering", __func__);
    // Reaching this with PAM switched off would be a logic error in the caller, so it ends the
    // process instead of sending the request.
    if (!options.use_pam) fatal("UsePAM=no, but ended up in %s anyway", __func__);
    ByteBuffer m;
    buffer_init(&m);
    mm_request_send(child_fd(), MONITOR_REQ_PAM_START, &m);
    buffer_free(&m);
}

int mm_do_pam_account() {
    debug3("%s entering", __func__);
    if (!options.use_pam) fatal("UsePAM=no, but ended up in %s anyway", __func__);
    ByteBuffer m;
    buffer_init(&m);
    mm_request(MONITOR_REQ_PAM_ACCOUNT, &m, __func__, "MONITOR_ANS_PAM_ACCOUNT");
    int ret = static_cast<int>(buffer_get_int(&m));  // result
    uint32_t len = 0;
    auto* msg = static_cast<char*>(buffer_get_string(&m, &len));  // messages
    // Texts from PAM are collected in loginmsg and added by length, so several messages follow one
    // another there.
    buffer_append(&loginmsg, msg, len);
    xfree(msg);
    buffer_free(&m);
    debug3("%s returning %d", __func__, ret);
    return ret;
}

void* mm_velkpam_init_ctx(AuthContext* authctxt) {
    debug3("%s", __func__);
    ByteBuffer m;
    buffer_init(&m);
    // The user name is the only thing the monitor needs from the context.
    buffer_put_cstring(&m, authctxt->user);  // user name
    mm_request(MONITOR_REQ_PAM_INIT_CTX, &m, __func__, "MONITOR_ANS_PAM_INIT_CTX");
    uint32_t success = buffer_get_int(&m);
    buffer_free(&m);
    // Null tells the caller that the device cannot be used for this user.
    if (success == 0) {
        debug3("%s: pam_init_ctx failed", __func__);
        return nullptr;
    }
    // The child holds no PAM state: the monitor's context stands behind this one.
    return authctxt;
}

int mm_velkpam_query(void* /*ctx*/, char** name, char** info, uint32_t* num, char*** prompts,
                     uint32_t** echo_on) {
    debug3("%s", __func__);
    ByteBuffer m;
    buffer_init(&m);
    mm_request(MONITOR_REQ_PAM_QUERY, &m, __func__, "MONITOR_ANS_PAM_QUERY");
    int ret = static_cast<int>(buffer_get_int(&m));  // result
    debug3("%s: pam_query returned %d", __func__, ret);
    *name = buffer_get_cstring(&m, nullptr);  // name
    *info = buffer_get_cstring(&m, nullptr);  // info
    *num = buffer_get_int(&m);                // prompts
    // The count is tested before it sizes the arrays and bounds the loop. The arrays get one
    // element more than needed, so that zero prompts still give a valid allocation; they and the
    // strings belong to the caller.
    if (*num > PAM_MAX_NUM_MSG)
        fatal("%s: recieved %u PAM messages, expected <= %u", __func__, *num,
              static_cast<unsigned>(PAM_MAX_NUM_MSG));
    *prompts = static_cast<char**>(xcalloc(*num + 1, sizeof(char*)));
    *echo_on = static_cast<uint32_t*>(xcalloc(*num + 1, sizeof(uint32_t)));
    // Each prompt is followed by its own echo flag, so the two arrays fill in step.
    for (uint32_t i = 0; i < *num; i++) {
        (*prompts)[i] = buffer_get_cstring(&m, nullptr);  // prompt
        (*echo_on)[i] = buffer_get_int(&m);               // echo
    }
    buffer_free(&m);
    return ret;
}

int mm_velkpam_respond(void* /*ctx*/, uint32_t num, char** resp) {
    debug3("%s", __func__);
    ByteBuffer m;
    buffer_init(&m);
    // The count goes first because it tells the reader how many responses follow.
    buffer_put_int(&m, num);                                             // count
    for (uint32_t i = 0; i < num; i++) buffer_put_cstring(&m, resp[i]);  // response
    mm_request(MONITOR_REQ_PAM_RESPOND, &m, __func__, "MONITOR_ANS_PAM_RESPOND");
    int ret = static_cast<int>(buffer_get_int(&m));  // result
    debug3("%s: pam_respond returned %d", __func__, ret);
    buffer_free(&m);
    return ret;
}

void mm_velkpam_free_ctx(void* /*ctx*/) {
    debug3("%s", __func__);
    ByteBuffer m;
    buffer_init(&m);
    // Unlike other closing requests this one waits for its answer, so the monitor has handled it
    // before the child goes on.
    mm_request(MONITOR_REQ_PAM_FREE_CTX, &m, __func__, "MONITOR_ANS_PAM_FREE_CTX");
    buffer_free(&m);
}

// Has the shape of any keyboard-interactive device, so the code that runs the dialogue need not
// know that each step is a request to the monitor.
KeyboardInteractiveDevice mm_velkpam_device = {"pam", mm_velkpam_init_ctx, mm_velkpam_query,
                                               mm_velkpam_respond, mm_velkpam_free_ctx};

void mm_send_keystate(MonitorPair* monitor) {
    // Protocol 1 has no KexState and no separate keys per direction, so its message has other
    // leading fields and leaves out the packet counters and byte totals. The reader must know the
    // protocol to parse it.
    if (!compat20) {
        ByteBuffer m;
        buffer_init(&m);
        mm_put_velk1_keystate(&m);
        put_keycontext(&m, MODE_OUT);
        put_keycontext(&m, MODE_IN);
        buffer_put_string(&m, "", 0);  // outgoing stream
        buffer_put_string(&m, "", 0);  // incoming stream
        // Bytes received but not yet processed, and bytes not yet sent, go along; otherwise the
        // continuing process would lose part of the stream.
        put_buffer(&m, packet_get_input());
        put_buffer(&m, packet_get_output());
        mm_request_send(monitor->child_fd, MONITOR_REQ_KEYSTATE, &m);
        debug3("%s: Finished sending state", __func__);
        buffer_free(&m);
        return;
    }
    ByteBuffer m;
    buffer_init(&m);
    // The exchange state goes first, then the keys, the counters, the cipher contexts, the
    // compression streams, the buffers and the totals.
    mm_put_kex(&m, *monitor->kex_slot);
    debug3("%s: Sending new keys: %p %p", __func__, static_cast<void*>(packet_get_newkeys(MODE_OUT)),
           static_cast<void*>(packet_get_newkeys(MODE_IN)));
    for (int mode : {MODE_OUT, MODE_IN}) {
        uint8_t* blob = nullptr;
        uint32_t len = 0;
        if (mm_newkeys_to_blob(mode, &blob, &len) == 0) fatal("%s: conversion of newkeys failed", __func__);
        buffer_put_string(&m, blob, len);  // keys of the direction
        // The blob holds the cipher and MAC keys in plain form, so it is wiped once the message
        // has its copy.
        explicit_bzero(blob, len);
        xfree(blob);
    }
    for (int mode : {MODE_OUT, MODE_IN}) {
        uint32_t seqnr = 0, packets = 0;
        uint64_t blocks = 0, bytes = 0;
        // Sequence numbers enter every packet's MAC, so the next process has to count on from here
        // or the peer rejects its packets. The other counters describe how much the current keys
        // have been used.
        packet_get_state(mode, &seqnr, &blocks, &packets, &bytes);
        buffer_put_int(&m, seqnr);     // sequence number
        buffer_put_int64(&m, blocks);  // blocks
        buffer_put_int(&m, packets);   // packets
        buffer_put_int64(&m, bytes);   // bytes
    }
    debug3("%s: New keys have been sent", __func__);
    put_keycontext(&m, MODE_OUT);
    put_keycontext(&m, MODE_IN);
    // Streams started by delayed compression have processed nothing yet: the
    // process that continues starts fresh ones instead of taking these over.
    debug3("%s: Sending compression state", __func__);
    buffer_put_string(&m, "", 0);  // outgoing stream
    buffer_put_string(&m, "", 0);  // incoming stream
    put_buffer(&m, packet_get_input());
    put_buffer(&m, packet_get_output());
    // Totals for the connection as a whole, as opposed to the per-direction counters above.
    buffer_put_int64(&m, get_sent_bytes());
    buffer_put_int64(&m, get_recv_bytes());
    mm_request_send(monitor->child_fd, MONITOR_REQ_KEYSTATE, &m);
    debug3("%s: Finished sending state", __func__);
    buffer_free(&m);
}

int mm_pty_allocate(int* ptyfd, int* ttyfd, char* namebuf, size_t namebuflen) {
    // The descriptors must be receivable once the monitor has opened the pair.
    int tmp1 = dup(child_fd());
    // Two descriptors are opened as a trial and closed again, which leaves two free slots. Failing
    // here is harmless, whereas a failure after the monitor's answer would leave descriptors in
    // the channel.
    int tmp2 = tmp1 == -1 ? -1 : dup(child_fd());
    if (tmp2 == -1) {
        error("%s: cannot allocate fds for pty", __func__);
        if (tmp1 != -1) close(tmp1);
        return 0;
    }
    close(tmp1);
    close(tmp2);

    ByteBuffer m;
    buffer_init(&m);
    mm_request(MONITOR_REQ_PTY, &m, __func__, "MONITOR_ANS_PTY");
    // With 0 neither names nor descriptors follow, so nothing further may be read.
    if (buffer_get_int(&m) == 0) {  // success
        debug3("%s: pty alloc failed", __func__);
        buffer_free(&m);
        return 0;
    }
    char* tty = buffer_get_cstring(&m, nullptr);  // tty name
    char* msg = buffer_get_cstring(&m, nullptr);  // login messages
    buffer_free(&m);
    if (namebuflen > 0) {
        // The name is cut to the caller's buffer and always terminated.
        snprintf(namebuf, namebuflen, "%s", tty);
    }
    xfree(tty);
    buffer_append(&loginmsg, msg, static_cast<uint32_t>(strlen(msg)));
    xfree(msg);

    // The descriptors come behind the answer on the same socket, the pty side first. Both must be
    // taken before the next request, or its answer would be misread.
    if ((*ptyfd = mm_receive_fd(child_fd())) == -1 || (*ttyfd = mm_receive_fd(child_fd())) == -1)
        fatal("%s: receive fds failed", __func__);
    return 1;
}

void mm_session_pty_cleanup2(ServerSession* s) {
    // A session without a terminal has nothing to release. The field is set to -1 at the end,
    // which makes a second call do nothing.
    if (s->ttyfd == -1) return;
    session_close_unused_pty(s);
    ByteBuffer m;
    buffer_init(&m);
    // The monitor identifies the terminal by its name, since descriptor numbers differ between
    // processes.
    buffer_put_cstring(&m, s->tty);
    mm_request_send(child_fd(), MONITOR_REQ_PTY_CLEANUP, &m);
    buffer_free(&m);
    if (s->ptymaster != -1 && close(s->ptymaster) < 0)
        error("close(s->ptymaster/%d): %s", s->ptymaster, strerror(errno));
    s->ptymaster = -1;
    s->ttyfd = -1;
}

}  // namespace velk

namespace velk {

// ---- Protocol-1 requests ----

int mm_velk1_session_key(BIGNUM* num) {
    debug3("%s entering", __func__);
    ByteBuffer m;
    buffer_init(&m);
    buffer_put_bignum2(&m, num);  // encrypted session key
    mm_request(MONITOR_REQ_SESSKEY, &m, __func__, "MONITOR_ANS_SESSKEY");
    int rsafail = static_cast<int>(buffer_get_int(&m));  // failed decryptions
    // The number is read back even after failed decryptions, because velk1_derive_session_key
    // makes the fake key from it.
    buffer_get_bignum2(&m, num);                         // decrypted session key
    buffer_free(&m);
    return rsafail;
}

void mm_velk1_session_id(const uint8_t id[16]) {
    debug3("%s entering", __func__);
    ByteBuffer m;
    buffer_init(&m);
    // The id has a fixed size, so its 16 bytes go without a length field, and no answer is
    // awaited.
    for (int i = 0; i < 16; i++) buffer_put_char(&m, id[i]);  // session id
    mm_request_send(child_fd(), MONITOR_REQ_SESSID, &m);
    buffer_free(&m);
}

namespace {

// A protocol-1 key travels as the blob of a protocol-2 RSA key.
void put_rsa1_key_blob(ByteBuffer* m, KeyRecord* key, const char* func) {
    uint8_t* blob = nullptr;
    uint32_t len = 0;
    // The type is changed only around the encoding and restored straight after, so the caller's
    // key looks untouched. Failure is fatal here because the requests using this blob cannot be
    // sent without it.
    key->type = KEY_RSA;
    if (key_to_blob(key, &blob, &len) == 0) fatal("%s: key_to_blob failed", func);
    key->type = KEY_RSA1;
    buffer_put_string(m, blob, len);  // key blob
    xfree(blob);
}

}  // namespace

int mm_auth_rsa_key_allowed(struct passwd* /*pw*/, const BIGNUM* client_n, KeyRecord** rkey) {
    debug3("%s entering", __func__);
    ByteBuffer m;
    buffer_init(&m);
    // A protocol-1 client names its key by the modulus alone; the monitor returns the full key
    // when it is allowed.
    buffer_put_bignum2(&m, client_n);  // client modulus
    mm_request(MONITOR_REQ_RSA_KEYALLOWED, &m, __func__, "MONITOR_ANS_RSA_KEYALLOWED");
    int allowed = static_cast<int>(buffer_get_int(&m));  // allowed
    int forced = static_cast<int>(buffer_get_int(&m));   // forced command
    auth_clear_options();
    if (forced_command != nullptr) xfree(forced_command);
    forced_command = forced ? xstrdup("true") : nullptr;
    // The blob is read only when the key is allowed and the caller wants it. The new record then
    // belongs to the caller; otherwise *rkey is left alone.
    if (allowed && rkey != nullptr) {
        uint32_t blen = 0;
        auto* blob = static_cast<uint8_t*>(buffer_get_string(&m, &blen));  // key blob
        KeyRecord* key = key_from_blob(blob, blen);
        xfree(blob);
        if (key == nullptr) fatal("%s: key_from_blob failed", __func__);
        // The blob decodes as a protocol-2 RSA key, so the protocol-1 type has to be set again.
        key->type = KEY_RSA1;
        *rkey = key;
    }
    buffer_free(&m);
    return allowed;
}

BIGNUM* mm_auth_rsa_generate_challenge(KeyRecord* key) {
    debug3("%s entering", __func__);
    BIGNUM* challenge = BN_new();
    if (challenge == nullptr) fatal("%s: BN_new failed", __func__);
    ByteBuffer m;
    buffer_init(&m);
    put_rsa1_key_blob(&m, key, __func__);
    mm_request(MONITOR_REQ_RSA_CHALLENGE, &m, __func__, "MONITOR_ANS_RSA_CHALLENGE");
    // The number is allocated here and passes to the caller, who has to free it.
    buffer_get_bignum2(&m, challenge);  // challenge
    buffer_free(&m);
    return challenge;
}

int mm_auth_rsa_verify_response(KeyRecord* key, const BIGNUM* /*challenge*/,
                                const unsigned char response[16]) {
    debug3("%s entering", __func__);
    ByteBuffer m;
    buffer_init(&m);
    put_rsa1_key_blob(&m, key, __func__);
    // Only the key and the response are sent. The challenge argument is ignored, so the verdict
    // does not depend on the child's copy of it.
    buffer_put_string(&m, response, 16);  // response
    mm_request(MONITOR_REQ_RSA_RESPONSE, &m, __func__, "MONITOR_ANS_RSA_RESPONSE");
    int success = static_cast<int>(buffer_get_int(&m));
    buffer_free(&m);
    return success;
}

}  // namespace velk

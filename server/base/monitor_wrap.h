// The unprivileged side of privilege separation: the framing of monitor
// requests (used by both sides), the log handler of the pre-authentication
// child, and one wrapper per privileged operation, with the operation's own
// arguments and result, that asks the monitor instead.
#pragma once

#include <gssapi/gssapi.h>

#include <cstddef>
#include <cstdint>

#include <openssl/bn.h>

#include "server/base/servconf.h"
#include "support/buffer.h"
#include "support/log.h"

struct passwd;

namespace velk {

struct AuthContext;
struct DhGroup;
struct GssContext;
struct KeyRecord;
struct MonitorPair;
struct ServerSession;

// The operation itself without privilege separation, its wrapper with it.
#define PRIVSEP(x) (::velk::use_privsep ? ::velk::mm_##x : ::velk::x)

// Framing: a 32-bit length (type byte and payload), the type byte, the payload.
void mm_request_send(int sock, int type, ByteBuffer* m);
// Replaces m by the next message, type byte first. A peer that has gone
// ends the process quietly (status 255).
void mm_request_receive(int sock, ByteBuffer* m);
// As mm_request_receive, then takes the type byte, which must be type.
void mm_request_receive_expect(int sock, int type, ByteBuffer* m);

// The pre-authentication child's log hook (ctx is its MonitorPair).
void mm_log_handler(LogLevel level, const char* msg, void* ctx);
// 1 in the privilege-separation monitor while it serves a child.
int mm_is_monitor();
void mm_terminate();

// Key exchange.
DhGroup* mm_choose_dh(int min, int nbits, int max);
int mm_key_sign(KeyRecord* key, uint8_t** sigp, uint32_t* lenp, const uint8_t* data, uint32_t datalen);

// Account and protocol-2 authentication.
struct passwd* mm_getpwnamallow(const char* user);
void mm_inform_authserv(const char* service, const char* style);
char* mm_auth2_read_banner();
int mm_auth_password(AuthContext* authctxt, const char* password);
int mm_key_allowed(int kind, const char* user, const char* host, KeyRecord* key);
int mm_user_key_allowed(struct passwd* pw, KeyRecord* key);
int mm_hostbased_key_allowed(struct passwd* pw, const char* user, const char* host, KeyRecord* key);
int mm_auth_rhosts_rsa_key_allowed(struct passwd* pw, const char* user, const char* host, KeyRecord* key);
int mm_key_verify(KeyRecord* key, const uint8_t* sig, uint32_t siglen, const uint8_t* data, uint32_t datalen);

// GSSAPI: the context lives in the monitor, so the child's is always null.
OM_uint32 mm_velk_gssapi_server_ctx(GssContext** ctx, gss_OID oid);
OM_uint32 mm_velk_gssapi_accept_ctx(GssContext* ctx, gss_buffer_t recv_tok, gss_buffer_t send_tok,
                                    OM_uint32* flags);
OM_uint32 mm_velk_gssapi_checkmic(GssContext* ctx, gss_buffer_t gssbuf, gss_buffer_t gssmic);
int mm_velk_gssapi_userok(const char* user);
// PAM in the monitor.
struct KeyboardInteractiveDevice;
void mm_start_pam(AuthContext* authctxt);
int mm_do_pam_account();
void* mm_velkpam_init_ctx(AuthContext* authctxt);
int mm_velkpam_query(void* ctx, char** name, char** info, uint32_t* num, char*** prompts, uint32_t** echo_on);
int mm_velkpam_respond(void* ctx, uint32_t num, char** resp);
void mm_velkpam_free_ctx(void* ctx);
// The device "pam" of the pre-authentication child: every call asks the monitor.
extern KeyboardInteractiveDevice mm_velkpam_device;

// The PWNAM answer's account and configuration parts (written by the
// monitor): the account's ids as a fixed record, then its strings; the
// configuration record, then the Match-copied strings and lists it holds
// (servconf.h), in that order.
constexpr uint32_t MM_ACCOUNT_RECORD_LEN = 8;
void mm_put_account(ByteBuffer* m, const struct passwd* pw);
void mm_put_config(ByteBuffer* m, const ServerConfig* o);

// The hand-over of the transport after authentication.
void mm_send_keystate(MonitorPair* monitor);

// Protocol 1: the session key decrypted by the monitor (failed decryptions
// returned), the session id handed to it, and the RSA challenge dialog.
int mm_velk1_session_key(BIGNUM* num);
void mm_velk1_session_id(const uint8_t id[16]);
int mm_auth_rsa_key_allowed(struct passwd* pw, const BIGNUM* client_n, KeyRecord** rkey);
BIGNUM* mm_auth_rsa_generate_challenge(KeyRecord* key);
int mm_auth_rsa_verify_response(KeyRecord* key, const BIGNUM* challenge, const unsigned char response[16]);

// Pseudo-terminals of the session process.
int mm_pty_allocate(int* ptyfd, int* ttyfd, char* namebuf, size_t namebuflen);
void mm_session_pty_cleanup2(ServerSession* s);

}  // namespace velk

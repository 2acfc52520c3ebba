/*
 * Runs protocol 2 user authentication as an event loop over a table of methods. velk_userauth2
 * requests the service, sends a "none" request to learn what the server accepts, and lets
 * dispatch_run call handlers until ctx.success is set. A failure reply takes the server's list to
 * userauth, which cleans up, picks a method through next_auth_method and has it send a request;
 * one that sends nothing is disabled. The walk, the disabled flags and the attempt counts are
 * process-wide and last until userauth2_reset_process_state. Running out of methods ends the
 * process.
 */
#include "client/sshconnect2.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "client/readconf.h"
#include "client/sshconnect2_pubkey.h"
#include "crypto/gss.h"
#include "protocol/dispatch.h"
#include "protocol/gss_packet.h"
#include "protocol/kex.h"
#include "protocol/packet.h"
#include "protocol/ssh2.h"
#include "support/log.h"
#include "support/match.h"
#include "support/readpass.h"
#include "support/vis.h"
#include "support/xmalloc.h"

// Trailing bytes are reported under this module's protocol name.
#define userauth_check_eom() ::velk::packet_check_eom_at("velkconnect2", __LINE__)

namespace velk {

namespace {

// The whole range of authentication messages, cleared once the login is over.
constexpr int USERAUTH_MSG_MIN = 50;
constexpr int USERAUTH_MSG_MAX = 79;
// Numbers whose meaning depends on the method in progress: 60 is a password change request for one
// method and an information request for another. They must be cleared whenever the method changes.
constexpr int USERAUTH_PER_METHOD_MIN = 60;
constexpr int USERAUTH_PER_METHOD_MAX = 79;

// Longest part of a banner, in bytes, that is given room on the terminal; the escaped text then
// needs at most 262145 bytes.
constexpr uint32_t BANNER_SHOWN_MAX = 65536;
constexpr int VIS_UNTRUSTED = VIS_SAFE | VIS_OCTAL | VIS_NOSLASH;
// A full 30-character user and 128-character host with "'s password: " would take 172 characters,
// so such a prompt loses its end.
constexpr size_t PROMPT_SIZE = 150;

int userauth_none(ClientAuthContext* ctx);
int userauth_passwd(ClientAuthContext* ctx);
int userauth_kbdint(ClientAuthContext* ctx);
int userauth_gssapi(ClientAuthContext* ctx);
void userauth_gssapi_cleanup(ClientAuthContext* ctx);

}  // namespace

// Each row holds the name, the function that sends the request, a cleanup, the option that enables
// it and the option that blocks it. The order matters: enabled_auth_methods turns it into the
// default preference. The option columns are pointers, so a setting changed later is seen at the
// next check. "none" has no enabling option, which keeps the walk from choosing it.
const ClientAuthMethod authmethods[] = {
    {"gssapi-with-mic", userauth_gssapi, userauth_gssapi_cleanup, &options.gssapiauthentication, nullptr},
    {"hostbased", userauth_hostbased, nullptr, &options.hostbasedauthentication, nullptr},
    {"publickey", userauth_pubkey, nullptr, &options.pubkeyauthentication, nullptr},
    {"keyboard-interactive", userauth_kbdint, nullptr, &options.kbdinteractiveauthentication,
     &options.batchmode},
    {"password", userauth_passwd, nullptr, &options.passwordauthentication, &options.batchmode},
    {"none", userauth_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

namespace {

// The terminating row is left out, so valid indexes into disabled run from 0 to 5.
constexpr size_t NUM_AUTHMETHODS = sizeof(authmethods) / sizeof(authmethods[0]) - 1;

// Process-wide walk over the server's list (it outlives one run).
char* supported = nullptr;        // copy of the list being worked through
// Points into the options string and is not owned, so it is moved and reset but not freed.
const char* preferred = nullptr;  // cursor into preferredauthentications
const ClientAuthMethod* current = nullptr;
// Outlasts a change of the server's list: restarting the walk does not bring a disabled method
// back.
bool disabled[NUM_AUTHMETHODS];  // methods that once had nothing to send
int passwd_attempt = 0;
int kbdint_attempt = 0;

// Handlers receive the context as an untyped pointer from dispatch_run; a null one ends the
// process before it is used.
ClientAuthContext* auth_context(void* ctxt, const char* func) {
    if (ctxt == nullptr) fatal("%s: no authentication context", func);
    return static_cast<ClientAuthContext*>(ctxt);
}

// method must point into authmethods itself, since the index is the distance from the start of the
// table. A copied row would give a meaningless slot in disabled.
size_t method_index(const ClientAuthMethod* method) {
    return static_cast<size_t>(method - authmethods);
}

void wipe_free(char* secret) {
    // The length comes from strlen, so secret must be a terminated string and not null.
    // explicit_bzero is used because an ordinary clear just before a free may be optimized away.
    explicit_bzero(secret, strlen(secret));
    xfree(secret);
}

// The host named in password prompts.
const char* prompt_host(const ClientAuthContext* ctx) {
    return options.hostkeyalias != nullptr ? options.hostkeyalias : ctx->host;
}

// Prompts are cut to the buffer, as the user and host lengths allow.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
__attribute__((format(printf, 2, 3))) void format_prompt(char (&prompt)[PROMPT_SIZE], const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vsnprintf(prompt, sizeof(prompt), fmt, args);
    va_end(args);
}
#pragma GCC diagnostic pop

// Server text made harmless for the terminal: control bytes become octal
// escapes (a new string).
char* visible_text(const char* text, uint32_t len) {
    // A control byte grows to four characters, such as \033, so len bytes need at most 4 * len +
    // 1: 3 bytes need 13. A len below the text's real length shortens the output, which is how the
    // banner limit works.
    size_t size = static_cast<size_t>(len) * 4 + 1;
    auto* out = static_cast<char*>(xmalloc(size));
    strnvis(out, text, size, VIS_UNTRUSTED);
    return out;
}

void input_userauth_error(int type, uint32_t, void*) {
    fatal("input_userauth_error: bad message during authentication: type %d", type);
}

void input_userauth_banner(int, uint32_t, void*) {
    debug3("input_userauth_banner");
    uint32_t len = 0;
    auto* msg = static_cast<char*>(packet_get_string(&len));      // message
    auto* lang = static_cast<char*>(packet_get_string(nullptr));  // language tag
    // Both strings are taken from the packet even when nothing is shown, so that they are released
    // on every path. An empty banner or a quiet log level prints nothing.
    if (len > 0 && options.loglevel >= SYSLOG_LEVEL_INFO) {
        char* shown = visible_text(msg, len > BANNER_SHOWN_MAX ? BANNER_SHOWN_MAX : len);
        fprintf(stderr, "%s", shown);
        xfree(shown);
    }
    xfree(msg);
    xfree(lang);
}

void input_userauth_success(int, uint32_t, void* ctxt) {
    ClientAuthContext* ctx = auth_context(ctxt, "input_userauth_success");
    if (ctx->authlist != nullptr) {
        xfree(ctx->authlist);
        ctx->authlist = nullptr;
    }
    // The method's own cleanup goes first. For GSSAPI it releases the library objects and sets
    // methoddata to null, so the plain xfree below handles only data of methods without such a
    // cleanup.
    if (ctx->method != nullptr && ctx->method->cleanup != nullptr) ctx->method->cleanup(ctx);
    if (ctx->methoddata != nullptr) {
        xfree(ctx->methoddata);
        ctx->methoddata = nullptr;
    }
    // dispatch_run watches this flag; setting it is what lets velk_userauth2 continue.
    ctx->success = 1;
}

void input_userauth_failure(int, uint32_t, void* ctxt) {
    ClientAuthContext* ctx = auth_context(ctxt, "input_userauth_failure");
    auto* authlist = static_cast<char*>(packet_get_string(nullptr));  // authentications that can continue
    unsigned int partial = packet_get_char();                         // partial success
    userauth_check_eom();
    if (partial != 0) logit("Authenticated with partial success.");
    debug("Authentications that can continue: %s", authlist);
    // Ownership of authlist passes to userauth, which keeps it in ctx until another list replaces
    // it. That is why it is not freed here.
    userauth(ctx, authlist);
}

// ---- "none" ----

int userauth_none(ClientAuthContext* ctx) {
    // Carries no fields beyond the common ones. A server that requires authentication answers with
    // a failure holding its method list, which starts the walk.
    userauth_request_start(ctx);
    packet_send();
    return 1;
}

// ---- "password" ----

// The three answers of a password change; null when the user gave up.
struct PasswordChange {
    char* old_password;
    char* new_password;
};

PasswordChange ask_password_change(const ClientAuthContext* ctx) {
    char prompt[PROMPT_SIZE];
    const char* host = prompt_host(ctx);
    PasswordChange pc{nullptr, nullptr};
    format_prompt(prompt, "Enter %.30s@%.128s's old password: ", ctx->server_user, host);
    pc.old_password = read_passphrase(prompt, 0);
    // Repeats until the new password is typed the same way twice. A mismatch clears new_password,
    // which keeps the loop going, while the old password is asked for once.
    while (pc.new_password == nullptr) {
        format_prompt(prompt, "Enter %.30s@%.128s's new password: ", ctx->server_user, host);
        // Only this prompt accepts end of input, reported as null. Giving up wipes the old
        // password, so the caller has nothing to release.
        pc.new_password = read_passphrase(prompt, RP_ALLOW_EOF);
        if (pc.new_password == nullptr) {
            wipe_free(pc.old_password);
            pc.old_password = nullptr;
            return pc;
        }
        format_prompt(prompt, "Retype %.30s@%.128s's new password: ", ctx->server_user, host);
        char* retype = read_passphrase(prompt, 0);
        if (strcmp(pc.new_password, retype) != 0) {
            wipe_free(pc.new_password);
            pc.new_password = nullptr;
            logit("Mismatch; try again, EOF to quit.");
        }
        // Wiped on each pass, whether it matched or not.
        wipe_free(retype);
    }
    return pc;
}

void input_userauth_passwd_changereq(int, uint32_t, void* ctxt) {
    ClientAuthContext* ctx = auth_context(ctxt, "input_userauth_passwd_changereq");
    debug2("input_userauth_passwd_changereq");
    auto* info = static_cast<char*>(packet_get_string(nullptr));  // prompt
    auto* lang = static_cast<char*>(packet_get_string(nullptr));  // language tag
    if (*info != '\0') logit("%s", info);
    xfree(info);
    xfree(lang);

    // All answers are collected before the request is built, so that giving
    // up leaves no half-built request (holding the old password) behind.
    PasswordChange pc = ask_password_change(ctx);
    if (pc.new_password == nullptr) {
        // The server waits for a new request: go on as after a failure.
        debug2("%s: password change abandoned", "input_userauth_passwd_changereq");
        // A null list means the last one the server sent. The same method may be chosen again, and
        // its attempt counter then limits further prompts.
        userauth(ctx, nullptr);
        return;
    }
    userauth_request_start(ctx);
    // The flag tells the server that two passwords follow; an ordinary request sends 0 and one
    // password.
    packet_put_char(1);                   // a new password follows
    packet_put_cstring(pc.old_password);  // old password
    packet_put_cstring(pc.new_password);  // new password
    wipe_free(pc.old_password);
    wipe_free(pc.new_password);
    packet_add_padding(64);
    packet_send();
    // The server may turn the new password down with another change request, which comes back to
    // this handler.
    dispatch_set(SSH2_MSG_USERAUTH_PASSWD_CHANGEREQ, input_userauth_passwd_changereq);
}

int userauth_passwd(ClientAuthContext* ctx) {
    // With a limit of 3, calls one to three see 0, 1 and 2 and prompt; the fourth sees 3 and
    // returns 0, which makes userauth disable the method. The counter is process-wide, so the
    // limit covers later runs too until it is reset.
    if (passwd_attempt++ >= options.numberofpasswordprompts) return 0;
    if (passwd_attempt != 1) error("Permission denied, please try again.");

    char prompt[PROMPT_SIZE];
    format_prompt(prompt, "%.30s@%.128s's password: ", ctx->server_user, prompt_host(ctx));
    char* password = read_passphrase(prompt, 0);
    userauth_request_start(ctx);
    packet_put_char(0);            // no new password
    packet_put_cstring(password);  // password
    wipe_free(password);
    // Padding keeps the packet size from revealing the length of the password.
    packet_add_padding(64);
    packet_send();
    // Registered per request because userauth clears the method-specific handlers before it calls
    // this function.
    dispatch_set(SSH2_MSG_USERAUTH_PASSWD_CHANGEREQ, input_userauth_passwd_changereq);
    return 1;
}

// ---- "keyboard-interactive" ----

void input_userauth_info_req(int, uint32_t, void* ctxt) {
    ClientAuthContext* ctx = auth_context(ctxt, "input_userauth_info_req");
    debug2("input_userauth_info_req");
    // Tells userauth_kbdint that the server does ask questions, so a further request is
    // worthwhile.
    ctx->info_req_seen = 1;

    auto* name = static_cast<char*>(packet_get_string(nullptr));  // name
    auto* inst = static_cast<char*>(packet_get_string(nullptr));  // instruction
    auto* lang = static_cast<char*>(packet_get_string(nullptr));  // language tag
    if (*name != '\0') logit("%s", name);
    if (*inst != '\0') logit("%s", inst);
    xfree(name);
    xfree(inst);
    xfree(lang);

    uint32_t num_prompts = packet_get_int();  // num-prompts
    packet_start(SSH2_MSG_USERAUTH_INFO_RESPONSE);
    // The response is built while the request is still being read, one answer for each prompt in
    // the same order. A request with zero prompts still gets a response with a count of 0, as the
    // server waits for one.
    packet_put_int(num_prompts);
    debug2("input_userauth_info_req: num_prompts %d", static_cast<int>(num_prompts));
    for (uint32_t i = 0; i < num_prompts; i++) {
        uint32_t len = 0;
        auto* prompt = static_cast<char*>(packet_get_string(&len));  // prompt
        unsigned int echo = packet_get_char();                       // echo
        // The prompt goes to the user's terminal: no control bytes of the server's.
        char* shown = visible_text(prompt, len);
        // Typing is hidden unless the server set the echo flag to a nonzero value.
        char* response = read_passphrase(shown, echo != 0 ? RP_ECHO : 0);
        packet_put_cstring(response);  // response
        wipe_free(response);
        xfree(shown);
        xfree(prompt);
    }
    userauth_check_eom();
    packet_add_padding(64);
    // No method is chosen here: the server may send another round to this handler, or end the
    // attempt with success or failure.
    packet_send();
}

int userauth_kbdint(ClientAuthContext* ctx) {
    // Counts like the password attempts, but each one may contain several rounds of prompts.
    if (kbdint_attempt++ >= options.numberofpasswordprompts) return 0;
    // A server that never asks anything gets one request only.
    if (kbdint_attempt > 1 && !ctx->info_req_seen) {
        debug3("userauth_kbdint: disable: no info_req_seen");
        dispatch_set(SSH2_MSG_USERAUTH_INFO_REQUEST, nullptr);
        return 0;
    }
    debug2("userauth_kbdint");
    userauth_request_start(ctx);
    packet_put_cstring("");  // language tag
    // An empty submethod list leaves the choice of devices to the server.
    packet_put_cstring(options.kbdinteractivedevices != nullptr ? options.kbdinteractivedevices
                                                                : "");  // submethods
    packet_send();
    dispatch_set(SSH2_MSG_USERAUTH_INFO_REQUEST, input_userauth_info_req);
    return 1;
}

// ---- "gssapi-with-mic" ----

// The library's mechanisms, asked for once, and the next one to offer.
gss_OID_set gss_supported = GSS_C_NO_OID_SET;
// Moves forward only, across failures and server lists, so a mechanism is not offered twice before
// the state is reset.
size_t gss_mech = 0;
// Lengths below 128 fit the one-byte DER length used in the request; longer ones would need
// another encoding.
constexpr size_t GSS_OID_MAX = 128;
constexpr int SSH_GSS_OIDTYPE = 0x06;

void input_gssapi_response(int type, uint32_t seq, void* ctxt);
void input_gssapi_token(int type, uint32_t seq, void* ctxt);
void input_gssapi_error(int type, uint32_t seq, void* ctxt);
void input_gssapi_errtok(int type, uint32_t seq, void* ctxt);

// The context lives in the method data; it holds library objects.
void userauth_gssapi_cleanup(ClientAuthContext* ctx) {
    // methoddata must be set to null here, or the callers would pass the context to xfree as well.
    auto* gssctxt = static_cast<GssContext*>(ctx->methoddata);
    velk_gssapi_delete_ctx(&gssctxt);
    ctx->methoddata = nullptr;
}

int userauth_gssapi(ClientAuthContext* ctx) {
    if (gss_supported == GSS_C_NO_OID_SET) {
        OM_uint32 min = 0;
        gss_indicate_mechs(&min, &gss_supported);
        if (gss_supported == GSS_C_NO_OID_SET) return 0;
    }
    GssContext* gssctxt = nullptr;
    bool ok = false;
    // Skips mechanisms that are too long or unusable for this host. gss_mech stays on the one
    // found, so that its OID can be read again below.
    while (gss_mech < gss_supported->count && !ok) {
        gss_OID oid = &gss_supported->elements[gss_mech];
        if (oid->length < GSS_OID_MAX && velk_gssapi_check_mechanism(&gssctxt, oid, ctx->host))
            ok = true;
        else
            gss_mech++;
    }
    // Nothing left to offer: returning 0 disables the method, and the walk goes on to the next
    // name.
    if (!ok) return 0;
    ctx->methoddata = gssctxt;
    gss_OID oid = &gss_supported->elements[gss_mech];
    userauth_request_start(ctx);
    packet_put_int(1);                // number of mechanisms
    // A 9-byte OID is sent as length 11, then the tag byte, the byte 9 and the 9 bytes themselves.
    packet_put_int(oid->length + 2);  // DER OID: tag, length, bytes
    packet_put_char(SSH_GSS_OIDTYPE);
    packet_put_char(static_cast<int>(oid->length));
    packet_put_raw(oid->elements, oid->length);
    packet_send();
    dispatch_set(SSH2_MSG_USERAUTH_GSSAPI_RESPONSE, &input_gssapi_response);
    dispatch_set(SSH2_MSG_USERAUTH_GSSAPI_TOKEN, &input_gssapi_token);
    dispatch_set(SSH2_MSG_USERAUTH_GSSAPI_ERROR, &input_gssapi_error);
    dispatch_set(SSH2_MSG_USERAUTH_GSSAPI_ERRTOK, &input_gssapi_errtok);
    // The method remains current after a failure, so userauth calls it again and this step makes
    // it try the next entry.
    gss_mech++;  // the next attempt offers the next mechanism
    return 1;
}

// Advances the exchange by one token and sends what the library produced. A null recv_tok starts
// it. A status that is neither complete nor an error means that more tokens are due, so callers
// just return to the loop and wait.
OM_uint32 gssapi_step(ClientAuthContext* ctx, gss_buffer_t recv_tok) {
    auto* gssctxt = static_cast<GssContext*>(ctx->methoddata);
    gss_buffer_desc send_tok = GSS_C_EMPTY_BUFFER;
    OM_uint32 flags = 0;
    OM_uint32 status =
        velk_gssapi_init_ctx(gssctxt, options.gssapidelegatecredentials, recv_tok, &send_tok, &flags);
    if (send_tok.length > 0) {
        // The library may produce a token even on failure; it then goes out as an error token so
        // that the server can learn the reason.
        packet_start(velk_gssapi_is_error(status) ? SSH2_MSG_USERAUTH_GSSAPI_ERRTOK
                                                  : SSH2_MSG_USERAUTH_GSSAPI_TOKEN);
        packet_put_string(send_tok.value, static_cast<uint32_t>(send_tok.length));
        packet_send();
        OM_uint32 ms = 0;
        gss_release_buffer(&ms, &send_tok);
    }
    if (status != GSS_S_COMPLETE) return status;
    // Without integrity protection no MIC can be made, so the end of the exchange is announced by
    // a plain message instead.
    if (!(flags & GSS_C_INTEG_FLAG)) {
        packet_start(SSH2_MSG_USERAUTH_GSSAPI_EXCHANGE_COMPLETE);
        packet_send();
        return status;
    }
    ByteBuffer b;
    // The signed data covers the session id, user, service and method, which ties the proof to
    // this connection and this request.
    velk_gssapi_buildmic(&b, session_id2, session_id2_len, ctx->server_user, ctx->service, "gssapi-with-mic");
    gss_buffer_desc gssbuf = {buffer_len(&b), buffer_ptr(&b)};
    gss_buffer_desc mic = GSS_C_EMPTY_BUFFER;
    status = velk_gssapi_sign(gssctxt, &gssbuf, &mic);
    if (!velk_gssapi_is_error(status)) {
        packet_start(SSH2_MSG_USERAUTH_GSSAPI_MIC);
        packet_put_string(mic.value, static_cast<uint32_t>(mic.length));
        packet_send();
    }
    // gssbuf points into b, so the buffer has to live until the signature has been made.
    buffer_free(&b);
    OM_uint32 ms = 0;
    gss_release_buffer(&ms, &mic);
    return status;
}

void input_gssapi_response(int, uint32_t, void* ctxt) {
    ClientAuthContext* ctx = auth_context(ctxt, "input_gssapi_response");
    auto* gssctxt = static_cast<GssContext*>(ctx->methoddata);
    uint32_t oidlen = 0;
    auto* oidv = static_cast<uint8_t*>(packet_get_string(&oidlen));  // mechanism OID
    // The length test comes first because the next two read bytes 0 and 1. For an 11-byte string
    // the second byte must be 9; anything else drops this attempt and moves on.
    if (oidlen <= 2 || oidv[0] != SSH_GSS_OIDTYPE || oidv[1] != oidlen - 2) {
        xfree(oidv);
        debug("Badly encoded mechanism OID received");
        userauth(ctx, nullptr);
        return;
    }
    // The two DER header bytes are skipped, as the context holds the bare OID. A server that picks
    // a mechanism other than the one offered ends the process.
    if (!velk_gssapi_check_oid(gssctxt, oidv + 2, oidlen - 2))
        fatal("Server returned different OID than expected");
    xfree(oidv);
    userauth_check_eom();
    // The server accepted the mechanism, so the first token is produced without input. On an error
    // userauth deletes the context and chooses again.
    if (velk_gssapi_is_error(gssapi_step(ctx, GSS_C_NO_BUFFER))) {
        debug("Trying to start again");
        userauth(ctx, nullptr);
    }
}

void input_gssapi_token(int, uint32_t, void* ctxt) {
    ClientAuthContext* ctx = auth_context(ctxt, "input_gssapi_token");
    gss_buffer_desc recv_tok = velk_gssapi_packet_get_string();  // token
    userauth_check_eom();
    OM_uint32 status = gssapi_step(ctx, &recv_tok);
    // The token's memory comes from the packet layer, so xfree releases it, not
    // gss_release_buffer.
    xfree(recv_tok.value);
    if (velk_gssapi_is_error(status)) userauth(ctx, nullptr);
}

void input_gssapi_errtok(int, uint32_t, void* ctxt) {
    ClientAuthContext* ctx = auth_context(ctxt, "input_gssapi_errtok");
    auto* gssctxt = static_cast<GssContext*>(ctx->methoddata);
    gss_buffer_desc recv_tok = velk_gssapi_packet_get_string();  // error token
    userauth_check_eom();
    // Only so that the library records the error; the failure follows.
    gss_buffer_desc send_tok = GSS_C_EMPTY_BUFFER;
    OM_uint32 flags = 0;
    velk_gssapi_init_ctx(gssctxt, options.gssapidelegatecredentials, &recv_tok, &send_tok, &flags);
    xfree(recv_tok.value);
    OM_uint32 ms = 0;
    // Whatever token the library made in reply is dropped, and no method is chosen here.
    gss_release_buffer(&ms, &send_tok);
}

void input_gssapi_error(int, uint32_t, void* ctxt) {
    // Called for its null check alone; the context is not needed, since this message is only
    // logged and the server's failure message drives the next step.
    auth_context(ctxt, "input_gssapi_error");
    packet_get_int();                                             // major status
    packet_get_int();                                             // minor status
    auto* msg = static_cast<char*>(packet_get_string(nullptr));   // message
    auto* lang = static_cast<char*>(packet_get_string(nullptr));  // language tag
    userauth_check_eom();
    debug("Server GSSAPI Error:\n%s", msg);
    xfree(msg);
    xfree(lang);
}

}  // namespace

// ---- Method table and preference walk ----

void userauth_request_start(const ClientAuthContext* ctx) {
    // Leaves the packet open: the method appends its own fields and sends it. ctx->method must
    // already be the method being tried, as its name is written here.
    packet_start(SSH2_MSG_USERAUTH_REQUEST);
    packet_put_cstring(ctx->server_user);   // user name
    packet_put_cstring(ctx->service);       // service name
    packet_put_cstring(ctx->method->name);  // method name
}

// The terminating row does not match, so an unknown or null name gives null, which callers treat
// as a method to skip.
const ClientAuthMethod* authmethod_lookup(const char* name) {
    if (name != nullptr)
        for (const ClientAuthMethod* m = authmethods; m->name != nullptr; m++)
            if (strcmp(name, m->name) == 0) return m;
    debug2("Unrecognized authentication method name: %s", name != nullptr ? name : "NULL");
    return nullptr;
}

int authmethod_is_enabled(const ClientAuthMethod* method) {
    // A null enabling option counts as disabled, so "none" is refused here; velk_userauth2 starts
    // it directly instead.
    if (method == nullptr || method->enabled == nullptr || disabled[method_index(method)]) return 0;
    if (*method->enabled == 0) return 0;
    if (method->batch_flag != nullptr && *method->batch_flag != 0) return 0;
    return 1;
}

char* enabled_auth_methods() {
    size_t size = 1;
    // Counts a separator for each name in the table, enabled or not, plus the terminator, so the
    // appends below cannot run past the end. The caller owns the list.
    for (const ClientAuthMethod* m = authmethods; m->name != nullptr; m++) size += strlen(m->name) + 1;
    auto* list = static_cast<char*>(xmalloc(size));
    list[0] = '\0';
    for (const ClientAuthMethod* m = authmethods; m->name != nullptr; m++) {
        if (!authmethod_is_enabled(m)) continue;
        if (list[0] != '\0') strcat(list, ",");
        strcat(list, m->name);
    }
    return list;
}

const ClientAuthMethod* next_auth_method(const char* authlist) {
    if (authlist == nullptr || *authlist == '\0') authlist = options.preferredauthentications;
    // A list that differs from the last one, as after partial success, restarts the walk from the
    // first preference. With the same list the current method is kept while it is enabled, which
    // is how a password gets its repeated attempts.
    if (supported == nullptr || strcmp(authlist, supported) != 0) {
        debug3("start over, passed a different list %s", authlist);
        if (supported != nullptr) xfree(supported);
        supported = xstrdup(authlist);
        preferred = options.preferredauthentications;
        debug3("preferred %s", preferred);
        current = nullptr;
    } else if (current != nullptr && authmethod_is_enabled(current)) {
        return current;
    }
    for (;;) {
        unsigned int next = 0;
        // Finds the first preferred name that the server also lists. With the preference
        // "publickey,password" and a server offering both, this gives publickey; once that is
        // disabled, the advanced cursor leads to password. Names that are unknown or disabled are
        // passed over.
        char* name = match_list(preferred, supported, &next);
        if (name == nullptr) {
            debug("No more authentication methods to try.");
            current = nullptr;
            return nullptr;
        }
        preferred += next;
        debug3("authmethod_lookup %s", name);
        debug3("remaining preferred: %s", preferred);
        const ClientAuthMethod* method = authmethod_lookup(name);
        if (method != nullptr && authmethod_is_enabled(method)) {
            debug3("authmethod_is_enabled %s", name);
            debug("Next authentication method: %s", name);
            xfree(name);
            current = method;
            return current;
        }
        xfree(name);
    }
}

void userauth(ClientAuthContext* ctx, char* authlist) {
    // The last method's data must go before ctx->method changes, because only that method's
    // cleanup knows how to release it.
    if (ctx->method != nullptr && ctx->method->cleanup != nullptr) ctx->method->cleanup(ctx);
    if (ctx->methoddata != nullptr) {
        xfree(ctx->methoddata);
        ctx->methoddata = nullptr;
    }
    if (authlist != nullptr) {
        // The context takes the new list over. A null argument reuses the stored one; if there is
        // none yet, next_auth_method falls back to the user's preferences.
        if (ctx->authlist != nullptr) xfree(ctx->authlist);
        ctx->authlist = authlist;
    } else {
        authlist = ctx->authlist;
    }
    for (;;) {
        const ClientAuthMethod* method = next_auth_method(authlist);
        if (method == nullptr) fatal("Permission denied (%s).", authlist != nullptr ? authlist : "");
        ctx->method = method;
        // Removes the previous method's handlers before the new method registers its own under the
        // same numbers.
        dispatch_range(USERAUTH_PER_METHOD_MIN, USERAUTH_PER_METHOD_MAX, nullptr);
        if (method->userauth(ctx) != 0) {
            debug2("we sent a %s packet, wait for reply", method->name);
            return;
        }
        debug2("we did not send a packet, disable method");
        // Without this the same method would be returned again and the loop would not end. Each
        // pass disables one method, so it stops at a sent request or at the fatal call.
        disabled[method_index(method)] = true;
    }
}

void userauth2_reset_process_state() {
    // The strings in options and the GSSAPI mechanism set are kept; only the walk, the counters
    // and the disabled flags start afresh.
    if (supported != nullptr) xfree(supported);
    supported = nullptr;
    preferred = nullptr;
    current = nullptr;
    for (bool& d : disabled) d = false;
    passwd_attempt = 0;
    kbdint_attempt = 0;
    gss_mech = 0;
}

namespace {

void request_userauth_service() {
    packet_start(SSH2_MSG_SERVICE_REQUEST);
    packet_put_cstring("ssh-userauth");  // service name
    packet_send();
    debug("VELK2_MSG_SERVICE_REQUEST sent");
    packet_write_wait();
    // Read directly, since the dispatch handlers are not installed until after the service has
    // been accepted.
    int type = packet_read();
    if (type != SSH2_MSG_SERVICE_ACCEPT) fatal("Server denied authentication request: %d", type);
    if (packet_remaining() > 0) {
        char* reply = packet_get_cstring(nullptr);  // service name
        debug2("service_accept: %s", reply);
        xfree(reply);
    } else {
        debug2("buggy server: service_accept w/o service");
    }
    userauth_check_eom();
    debug("VELK2_MSG_SERVICE_ACCEPT received");
}

}  // namespace

void velk_userauth2(const char* local_user, const char* server_user, char* host, HostbasedKeys* sensitive) {
    // Must precede the default list below, which would otherwise leave out keyboard-interactive.
    if (options.challengeresponseauthentication) options.kbdinteractiveauthentication = 1;
    request_userauth_service();
    if (options.preferredauthentications == nullptr)
        options.preferredauthentications = enabled_auth_methods();

    ClientAuthContext ctx;
    // Clears the context before collect_identities fills its part; clearing it later would lose
    // the collected keys.
    memset(&ctx, 0, sizeof(ctx));
    collect_identities(&ctx);
    ctx.server_user = server_user;
    ctx.local_user = local_user;
    ctx.host = host;
    ctx.service = "ssh-connection";
    ctx.success = 0;
    ctx.method = authmethod_lookup("none");
    ctx.authlist = nullptr;
    ctx.methoddata = nullptr;
    ctx.sensitive = sensitive;
    ctx.info_req_seen = 0;
    if (ctx.method == nullptr) fatal("velk_userauth2: internal error: cannot send userauth none request");

    // Sent before the handlers exist, which works because replies are not read until dispatch_run
    // and "none" registers no handler that dispatch_init could remove.
    ctx.method->userauth(&ctx);

    dispatch_init(input_userauth_error);
    dispatch_set(SSH2_MSG_USERAUTH_SUCCESS, input_userauth_success);
    dispatch_set(SSH2_MSG_USERAUTH_FAILURE, input_userauth_failure);
    dispatch_set(SSH2_MSG_USERAUTH_BANNER, input_userauth_banner);
    // Blocks until the success handler sets the flag. Refusal does not return here, as userauth
    // ends the process when no method is left.
    dispatch_run(DISPATCH_BLOCK, &ctx.success, &ctx);

    release_identities(&ctx);
    // The handlers expect the local ctx, so they are removed before it goes out of scope.
    dispatch_range(USERAUTH_MSG_MIN, USERAUTH_MSG_MAX, nullptr);
    debug("Authentication succeeded (%s).", ctx.method->name);
}

}  // namespace velk

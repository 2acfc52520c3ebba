// The protocol-2 method "gssapi-with-mic": the client's mechanism offer, the
// token exchange, and the MIC over this connection's request that decides.
// Under privilege separation the context lives in the monitor.
#include <gssapi/gssapi.h>

#include <cstring>

#include "crypto/gss.h"
#include "protocol/dispatch.h"
#include "protocol/gss_packet.h"
#include "protocol/kex.h"
#include "protocol/packet.h"
#include "protocol/ssh2.h"
#include "server/auth/auth.h"
#include "server/auth/auth2.h"
#include "server/auth/auth2_methods.h"
#include "server/auth/gss_serv.h"
#include "server/base/monitor_wrap.h"
#include "server/base/servconf.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// The same constant names the method in the table, in the replies of userauth_finish and in the
// data under the MIC, so the three cannot drift apart. The client has to compute its MIC over this
// name.
constexpr const char* METHOD = "gssapi-with-mic";

// Trailing bytes are reported under this module's protocol name.
#define gss_check_eom() ::velk::packet_check_eom_at("auth2-gss", __LINE__)

// Declared ahead because the token handler installs the MIC and exchange-complete handlers, which
// are defined below it.
void auth2_gssapi_token(int type, uint32_t plen, void* ctxt);
void auth2_gssapi_mic(int type, uint32_t plen, void* ctxt);
void auth2_gssapi_exchange_complete(int type, uint32_t plen, void* ctxt);
void auth2_gssapi_errtok(int type, uint32_t plen, void* ctxt);

// A DER OID: tag 6, a length byte equal to what follows, at least one byte.
bool well_formed_oid(const uint8_t* doid, uint32_t len) {
    // The length test comes first, so a string of two bytes or fewer is not indexed and len - 2
    // cannot wrap. With len 11 the bytes must begin 06 09, which leaves nine bytes of identifier.
    return len > 2 && doid[0] == 0x06 && doid[1] == len - 2;
}

// The first offered mechanism we support, as received; null when none is.
uint8_t* read_supported_mechanism(uint32_t mechs, uint32_t* lenp) {
    gss_OID_set supported = GSS_C_NO_OID_SET;
    velk_gssapi_supported_oids(&supported);
    uint8_t* chosen = nullptr;
    // The client's order decides: the loop stops at the first supported entry. A malformed entry
    // is skipped, so a good one after it can still be chosen.
    for (uint32_t i = 0; i < mechs && chosen == nullptr; i++) {
        uint32_t len = 0;
        auto* doid = static_cast<uint8_t*>(packet_get_string(&len));  // mechanism OID
        if (!well_formed_oid(doid, len)) {
            logit("Badly formed OID received");
            xfree(doid);
            continue;
        }
        // The descriptor covers just the identifier, so the tag and length bytes are stepped over.
        // It points into doid and owns nothing.
        gss_OID_desc goid = {len - 2, doid + 2};
        int present = 0;
        OM_uint32 ms = 0;
        if (!GSS_ERROR(gss_test_oid_set_member(&ms, &goid, supported, &present)) && present) {
            // The chosen string passes to the caller, which echoes it and frees it; rejected
            // entries are freed in the loop.
            chosen = doid;
            *lenp = len;
        } else {
            xfree(doid);
        }
    }
    OM_uint32 ms = 0;
    gss_release_oid_set(&ms, &supported);
    return chosen;
}

// The entry check shared by the packet handlers. A null methoddata is accepted only under
// privilege separation, where this process need not hold a context itself.
AuthContext* handler_context(void* ctxt) {
    auto* authctxt = static_cast<AuthContext*>(ctxt);
    if (authctxt == nullptr || (authctxt->methoddata == nullptr && !use_privsep))
        fatal("No authentication or GSSAPI context");
    return authctxt;
}

void send_token(int type, const gss_buffer_desc* tok) {
    packet_start(type);
    packet_put_string(tok->value, static_cast<uint32_t>(tok->length));
    packet_send();
}

// Clears postponed and removes all four handlers before userauth_finish reports the result, so a
// late token or a second MIC finds no handler from the finished attempt.
void finish(AuthContext* authctxt, int authenticated) {
    authctxt->postponed = 0;
    dispatch_set(SSH2_MSG_USERAUTH_GSSAPI_TOKEN, nullptr);
    dispatch_set(SSH2_MSG_USERAUTH_GSSAPI_ERRTOK, nullptr);
    dispatch_set(SSH2_MSG_USERAUTH_GSSAPI_MIC, nullptr);
    dispatch_set(SSH2_MSG_USERAUTH_GSSAPI_EXCHANGE_COMPLETE, nullptr);
    userauth_finish(authctxt, authenticated, METHOD, nullptr);
}

// One round of the exchange: the client's token goes into the context and any output token goes
// back. The handler stays installed until the library reports an error or completion.
void auth2_gssapi_token(int, uint32_t, void* ctxt) {
    AuthContext* authctxt = handler_context(ctxt);
    auto* gssctxt = static_cast<GssContext*>(authctxt->methoddata);
    gss_buffer_desc recv_tok = velk_gssapi_packet_get_string();  // token
    gss_check_eom();
    gss_buffer_desc send_tok = GSS_C_EMPTY_BUFFER;
    OM_uint32 flags = 0;
    OM_uint32 maj_status = PRIVSEP(velk_gssapi_accept_ctx(gssctxt, &recv_tok, &send_tok, &flags));
    xfree(recv_tok.value);

    if (GSS_ERROR(maj_status)) {
        // A failed context can still produce a token that tells the client why; it is sent ahead
        // of the failure reply.
        if (send_tok.length != 0) send_token(SSH2_MSG_USERAUTH_GSSAPI_ERRTOK, &send_tok);
        authctxt->postponed = 0;
        dispatch_set(SSH2_MSG_USERAUTH_GSSAPI_TOKEN, nullptr);
        userauth_finish(authctxt, 0, METHOD, nullptr);
    } else {
        if (send_tok.length != 0) send_token(SSH2_MSG_USERAUTH_GSSAPI_TOKEN, &send_tok);
        // Other non-error results, such as GSS_S_CONTINUE_NEEDED, keep the token handler for the
        // next round. On completion it is removed, so no further token is fed to a finished
        // context.
        if (maj_status == GSS_S_COMPLETE) {
            dispatch_set(SSH2_MSG_USERAUTH_GSSAPI_TOKEN, nullptr);
            if (flags & GSS_C_INTEG_FLAG)
                dispatch_set(SSH2_MSG_USERAUTH_GSSAPI_MIC, &auth2_gssapi_mic);
            else
                dispatch_set(SSH2_MSG_USERAUTH_GSSAPI_EXCHANGE_COMPLETE, &auth2_gssapi_exchange_complete);
        }
    }
    OM_uint32 ms = 0;
    gss_release_buffer(&ms, &send_tok);
}

// The client reports that its own side failed. The result of the call is ignored and no reply is
// sent; removing both handlers closes this exchange.
void auth2_gssapi_errtok(int, uint32_t, void* ctxt) {
    AuthContext* authctxt = handler_context(ctxt);
    auto* gssctxt = static_cast<GssContext*>(authctxt->methoddata);
    gss_buffer_desc recv_tok = velk_gssapi_packet_get_string();  // error token
    gss_check_eom();
    // Only for the library's log text: the client goes on with a new request.
    gss_buffer_desc send_tok = GSS_C_EMPTY_BUFFER;
    PRIVSEP(velk_gssapi_accept_ctx(gssctxt, &recv_tok, &send_tok, nullptr));
    xfree(recv_tok.value);
    OM_uint32 ms = 0;
    gss_release_buffer(&ms, &send_tok);
    dispatch_set(SSH2_MSG_USERAUTH_GSSAPI_TOKEN, nullptr);
    dispatch_set(SSH2_MSG_USERAUTH_GSSAPI_ERRTOK, nullptr);
}

// A context without integrity never records a client, so this cannot
// succeed; it is refused without asking anyone.
void auth2_gssapi_exchange_complete(int, uint32_t, void* ctxt) {
    AuthContext* authctxt = handler_context(ctxt);
    gss_check_eom();
    debug("No suitable client data");
    finish(authctxt, 0);
}

// The signed data is rebuilt from this server's session id, user and service, so a MIC made for
// another connection or user does not verify. A good MIC alone is not enough: velk_gssapi_userok
// must then accept the user.
void auth2_gssapi_mic(int, uint32_t, void* ctxt) {
    AuthContext* authctxt = handler_context(ctxt);
    auto* gssctxt = static_cast<GssContext*>(authctxt->methoddata);
    gss_buffer_desc mic = velk_gssapi_packet_get_string();  // MIC
    ByteBuffer b;
    velk_gssapi_buildmic(&b, session_id2, session_id2_len, authctxt->user, authctxt->service, METHOD);
    // Points into b, so b may be freed only after the check.
    gss_buffer_desc gssbuf = {buffer_len(&b), buffer_ptr(&b)};
    int authenticated = 0;
    if (!GSS_ERROR(PRIVSEP(velk_gssapi_checkmic(gssctxt, &gssbuf, &mic))))
        authenticated = PRIVSEP(velk_gssapi_userok(authctxt->user));
    else
        logit("GSSAPI MIC check failed");
    buffer_free(&b);
    xfree(mic.value);
    finish(authctxt, authenticated);
}

// Returns 0 even when the exchange starts well: postponed then tells the caller that the result
// will come later, through userauth_finish.
int auth2_try_gssapi(AuthContext* authctxt) {
    if (authctxt == nullptr || !authctxt->valid || authctxt->user == nullptr) return 0;
    uint32_t mechs = packet_get_int();  // number of mechanisms
    if (mechs == 0) {
        debug("Mechanism negotiation is not supported");
        return 0;
    }
    uint32_t len = 0;
    uint8_t* doid = read_supported_mechanism(mechs, &len);
    if (doid == nullptr) {
        // Having no mechanism in common is marked as the server's failure, not the user's, and so
        // is a context that cannot be set up below.
        authctxt->server_caused_failure = 1;
        return 0;
    }
    // An earlier attempt's context goes first.
    auto* old = static_cast<GssContext*>(authctxt->methoddata);
    // The setup below can fail and return early, so methoddata is cleared at once; otherwise it
    // would still point to the deleted context.
    velk_gssapi_delete_ctx(&old);
    authctxt->methoddata = nullptr;
    GssContext* ctxt = nullptr;
    gss_OID_desc goid = {len - 2, doid + 2};
    if (GSS_ERROR(PRIVSEP(velk_gssapi_server_ctx(&ctxt, &goid)))) {
        velk_gssapi_delete_ctx(&ctxt);
        xfree(doid);
        authctxt->server_caused_failure = 1;
        return 0;
    }
    authctxt->methoddata = ctxt;
    packet_start(SSH2_MSG_USERAUTH_GSSAPI_RESPONSE);
    packet_put_string(doid, len);  // the chosen mechanism, as received
    packet_send();
    xfree(doid);
    // Only these two messages are opened at first. The closing message gets its handler once the
    // context is complete.
    dispatch_set(SSH2_MSG_USERAUTH_GSSAPI_TOKEN, &auth2_gssapi_token);
    dispatch_set(SSH2_MSG_USERAUTH_GSSAPI_ERRTOK, &auth2_gssapi_errtok);
    authctxt->postponed = 1;
    return 0;
}

}  // namespace

// The entry holds the address of the option, so a setting read after static initialization still
// counts.
Proto2MethodEntry method_gssapi = {METHOD, &auth2_try_gssapi, &options.gssapi_authentication};

}  // namespace velk

/*
 * Runs the initiating side of a GSS-API exchange around one heap-allocated context, which holds
 * the mechanism, the target name, the security context and the last status pair. The calls build
 * on each other: create the context, set the mechanism, import the host name, exchange tokens
 * until the context is established, then sign. Library calls made for these steps leave their
 * status in the context, and the error functions turn it into text. The mechanism check runs the
 * same steps up to the first token to learn whether a mechanism is usable, and keeps the prepared
 * context when it is.
 */
#include "crypto/gss.h"

#include <cstring>

#include "support/bufaux.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

const uint8_t GSS_KRB5_MECH_OID[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};

namespace {

// The SPNEGO mechanism, 1.3.6.1.5.5.2: never probed.
const uint8_t SPNEGO_OID[6] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x02};

// The descriptor and its bytes are both released with xfree, so this may only get an OID made by
// velk_gssapi_set_oid_data, not one owned by the library. Clearing the pointer makes a repeated
// call harmless.
void free_oid(gss_OID* oid) {
    if (*oid == GSS_C_NO_OID) return;
    if ((*oid)->elements != nullptr) xfree((*oid)->elements);
    xfree(*oid);
    *oid = GSS_C_NO_OID;
}

// Appends every text the library has for one status, each with "\n".
void append_status_texts(ByteBuffer* b, OM_uint32 status, int type, gss_OID mech) {
    // The library keeps its place between messages in ctx: it must start at 0, and it returns to 0
    // with the last text.
    OM_uint32 ctx = 0, lmin = 0;
    do {
        gss_buffer_desc msg = GSS_C_EMPTY_BUFFER;
        gss_display_status(&lmin, status, type, mech, &ctx, &msg);
        buffer_append(b, msg.value, static_cast<uint32_t>(msg.length));
        buffer_append(b, "\n", 1);
        gss_release_buffer(&lmin, &msg);
    } while (ctx != 0);
}

}  // namespace

// Every handle starts at its GSS_C_NO_ value, which is what deletion compares against. A context
// already in *ctx is not released first.
void velk_gssapi_build_ctx(GssContext** ctx) {
    *ctx = static_cast<GssContext*>(xcalloc(1, sizeof(GssContext)));
    (*ctx)->sec_ctx = GSS_C_NO_CONTEXT;
    (*ctx)->target = GSS_C_NO_NAME;
    (*ctx)->mech = GSS_C_NO_OID;
    (*ctx)->cred = GSS_C_NO_CREDENTIAL;
    (*ctx)->peer = GSS_C_NO_NAME;
    (*ctx)->peer_cred = GSS_C_NO_CREDENTIAL;
}

// Accepts a context at any stage, since just the handles that were set are released. The mechanism
// goes through free_oid because it is this code's own copy; the others belong to the library.
void velk_gssapi_delete_ctx(GssContext** ctx) {
    if (ctx == nullptr || *ctx == nullptr) return;
    GssContext* c = *ctx;
    OM_uint32 ms = 0;
    if (c->sec_ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&ms, &c->sec_ctx, GSS_C_NO_BUFFER);
    if (c->target != GSS_C_NO_NAME) gss_release_name(&ms, &c->target);
    free_oid(&c->mech);
    if (c->cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&ms, &c->cred);
    if (c->peer != GSS_C_NO_NAME) gss_release_name(&ms, &c->peer);
    if (c->peer_cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&ms, &c->peer_cred);
    xfree(c);
    *ctx = nullptr;
}

int velk_gssapi_check_oid(const GssContext* ctx, const void* data, size_t len) {
    // Lengths are compared first, so memcmp stays within both byte strings. A context without a
    // mechanism matches nothing.
    return ctx != nullptr && ctx->mech != GSS_C_NO_OID && ctx->mech->length == len &&
                   memcmp(ctx->mech->elements, data, len) == 0
               ? 1
               : 0;
}

void velk_gssapi_set_oid_data(GssContext* ctx, const void* data, size_t len) {
    // The old mechanism goes before the copy is made, so data must not point into it.
    free_oid(&ctx->mech);
    ctx->mech = static_cast<gss_OID>(xcalloc(1, sizeof(gss_OID_desc)));
    ctx->mech->length = static_cast<OM_uint32>(len);
    // An empty OID still gets one byte, so elements is a real allocation.
    ctx->mech->elements = xmalloc(len > 0 ? len : 1);
    if (len > 0) memcpy(ctx->mech->elements, data, len);
}

void velk_gssapi_set_oid(GssContext* ctx, gss_const_OID oid) {
    velk_gssapi_set_oid_data(ctx, oid->elements, oid->length);
}

// Returns the texts of the major status, then those of the minor one, as a new string to release
// with xfree. Either output pointer may be null.
char* velk_gssapi_last_error(const GssContext* ctx, OM_uint32* major, OM_uint32* minor) {
    if (major != nullptr) *major = ctx->major_status;
    if (minor != nullptr) *minor = ctx->minor_status;
    ByteBuffer b;
    buffer_init(&b);
    append_status_texts(&b, ctx->major_status, GSS_C_GSS_CODE, GSS_C_NO_OID);
    // Minor codes have meaning only within a mechanism, so this lookup needs the context's OID,
    // while the major one does not.
    append_status_texts(&b, ctx->minor_status, GSS_C_MECH_CODE, ctx->mech);
    // The buffer holds plain bytes without an end mark, and xstrdup needs one.
    buffer_append(&b, "", 1);
    char* ret = xstrdup(static_cast<const char*>(buffer_ptr(&b)));
    buffer_free(&b);
    return ret;
}

void velk_gssapi_error(const GssContext* ctx) {
    char* errstr = velk_gssapi_last_error(ctx, nullptr, nullptr);
    debug("%s", errstr);
    xfree(errstr);
}

OM_uint32 velk_gssapi_import_name(GssContext* ctx, const char* host) {
    char* name = nullptr;
    // Host-based service names have the form service@host: "srv1" becomes "host@srv1".
    xasprintf(&name, "host@%s", host);
    gss_buffer_desc buf = {strlen(name), name};
    ctx->major_status = gss_import_name(&ctx->minor_status, &buf, GSS_C_NT_HOSTBASED_SERVICE, &ctx->target);
    if (ctx->major_status != GSS_S_COMPLETE) velk_gssapi_error(ctx);
    xfree(name);
    return ctx->major_status;
}

OM_uint32 velk_gssapi_init_ctx(GssContext* ctx, int deleg_creds, gss_buffer_t recv_tok, gss_buffer_t send_tok,
                               OM_uint32* flags) {
    // Integrity protection is requested because velk_gssapi_sign needs it for its MIC.
    OM_uint32 req_flags = GSS_C_MUTUAL_FLAG | GSS_C_INTEG_FLAG;
    if (deleg_creds) {
        req_flags |= GSS_C_DELEG_FLAG;
        debug("Delegating credentials");
    }
    // Called once per round: the first has no received token and an empty sec_ctx, which the
    // library fills in and later rounds pass back.
    ctx->major_status = gss_init_sec_context(&ctx->minor_status, GSS_C_NO_CREDENTIAL, &ctx->sec_ctx,
                                             ctx->target, ctx->mech, req_flags, 0, GSS_C_NO_CHANNEL_BINDINGS,
                                             recv_tok, nullptr, send_tok, flags, nullptr);
    // Not compared with GSS_S_COMPLETE, because GSS_S_CONTINUE_NEEDED is a normal result while
    // rounds remain.
    if (velk_gssapi_is_error(ctx->major_status)) velk_gssapi_error(ctx);
    return ctx->major_status;
}

// Needs an established security context. The library allocates the MIC in hash, and the caller
// releases it with gss_release_buffer.
OM_uint32 velk_gssapi_sign(GssContext* ctx, gss_buffer_t buffer, gss_buffer_t hash) {
    ctx->major_status = gss_get_mic(&ctx->minor_status, ctx->sec_ctx, GSS_C_QOP_DEFAULT, buffer, hash);
    if (ctx->major_status != GSS_S_COMPLETE) velk_gssapi_error(ctx);
    return ctx->major_status;
}

void velk_gssapi_buildmic(ByteBuffer* b, const uint8_t* session_id, uint32_t session_id_len, const char* user,
                          const char* service, const char* context) {
    // The MIC covers the user-authentication request this method stands for.
    constexpr uint8_t userauth_request = 50;  // SSH2_MSG_USERAUTH_REQUEST
    // Starts the buffer afresh and leaves freeing it to the caller. The field order below is
    // fixed, since the peer checks the MIC over the same bytes.
    buffer_init(b);
    buffer_put_string(b, session_id, session_id_len);  // session identifier
    buffer_put_char(b, userauth_request);
    buffer_put_cstring(b, user);
    buffer_put_cstring(b, service);
    buffer_put_cstring(b, context);
}

// Returns 1 with *ctx ready for the real exchange, mechanism and target set. After a failed probe
// it returns 0 and *ctx is null; for SPNEGO it returns 0 and leaves *ctx untouched.
int velk_gssapi_check_mechanism(GssContext** ctx, gss_const_OID oid, const char* host) {
    if (oid->length == sizeof(SPNEGO_OID) && memcmp(oid->elements, SPNEGO_OID, sizeof(SPNEGO_OID)) == 0)
        return 0;
    velk_gssapi_build_ctx(ctx);
    velk_gssapi_set_oid(*ctx, oid);
    OM_uint32 major = velk_gssapi_import_name(*ctx, host);
    if (!velk_gssapi_is_error(major)) {
        gss_buffer_desc token = GSS_C_EMPTY_BUFFER;
        // A trial first round: the token is discarded, as only the status matters.
        major = velk_gssapi_init_ctx(*ctx, 0, GSS_C_NO_BUFFER, &token, nullptr);
        OM_uint32 minor = 0;
        gss_release_buffer(&minor, &token);
        // The half-open context is dropped so that the real exchange begins again at its first
        // round.
        if ((*ctx)->sec_ctx != GSS_C_NO_CONTEXT)
            gss_delete_sec_context(&minor, &(*ctx)->sec_ctx, GSS_C_NO_BUFFER);
    }
    // major is a local copy, so the result can still be read from it once the context is gone.
    if (velk_gssapi_is_error(major)) velk_gssapi_delete_ctx(ctx);
    return velk_gssapi_is_error(major) ? 0 : 1;
}

}  // namespace velk

/*
 * Authenticates a client through GSSAPI as the accepting side and looks after the credentials it
 * delegates. velk_gssapi_server_ctx prepares a context with the host's own credentials,
 * velk_gssapi_accept_ctx takes the client's tokens until the exchange completes, and
 * velk_gssapi_getclient then puts the identity into the shared gssapi_client record. The later
 * steps work from that record: velk_gssapi_userok asks the mechanism about the account,
 * velk_gssapi_storecreds fills a credential cache, velk_gssapi_do_child exports its name and
 * velk_gssapi_cleanup_creds deletes it. Mechanisms are reached through the function pointers in
 * supported_mechs.
 */
#include "server/auth/gss_serv.h"

#include <gssapi/gssapi_krb5.h>
#include <krb5.h>
#include <unistd.h>

#include <cstring>

#include "server/auth/auth_krb5.h"
#include "server/auth/auth_pam.h"
#include "server/base/servconf.h"
#include "server/session/session_env.h"
#include "support/bufaux.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// The Kerberos mechanism's own context, made on first use.
krb5_context krb_context = nullptr;

// The initializers are positional, so their order must follow GssapiMechanism. The null entries
// are dochild and localname, hooks this mechanism does not provide.
GssapiMechanism gssapi_kerberos_mech = {
    "toWM5Slw5Ew8Mqkay+al2g==",
    "Kerberos",
    {9, const_cast<uint8_t*>(GSS_KRB5_MECH_OID)},
    nullptr,
    &velk_gssapi_krb5_userok,
    nullptr,
    &velk_gssapi_krb5_storecreds,
};

// Its null name ends the loops over supported_mechs, so it must stay the last entry there.
GssapiMechanism gssapi_null_mech = {nullptr, nullptr, {0, nullptr}, nullptr, nullptr, nullptr, nullptr};

// Gets accept-only credentials for this host, limited to the one mechanism in ctx->mech, which
// must therefore be set before the call. The temporary OID set is released on each way out.
OM_uint32 velk_gssapi_acquire_creds(GssContext* ctx) {
    gss_OID_set oidset = GSS_C_NO_OID_SET;
    gss_create_empty_oid_set(&ctx->minor_status, &oidset);
    gss_add_oid_set_member(&ctx->minor_status, ctx->mech, &oidset);
    char lname[256];
    if (gethostname(lname, sizeof(lname)) != 0) {
        gss_release_oid_set(&ctx->minor_status, &oidset);
        // A gethostname failure has no GSSAPI status of its own. All bits set still counts as an
        // error under GSS_ERROR, but ctx->major_status is not updated.
        return static_cast<OM_uint32>(-1);
    }
    // gethostname may leave a truncated name without its terminating NUL.
    lname[sizeof(lname) - 1] = '\0';
    if (velk_gssapi_import_name(ctx, lname) != GSS_S_COMPLETE) {
        gss_release_oid_set(&ctx->minor_status, &oidset);
        return ctx->major_status;
    }
    ctx->major_status = gss_acquire_cred(&ctx->minor_status, ctx->target, GSS_C_INDEFINITE, oidset,
                                         GSS_C_ACCEPT, &ctx->cred, nullptr, nullptr);
    if (ctx->major_status != GSS_S_COMPLETE) velk_gssapi_error(ctx);
    gss_release_oid_set(&ctx->minor_status, &oidset);
    return ctx->major_status;
}

// Needs a ready krb_context, both to look up the text and to free it again; the message belongs to
// the Kerberos library and must go back through its own call.
void log_krb5_error(const char* call, krb5_error_code problem) {
    const char* errmsg = krb5_get_error_message(krb_context, problem);
    logit("%s(): %.100s", call, errmsg);
    krb5_free_error_message(krb_context, errmsg);
}

// Clearing the fields afterwards makes a second release of the same buffer do nothing.
void release_gss_buffer(gss_buffer_desc* b) {
    OM_uint32 ms = 0;
    if (b->value != nullptr) gss_release_buffer(&ms, b);
    b->value = nullptr;
    b->length = 0;
}

}  // namespace

GssapiMechanism* const supported_mechs[] = {&gssapi_kerberos_mech, &gssapi_null_mech};
// The one client record of the process. It starts empty, and an empty exported name means that
// nobody has been authenticated.
GssapiClient gssapi_client = {
    GSS_C_EMPTY_BUFFER, GSS_C_EMPTY_BUFFER, GSS_C_NO_CREDENTIAL, nullptr, nullptr, nullptr, nullptr};

// *ctx must be null or a context from an earlier call, which is discarded first. The result is the
// status of acquiring the host credentials, so the context exists even when that fails.
OM_uint32 velk_gssapi_server_ctx(GssContext** ctx, gss_OID oid) {
    if (*ctx != nullptr) velk_gssapi_delete_ctx(ctx);
    // A client recorded by an earlier context must not answer for this one.
    velk_gssapi_forget_client();
    velk_gssapi_build_ctx(ctx);
    velk_gssapi_set_oid(*ctx, oid);
    return velk_gssapi_acquire_creds(*ctx);
}

// The caller's set is created before the library is asked, so a failing gss_indicate_mechs leaves
// it empty rather than unset. A mechanism whose membership test fails counts as not offered.
void velk_gssapi_supported_oids(gss_OID_set* oidset) {
    OM_uint32 min_status = 0;
    gss_OID_set supported = GSS_C_NO_OID_SET;
    gss_create_empty_oid_set(&min_status, oidset);
    if (GSS_ERROR(gss_indicate_mechs(&min_status, &supported))) return;
    for (int i = 0; supported_mechs[i]->name != nullptr; i++) {
        int present = 0;
        if (GSS_ERROR(gss_test_oid_set_member(&min_status, &supported_mechs[i]->oid, supported, &present)))
            present = 0;
        if (present) gss_add_oid_set_member(&min_status, &supported_mechs[i]->oid, oidset);
    }
    gss_release_oid_set(&min_status, &supported);
}

// Handles one token of the exchange; ctx->sec_ctx carries the state between calls. While the
// status is GSS_S_CONTINUE_NEEDED, no client is recorded and another token is expected. An
// exchange that completes without both required flags still returns GSS_S_COMPLETE, but
// velk_gssapi_getclient is not called.
OM_uint32 velk_gssapi_accept_ctx(GssContext* ctx, gss_buffer_t recv_tok, gss_buffer_t send_tok,
                                 OM_uint32* flags) {
    // The flags are always asked for: a client is recorded only with mutual
    // authentication and integrity, whatever the caller wants to know.
    OM_uint32 ret_flags = 0;
    ctx->major_status = gss_accept_sec_context(&ctx->minor_status, &ctx->sec_ctx, ctx->cred, recv_tok,
                                               GSS_C_NO_CHANNEL_BINDINGS, &ctx->peer, nullptr, send_tok,
                                               &ret_flags, nullptr, &ctx->peer_cred);
    if (GSS_ERROR(ctx->major_status)) velk_gssapi_error(ctx);
    if (flags != nullptr) *flags = ret_flags;
    if (ctx->peer_cred != GSS_C_NO_CREDENTIAL)
        debug("Received some client credentials");
    else
        debug("Got no client credentials");
    if (ctx->major_status == GSS_S_COMPLETE && (ret_flags & GSS_C_MUTUAL_FLAG) &&
        (ret_flags & GSS_C_INTEG_FLAG)) {
        if (velk_gssapi_getclient(ctx, &gssapi_client)) fatal("Couldn't convert client name");
    }
    return ctx->major_status;
}

// Token layout: 04 01, a 16-bit OID length, 06, the length of the OID body, the body, a 32-bit
// name length, the name. With a 9-byte OID, oidl is 11, the name length sits at offset 15 and the
// name at 19, so the name "alice" makes a token of 24 bytes. On success name gets its own
// allocated copy.
OM_uint32 velk_gssapi_parse_exported_name(GssContext* ctx, gss_buffer_t ename, gss_buffer_t name) {
    const auto* tok = static_cast<const uint8_t*>(ename->value);
    size_t len = ename->length;
    // More than five bytes are needed because tok[5] is read below, before the full length check.
    if (len <= 5 || tok[0] != 0x04 || tok[1] != 0x01) return GSS_S_FAILURE;
    size_t oidl = get_u16(tok + 2);  // OID length, with its DER tag and length bytes
    if (tok[4] != 0x06 || tok[5] + 2U != oidl) return GSS_S_FAILURE;
    // The OID, then a 32-bit name length, must fit before the name is read.
    if (len < oidl + 8 || !velk_gssapi_check_oid(ctx, tok + 6, oidl - 2)) return GSS_S_FAILURE;
    size_t nlen = get_u32(tok + oidl + 4);
    // The subtraction cannot wrap, as len was already checked to be at least oidl + 8.
    if (nlen > len - oidl - 8) return GSS_S_FAILURE;
    name->length = nlen;
    // The extra byte holds a NUL that name->length does not count, so the name can be handed to
    // krb5_parse_name as a C string.
    auto* copy = static_cast<char*>(xmalloc(nlen + 1));
    memcpy(copy, tok + oidl + 8, nlen);
    copy[nlen] = '\0';
    name->value = copy;
    return GSS_S_COMPLETE;
}

// Takes the first supported mechanism whose OID matches the context, then the display name, the
// exported name and the delegated credentials. A failure midway leaves the record partly filled;
// velk_gssapi_accept_ctx treats any nonzero result as fatal.
OM_uint32 velk_gssapi_getclient(GssContext* ctx, GssapiClient* client) {
    GssapiMechanism* mech = nullptr;
    for (int i = 0; supported_mechs[i]->name != nullptr; i++) {
        if (velk_gssapi_check_oid(ctx, supported_mechs[i]->oid.elements, supported_mechs[i]->oid.length)) {
            mech = supported_mechs[i];
            break;
        }
    }
    if (mech == nullptr) return GSS_S_FAILURE;
    client->mech = mech;
    release_gss_buffer(&client->displayname);
    release_gss_buffer(&client->exportedname);
    ctx->major_status = gss_display_name(&ctx->minor_status, ctx->peer, &client->displayname, nullptr);
    if (GSS_ERROR(ctx->major_status)) {
        velk_gssapi_error(ctx);
        return ctx->major_status;
    }
    gss_buffer_desc ename = GSS_C_EMPTY_BUFFER;
    ctx->major_status = gss_export_name(&ctx->minor_status, ctx->peer, &ename);
    if (GSS_ERROR(ctx->major_status)) {
        velk_gssapi_error(ctx);
        return ctx->major_status;
    }
    ctx->major_status = velk_gssapi_parse_exported_name(ctx, &ename, &client->exportedname);
    // The name was copied out by the parser, so the library's token can go whether or not parsing
    // succeeded.
    release_gss_buffer(&ename);
    if (GSS_ERROR(ctx->major_status)) return ctx->major_status;
    // The delegated credentials now belong to the client record.
    if (client->creds != GSS_C_NO_CREDENTIAL) gss_release_cred(&ctx->minor_status, &client->creds);
    client->creds = ctx->peer_cred;
    // Clearing the context's handle leaves the credentials with a single owner, so they are not
    // released twice.
    ctx->peer_cred = GSS_C_NO_CREDENTIAL;
    return ctx->major_status;
}

// Needs the established ctx->sec_ctx; GSS_S_COMPLETE means the MIC fits the data in gssbuf.
OM_uint32 velk_gssapi_checkmic(GssContext* ctx, gss_buffer_t gssbuf, gss_buffer_t gssmic) {
    ctx->major_status = gss_verify_mic(&ctx->minor_status, ctx->sec_ctx, gssbuf, gssmic, nullptr);
    return ctx->major_status;
}

// Resets the record to its initial state, so repeated calls are harmless. The cache file on disk
// is not removed, and its name is lost here, so velk_gssapi_cleanup_creds has to run earlier if
// the file is to go.
void velk_gssapi_forget_client() {
    GssapiClient* c = &gssapi_client;
    OM_uint32 ms = 0;
    // The exported name is our own copy, the display name the library's.
    if (c->exportedname.value != nullptr) xfree(c->exportedname.value);
    c->exportedname.value = nullptr;
    release_gss_buffer(&c->displayname);
    if (c->creds != GSS_C_NO_CREDENTIAL) gss_release_cred(&ms, &c->creds);
    if (c->store_filename != nullptr) xfree(c->store_filename);
    if (c->store_envvar != nullptr) xfree(c->store_envvar);
    if (c->store_envval != nullptr) xfree(c->store_envval);
    *c = GssapiClient{
        GSS_C_EMPTY_BUFFER, GSS_C_EMPTY_BUFFER, GSS_C_NO_CREDENTIAL, nullptr, nullptr, nullptr, nullptr};
}

int velk_gssapi_userok(const char* user) {
    if (gssapi_client.exportedname.length == 0 || gssapi_client.exportedname.value == nullptr) {
        debug("No suitable client data");
        return 0;
    }
    if (gssapi_client.mech != nullptr && gssapi_client.mech->userok != nullptr) {
        int gssapi_ok = gssapi_client.mech->userok(&gssapi_client, user);
        // A refusal drops the identity, so asking again, even for another account, fails at the
        // first test until a new exchange has recorded a client.
        if (!gssapi_ok) velk_gssapi_forget_client();
        return gssapi_ok;
    }
    debug("velk_gssapi_userok: Unknown GSSAPI mechanism");
    return 0;
}

// Gives no result: a failure in the mechanism shows only in the store_ fields, which then stay
// null and make velk_gssapi_do_child do nothing.
void velk_gssapi_storecreds() {
    if (gssapi_client.mech != nullptr && gssapi_client.mech->storecreds != nullptr)
        gssapi_client.mech->storecreds(&gssapi_client);
    else
        debug("velk_gssapi_storecreds: Not a GSSAPI mechanism");
}

void velk_gssapi_do_child(char*** envp, uint32_t* envsizep) {
    if (gssapi_client.store_envvar == nullptr || gssapi_client.store_envval == nullptr) return;
    debug("Setting %s to %s", gssapi_client.store_envvar, gssapi_client.store_envval);
    child_set_env(envp, envsizep, gssapi_client.store_envvar, gssapi_client.store_envval);
}

// Acts only when a cache was stored. The file name stays in the record, and the result of unlink
// is ignored.
void velk_gssapi_cleanup_creds() {
    if (gssapi_client.store_filename == nullptr) return;
    debug("removing gssapi cred file\"%s\"", gssapi_client.store_filename);
    unlink(gssapi_client.store_filename);
}

// ---- The Kerberos mechanism ----

int krb5_context_ready() {
    if (krb_context != nullptr) return 1;
    if (krb5_init_context(&krb_context) != 0) {
        logit("Cannot initialize krb5 context");
        return 0;
    }
    return 1;
}

// The exported name must be NUL-ended, as the parser makes it. krb5_kuserok then decides whether
// that principal may use the local account; 1 means yes, and any error gives 0.
int velk_gssapi_krb5_userok(GssapiClient* client, const char* name) {
    if (!krb5_context_ready()) return 0;
    krb5_principal princ = nullptr;
    krb5_error_code retval =
        krb5_parse_name(krb_context, static_cast<const char*>(client->exportedname.value), &princ);
    if (retval != 0) {
        log_krb5_error("krb5_parse_name", retval);
        return 0;
    }
    int ok = 0;
    if (krb5_kuserok(krb_context, princ, name)) {
        ok = 1;
        // The library's display name need not end in a NUL.
        logit("Authorized to %s, krb5 principal %.*s (krb5_kuserok)", name,
              static_cast<int>(client->displayname.length),
              static_cast<const char*>(client->displayname.value));
    }
    krb5_free_principal(krb_context, princ);
    return ok;
}

// Creates a cache, initializes it for the client's principal and copies the delegated credentials
// in. The store_ fields are set only after all of that worked, so they never name a half-made
// cache.
void velk_gssapi_krb5_storecreds(GssapiClient* client) {
    if (client->creds == GSS_C_NO_CREDENTIAL) {
        debug("No credentials stored");
        return;
    }
    if (!krb5_context_ready()) return;
    krb5_ccache ccache = nullptr;
    krb5_error_code problem = velk_krb5_cc_gen(krb_context, &ccache);
    if (problem != 0) {
        log_krb5_error("velk_krb5_cc_gen", problem);
        return;
    }
    krb5_principal princ = nullptr;
    problem = krb5_parse_name(krb_context, static_cast<const char*>(client->exportedname.value), &princ);
    if (problem != 0) {
        log_krb5_error("krb5_parse_name", problem);
        // krb5_cc_destroy removes the cache itself, not just the handle, so a failed attempt
        // leaves nothing behind.
        krb5_cc_destroy(krb_context, ccache);
        return;
    }
    problem = krb5_cc_initialize(krb_context, ccache, princ);
    krb5_free_principal(krb_context, princ);
    if (problem != 0) {
        log_krb5_error("krb5_cc_initialize", problem);
        krb5_cc_destroy(krb_context, ccache);
        return;
    }
    OM_uint32 min_status = 0;
    if (GSS_ERROR(gss_krb5_copy_ccache(&min_status, client->creds, ccache))) {
        logit("gss_krb5_copy_ccache() failed");
        krb5_cc_destroy(krb_context, ccache);
        return;
    }
    // The name belongs to the cache handle, so it is copied before the close. It comes without a
    // type prefix, which suits unlink, while the environment value needs one: /tmp/cc1 becomes
    // FILE:/tmp/cc1.
    client->store_filename = xstrdup(krb5_cc_get_name(krb_context, ccache));
    client->store_envvar = xstrdup("KRB5CCNAME");
    xasprintf(&client->store_envval, "FILE:%s", client->store_filename);
    if (options.use_pam) do_pam_putenv(client->store_envvar, client->store_envval);
    // Closing frees the handle but keeps the cache for the session to use.
    krb5_cc_close(krb_context, ccache);
}

}  // namespace velk

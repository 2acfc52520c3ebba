// The daemon's side of GSSAPI: acceptor contexts for "host@" and our host
// name, the authenticated client with its exported name, the MIC check, the
// user check through the mechanism (Kerberos: krb5_kuserok), and delegated
// credentials stored in a cache file exported to sessions as KRB5CCNAME.
#pragma once

#include <gssapi/gssapi.h>

#include <cstdint>

#include "crypto/gss.h"

namespace velk {

struct GssapiClient;

struct GssapiMechanism {
    const char* enc_name;  // base64 of the MD5 hash of the DER OID
    const char* name;
    gss_OID_desc oid;
    int (*dochild)(GssapiClient* client);
    int (*userok)(GssapiClient* client, const char* user);
    int (*localname)(GssapiClient* client, char** name);
    void (*storecreds)(GssapiClient* client);
};

struct GssapiClient {
    gss_buffer_desc displayname;
    gss_buffer_desc exportedname;  // the bare principal name, NUL-ended
    gss_cred_id_t creds;
    GssapiMechanism* mech;
    char* store_filename;
    char* store_envvar;
    char* store_envval;
};

// Kerberos 5, then the null record.
extern GssapiMechanism* const supported_mechs[];
extern GssapiClient gssapi_client;

OM_uint32 velk_gssapi_server_ctx(GssContext** ctx, gss_OID oid);
// The mechanisms of supported_mechs the library offers; the caller releases the set.
void velk_gssapi_supported_oids(gss_OID_set* oidset);
OM_uint32 velk_gssapi_accept_ctx(GssContext* ctx, gss_buffer_t recv_tok, gss_buffer_t send_tok,
                                 OM_uint32* flags);
OM_uint32 velk_gssapi_getclient(GssContext* ctx, GssapiClient* client);
// The name field of an RFC 2743 exported-name token of ctx's mechanism.
OM_uint32 velk_gssapi_parse_exported_name(GssContext* ctx, gss_buffer_t ename, gss_buffer_t name);
OM_uint32 velk_gssapi_checkmic(GssContext* ctx, gss_buffer_t gssbuf, gss_buffer_t gssmic);
int velk_gssapi_userok(const char* user);
void velk_gssapi_storecreds();
void velk_gssapi_do_child(char*** envp, uint32_t* envsizep);
void velk_gssapi_cleanup_creds();
// Forgets the recorded client (names and credentials released).
void velk_gssapi_forget_client();

int krb5_context_ready();
int velk_gssapi_krb5_userok(GssapiClient* client, const char* name);
void velk_gssapi_krb5_storecreds(GssapiClient* client);

}  // namespace velk

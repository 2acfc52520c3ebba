// The GSSAPI layer client and daemon share: the context record, mechanism
// OIDs, readable status texts, the client's context step, service-name
// import, MIC creation, the bytes a "gssapi-with-mic" MIC covers, and the
// probe whether a mechanism can reach a host.
#pragma once

#include <gssapi/gssapi.h>

#include <cstdint>

#include "support/buffer.h"

namespace velk {

struct GssContext {
    OM_uint32 major_status;
    OM_uint32 minor_status;
    gss_ctx_id_t sec_ctx;
    gss_name_t target;        // client: the imported service name
    gss_OID mech;             // owned record and bytes, or null
    gss_cred_id_t cred;       // daemon: the acceptor's credentials
    gss_name_t peer;          // daemon: the authenticated client
    gss_cred_id_t peer_cred;  // daemon: credentials the client delegated
};

// Routine and calling error bits: supplementary bits are no errors.
constexpr OM_uint32 GSS_ERROR_BITS = 0xffff0000U;
inline bool velk_gssapi_is_error(OM_uint32 major) {
    return (major & GSS_ERROR_BITS) != 0;
}

// The Kerberos 5 mechanism, 1.2.840.113554.1.2.2.
extern const uint8_t GSS_KRB5_MECH_OID[9];

void velk_gssapi_build_ctx(GssContext** ctx);
void velk_gssapi_delete_ctx(GssContext** ctx);
// 1 when ctx has a mechanism of exactly these bytes.
int velk_gssapi_check_oid(const GssContext* ctx, const void* data, size_t len);
void velk_gssapi_set_oid_data(GssContext* ctx, const void* data, size_t len);
void velk_gssapi_set_oid(GssContext* ctx, gss_const_OID oid);
// Every major-status text, then every minor-status text, each ended by "\n";
// a new string the caller frees.
char* velk_gssapi_last_error(const GssContext* ctx, OM_uint32* major, OM_uint32* minor);
void velk_gssapi_error(const GssContext* ctx);
// Imports "host@" + host as the target.
OM_uint32 velk_gssapi_import_name(GssContext* ctx, const char* host);
// One client step towards the target.
OM_uint32 velk_gssapi_init_ctx(GssContext* ctx, int deleg_creds, gss_buffer_t recv_tok, gss_buffer_t send_tok,
                               OM_uint32* flags);
OM_uint32 velk_gssapi_sign(GssContext* ctx, gss_buffer_t buffer, gss_buffer_t hash);
// Initialises b with session id, 50, user, service, method.
void velk_gssapi_buildmic(ByteBuffer* b, const uint8_t* session_id, uint32_t session_id_len, const char* user,
                          const char* service, const char* context);
// 1 when oid can start a context towards host; the record stays in *ctx.
int velk_gssapi_check_mechanism(GssContext** ctx, gss_const_OID oid, const char* host);

}  // namespace velk

// Exported-name tokens of the GSSAPI: the name field the daemon takes for
// the client's principal must come from within the token.
#include <cstdint>
#include <cstring>

#include "crypto/gss.h"
#include "fuzz/common/fuzz_exit.h"
#include "server/auth/gss_serv.h"
#include "support/log.h"
#include "support/xmalloc.h"

using namespace velk;

namespace {

GssContext* krb5_context_record() {
    static GssContext* ctx = nullptr;
    if (ctx == nullptr) {
        velk_gssapi_build_ctx(&ctx);
        velk_gssapi_set_oid_data(ctx, GSS_KRB5_MECH_OID, sizeof(GSS_KRB5_MECH_OID));
    }
    return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_init("fuzz_gss_exported_name", SYSLOG_LEVEL_QUIET, SYSLOG_FACILITY_AUTH, 1);
    krb5_context_record();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VELK_FUZZ_GUARD();
    // A private copy, so that reading past the token is caught.
    auto* copy = static_cast<uint8_t*>(xmalloc(size + 1));
    memcpy(copy, data, size);
    gss_buffer_desc ename = {size, copy};
    gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
    if (velk_gssapi_parse_exported_name(krb5_context_record(), &ename, &name) == GSS_S_COMPLETE) {
        if (name.length > size || static_cast<const char*>(name.value)[name.length] != '\0') __builtin_trap();
        xfree(name.value);
    }
    xfree(copy);
    return 0;
}

/*
 * Checks the GSS-API glue: storing and comparing a mechanism OID in a context record, laying out
 * the bytes a MIC covers, probing a mechanism, and turning status codes into text. Contexts are
 * built and deleted through the address of the caller's pointer, so a deleted one reads as null
 * afterwards. No Kerberos setup is needed, since the probe tests expect a refusal.
 */
#include "crypto/gss.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/xmalloc.h"
#include "tests/common/log_capture.h"

namespace velk {
namespace {

const uint8_t kSpnego[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x02};

TEST(GssGlue, CheckOidNeedsRecordMechanismAndExactBytes) {
    EXPECT_EQ(velk_gssapi_check_oid(nullptr, GSS_KRB5_MECH_OID, 9), 0);
    GssContext* ctx = nullptr;
    velk_gssapi_build_ctx(&ctx);
    EXPECT_EQ(velk_gssapi_check_oid(ctx, GSS_KRB5_MECH_OID, 9), 0) << "no mechanism yet";
    velk_gssapi_set_oid_data(ctx, GSS_KRB5_MECH_OID, 9);
    EXPECT_EQ(velk_gssapi_check_oid(ctx, GSS_KRB5_MECH_OID, 9), 1);
    EXPECT_EQ(velk_gssapi_check_oid(ctx, GSS_KRB5_MECH_OID, 8), 0) << "same bytes, other length";
    velk_gssapi_set_oid_data(ctx, kSpnego, sizeof(kSpnego));  // replaces the old one
    EXPECT_EQ(velk_gssapi_check_oid(ctx, kSpnego, sizeof(kSpnego)), 1);
    EXPECT_EQ(velk_gssapi_check_oid(ctx, GSS_KRB5_MECH_OID, 9), 0);
    velk_gssapi_delete_ctx(&ctx);
    EXPECT_EQ(ctx, nullptr);
    velk_gssapi_delete_ctx(&ctx);  // harmless on an emptied reference
    velk_gssapi_delete_ctx(nullptr);
}

TEST(GssGlue, MicDataIsSessionIdRequestUserServiceMethod) {
    uint8_t sid[] = {0xAA, 0xBB, 0xCC};
    ByteBuffer b;
    velk_gssapi_buildmic(&b, sid, sizeof(sid), "u", "s", "gssapi-with-mic");
    // The explicit length is needed because the text holds NUL bytes. It adds up to 37: a 4-byte
    // length and 3 id bytes, the single byte 0x32, two one-letter strings of 4 + 1 bytes, and the
    // 15-letter method name behind its own length.
    std::string want("\0\0\0\3\xAA\xBB\xCC\x32\0\0\0\1u\0\0\0\1s\0\0\0\x0Fgssapi-with-mic",
                     4 + 3 + 1 + 5 + 5 + 19);
    EXPECT_EQ(std::string(static_cast<const char*>(buffer_ptr(&b)), buffer_len(&b)), want);
    buffer_free(&b);
}

TEST(GssGlue, SpnegoIsNeverProbed) {
    GssContext* ctx = reinterpret_cast<GssContext*>(0x1);  // must stay untouched
    gss_OID_desc oid = {sizeof(kSpnego), const_cast<uint8_t*>(kSpnego)};
    EXPECT_EQ(velk_gssapi_check_mechanism(&ctx, &oid, "localhost"), 0);
    EXPECT_EQ(ctx, reinterpret_cast<GssContext*>(0x1));
}

TEST(GssGlue, FailedProbeLeavesNoRecord) {
    // Without any Kerberos configuration or credentials the first step fails.
    setenv("KRB5_CONFIG", "/nonexistent/krb5.conf", 1);
    // The last argument replaces any value already in the environment, so a real ticket cache of
    // the person running the tests cannot let the probe succeed.
    setenv("KRB5CCNAME", "FILE:/nonexistent/cache", 1);
    LogCapture log;
    GssContext* ctx = nullptr;
    gss_OID_desc oid = {9, const_cast<uint8_t*>(GSS_KRB5_MECH_OID)};
    EXPECT_EQ(velk_gssapi_check_mechanism(&ctx, &oid, "localhost"), 0);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_FALSE(log.lines.empty()) << "the failing step logs its status texts";
}

TEST(GssGlue, StatusTextHasMajorThenMinorLines) {
    GssContext* ctx = nullptr;
    velk_gssapi_build_ctx(&ctx);
    velk_gssapi_set_oid_data(ctx, GSS_KRB5_MECH_OID, 9);
    ctx->major_status = GSS_S_FAILURE;
    ctx->minor_status = 0;
    // Both start at values the call must overwrite, 0 against a failure code and 7 against 0.
    OM_uint32 major = 0, minor = 7;
    char* text = velk_gssapi_last_error(ctx, &major, &minor);
    EXPECT_EQ(major, GSS_S_FAILURE);
    EXPECT_EQ(minor, 0U);
    std::string t(text);
    xfree(text);
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), '\n');
    size_t lines = 0;
    for (char c : t) lines += c == '\n';
    // The major and the minor code each give at least one line; a library may give more, hence the
    // lower bound.
    EXPECT_GE(lines, 2U) << t;
    EXPECT_EQ(t.find("Unspecified GSS failure"), 0U) << t;
    velk_gssapi_delete_ctx(&ctx);
}

TEST(GssGlue, ErrorBitsAreTheUpperHalf) {
    EXPECT_FALSE(velk_gssapi_is_error(GSS_S_COMPLETE));
    // Continue-needed is a supplementary bit in the low 16 bits, so it is no error.
    EXPECT_FALSE(velk_gssapi_is_error(GSS_S_CONTINUE_NEEDED));
    EXPECT_TRUE(velk_gssapi_is_error(GSS_S_FAILURE));
    EXPECT_TRUE(velk_gssapi_is_error(GSS_S_CALL_BAD_STRUCTURE));
}

}  // namespace
}  // namespace velk

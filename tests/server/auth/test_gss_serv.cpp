/*
 * Tests the parser for exported GSSAPI names against hand-built tokens, and the handling of a
 * client's identity and stored credentials through the global gssapi_client. The name tests build
 * bytes with token(), damage them and pass them to a fixture that holds a context set to the
 * Kerberos OID. The GssServer tests work on the shared client record instead, so they either
 * forget the client themselves or run in a child process, which keeps one test's client out of the
 * next.
 */
#include "server/auth/gss_serv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/session/session_env.h"
#include "support/bufaux.h"
#include "support/xmalloc.h"
#include "tests/common/log_capture.h"

namespace velk {
namespace {

using Bytes = std::vector<uint8_t>;

// An exported-name token: 04 01, OID length, 06 len OID, name length, name.
Bytes token(const std::string& name, const Bytes& oid = Bytes(GSS_KRB5_MECH_OID, GSS_KRB5_MECH_OID + 9)) {
    // For "alice" and the 9-byte OID the token has 24 bytes: 04 01 at 0, the OID length 00 0B at
    // 2, 06 09 at 4, the OID at 6 to 14, the name length 00 00 00 05 at 15 and the name from 19.
    // BentTokensFail overwrites bytes at these offsets, so a change of layout here has to be
    // carried over there.
    ByteBuffer b;
    buffer_init(&b);
    buffer_put_char(&b, 0x04);
    buffer_put_char(&b, 0x01);
    buffer_put_short(&b, static_cast<uint16_t>(oid.size() + 2));
    buffer_put_char(&b, 0x06);
    buffer_put_char(&b, static_cast<int>(oid.size()));
    buffer_append(&b, oid.data(), static_cast<uint32_t>(oid.size()));
    buffer_put_string(&b, name.data(), static_cast<uint32_t>(name.size()));
    const auto* p = static_cast<const uint8_t*>(buffer_ptr(&b));
    Bytes t(p, p + buffer_len(&b));
    buffer_free(&b);
    return t;
}

class ExportedName : public ::testing::Test {
protected:
    void SetUp() override {
        velk_gssapi_build_ctx(&ctx_);
        velk_gssapi_set_oid_data(ctx_, GSS_KRB5_MECH_OID, 9);
    }
    void TearDown() override {
        velk_gssapi_delete_ctx(&ctx_);
    }
    // The parsed name, or "FAIL".
    std::string parse(Bytes t) {
        gss_buffer_desc ename = {t.size(), t.empty() ? nullptr : t.data()};
        gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
        // An empty token still gets a non-null pointer, so the parser has to refuse it by its
        // length of 0.
        if (t.empty()) {
            static uint8_t nothing;
            ename.value = &nothing;
        }
        if (velk_gssapi_parse_exported_name(ctx_, &ename, &name) != GSS_S_COMPLETE) return "FAIL";
        std::string s(static_cast<const char*>(name.value), name.length);
        // The byte just past the stated length has to be NUL, so that the name can also be used as
        // a C string.
        EXPECT_EQ(static_cast<const char*>(name.value)[name.length], '\0');
        xfree(name.value);
        return s;
    }
    GssContext* ctx_ = nullptr;
};

TEST_F(ExportedName, WellFormedTokenGivesTheBareName) {
    EXPECT_EQ(parse(token("alice@VELK.TEST")), "alice@VELK.TEST");
    EXPECT_EQ(parse(token("")), "");
}

TEST_F(ExportedName, EveryTruncationFails) {
    Bytes full = token("alice@VELK.TEST");
    // Prefixes of 0 to 33 bytes are tried; the whole token has 34, 19 before the name and 15 in
    // it.
    for (size_t len = 0; len < full.size(); len++) {
        SCOPED_TRACE(len);
        EXPECT_EQ(parse(Bytes(full.begin(), full.begin() + static_cast<long>(len))), "FAIL");
    }
}

TEST_F(ExportedName, BentTokensFail) {
    struct Case {
        const char* what;
        size_t offset;
        uint8_t value;
    };
    const Case cases[] = {
        {"token id", 1, 0x02},
        {"OID length longer than the token", 3, 0x7F},
        {"OID length shorter than its DER", 3, 0x0A},
        {"DER tag", 4, 0x05},
        {"DER length", 5, 0x08},
        {"another OID", 14, 0x03},
        {"name length past the end", 18, 0x10},
        {"name length near 2^32", 15, 0xFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes t = token("alice");
        t[c.offset] = c.value;
        EXPECT_EQ(parse(t), "FAIL");
    }
    Bytes huge = token("alice");
    // In 32-bit arithmetic 19 + (2^32 - 1) comes to 18, less than the 24 bytes of the token, so a
    // bounds check on such a sum would accept the length.
    for (size_t i = 15; i < 19; i++) huge[i] = 0xFF;
    EXPECT_EQ(parse(huge), "FAIL") << "a name length of 2^32 - 1 must not wrap";
}

TEST(GssServer, UserCheckWithoutAClientRefuses) {
    velk_gssapi_forget_client();
    LogCapture log;
    EXPECT_EQ(velk_gssapi_userok("alice"), 0);
    EXPECT_TRUE(log.has("No suitable client data")) << log.all();
}

TEST(GssServer, StoredCacheReachesTheSessionAndIsRemoved) {
    char path[] = "/tmp/velk-gss-test-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_NE(fd, -1);
    close(fd);
    gssapi_client.store_filename = xstrdup(path);
    gssapi_client.store_envvar = xstrdup("KRB5CCNAME");
    xasprintf(&gssapi_client.store_envval, "FILE:%s", path);
    char** env = nullptr;
    uint32_t envsize = 0;
    LogCapture log;
    velk_gssapi_do_child(&env, &envsize);
    ASSERT_NE(env_lookup(env, "KRB5CCNAME"), nullptr);
    EXPECT_EQ(std::string(env_lookup(env, "KRB5CCNAME")), std::string("FILE:") + path);
    velk_gssapi_cleanup_creds();
    EXPECT_NE(access(path, F_OK), 0);
    EXPECT_TRUE(log.has(std::string("removing gssapi cred file\"") + path + "\"")) << log.all();
    // The array ends at its null entry, and the test has to free both the strings and the array.
    for (uint32_t i = 0; env[i] != nullptr; i++) xfree(env[i]);
    xfree(env);
    velk_gssapi_forget_client();
    EXPECT_EQ(gssapi_client.store_filename, nullptr);
}

TEST(GssServer, ANewContextForgetsTheClientOfTheLastOne) {
    // In a child: the library leaks a little when it finds no keytab.
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        gssapi_client.exportedname.value = xstrdup("alice@VELK.TEST");
        gssapi_client.exportedname.length = strlen("alice@VELK.TEST");
        GssContext* ctx = nullptr;
        gss_OID_desc oid = {9, const_cast<uint8_t*>(GSS_KRB5_MECH_OID)};
        velk_gssapi_server_ctx(&ctx, &oid);  // whether or not a keytab is there
        LogCapture log;
        // The order of the two conditions matters: the user check has to run before the log is
        // searched for its message.
        int refused = velk_gssapi_userok("alice") == 0 && log.has("No suitable client data");
        // A failed expectation in the child would not reach the parent's results, so the exit
        // status carries the verdict. _exit also skips the exit handlers inherited from the
        // parent.
        _exit(gssapi_client.exportedname.value == nullptr && refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace velk

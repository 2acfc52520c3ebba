/*
 * Checks how a peer's version string becomes a set of flags, and how those flags, the protocol
 * switches and a protocol spec behave afterwards. Results come back through the globals
 * datafellows, compat20 and compat13, so the fixture zeroes them before each test, and log output
 * is gathered in its logs vector for comparison. The cipher proposal tests need datafellows set
 * first, either directly or by matching a version, because the filter takes its decision from that
 * global.
 */
#include "protocol/compat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/config.h"
#include "support/log.h"
#include "support/xmalloc.h"
#include "tests/common/log_capture.h"

namespace velk {
namespace {

class CompatTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The level has to be verbose enough for the DEBUG1 and DEBUG2 messages that the tests
        // compare; TearDown goes back to INFO.
        log_init("test_compat", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_AUTH, 1);
        set_log_handler(collect, &logs);
        datafellows = 0;
        compat20 = 0;
        compat13 = 0;
    }
    void TearDown() override {
        log_init("test_compat", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_AUTH, 1);
    }
    std::vector<Captured> logs;
};

// Peer versions against the flags their row selects; each row of the table
// is reached at least once, and the cases where an earlier, more specific or
// a later, more generic row could take the version are spelled out.
TEST_F(CompatTest, VersionTable) {
    struct {
        const char* version;
        // Compared as the whole mask, not as a subset, so adding or dropping one flag in a table
        // row means updating the entries here that reach it.
        uint32_t flags;
    } cases[] = {
        {"Taldrin-2.0.1", 0x120c090},
        {"Taldrin_2.2.0p1", 0x120c090},
        {"Taldrin_2.3.0p1", 0x120d080},
        {"Taldrin_2.3.1", 0x120d000},
        {"Taldrin_2.5.1p1", 0x120d000},
        {"Taldrin_2.5.1p2", 0x120c000},
        {"Taldrin_2.5.3p1", 0x1208000},
        {"Taldrin_2.9p2", 0x1200000},
        {"Taldrin_3.1p1", 0x1200000},
        {"Taldrin_3.9", 0x1000000},
        {"Sun_SSH_1.0.1", 0x208000},
        {"Taldrin_4.3p2", 0x0},
        {"Taldrin_5.9", 0xc000000},
        {"Taldrin_6.2", 0x4000000},
        {VELK_VERSION, VELK_PEER_CURRENT},
        {"Taldrin-1.0", 0x4000000},
        {"Java MindTerm 1.2", 0x0},
        {"2.1.0 SSH Secure Shell", 0x812055},
        {"2.1 SSH", 0x812055},
        {"2.0.13 (non-commercial)", 0x93225f},
        {"2.0.19", 0x93225f},
        {"2.0.12", 0x92227f},
        {"2.0.10", 0x96227f},
        {"2.2.0", 0x802044},
        {"2.3.0 SSH", 0x802044},
        {"2.3.1", 0x802040},
        {"2.4", VELK_BUG_RAW_SESSION_ID},
        {"2.4.1", 0x2800040},
        {"3.0.1", VELK_BUG_NO_DEBUG_MSG},
        {"3.0 SecureCRT", VELK_BUG_RAW_SESSION_ID},
        {"3.0 SecureCRT 4.1", VELK_BUG_RAW_SESSION_ID},
        {"1.7 SecureFX", VELK_BUG_RAW_SESSION_ID},
        {"1.2.22", VELK_BUG_NO_TTY_INPUT},
        {"1.3.2", VELK_BUG_NO_TTY_INPUT},
        {"1.2.31 SSH Compatible Server", VELK_BUG_PLAIN_PASSWORD},
        {"OSU_1.5alpha3", VELK_BUG_PLAIN_PASSWORD},
        {"1.5 OSU_0.9", VELK_BUG_PLAIN_PASSWORD},
        {"OSU_1.5alpha4", 0x0},
        {"1.0 SSH_Version_Mapper", VELK_BUG_SCANNER},
        {"Probe-X", VELK_BUG_PROBE},
        {"PuTTY_Release_0.62", 0x0},
        {"paramiko_3.0.0", 0x0},
        {"taldrin_6.2", 0x0},  // patterns are case-sensitive
        {"", 0x0},
    };
    for (const auto& c : cases) {
        // Starting from zero keeps rows independent, so this loop cannot notice flags carried over
        // from an earlier peer; UnknownPeerDoesNotInheritFlags covers that.
        datafellows = 0;
        compat_datafellows(c.version);
        EXPECT_EQ(datafellows, c.flags) << "version \"" << c.version << "\"";
    }
}

TEST_F(CompatTest, MatchAndNoMatchAreLogged) {
    compat_datafellows("Taldrin_3.9");
    compat_datafellows("PuTTY_Release_0.62");
    // Fatal on mismatch because the lines below index into logs.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].level, SYSLOG_LEVEL_DEBUG1);
    // The message names the pattern that won as well as the version, which shows which row was
    // taken.
    EXPECT_EQ(logs[0].text, "match: Taldrin_3.9 pat Taldrin_3.*");
    EXPECT_EQ(logs[1].level, SYSLOG_LEVEL_DEBUG1);
    EXPECT_EQ(logs[1].text, "no match: PuTTY_Release_0.62");
}

// One process binds several peers in turn (the key scanner): a peer no row
// covers must not keep the flags of the previous one.
TEST_F(CompatTest, UnknownPeerDoesNotInheritFlags) {
    compat_datafellows("2.0.10");
    // The check after the next call proves something only if flags were really set here.
    ASSERT_EQ(datafellows, 0x96227fu);
    compat_datafellows("PuTTY_Release_0.62");
    EXPECT_EQ(datafellows, 0u);
    // Sets 0x120d000, so the zero expected after 4.3p2 shows that old bits are replaced, not
    // merged.
    compat_datafellows("Taldrin_2.3.1");
    compat_datafellows("Taldrin_4.3p2");
    EXPECT_EQ(datafellows, 0u);
}

TEST_F(CompatTest, ProtocolSwitches) {
    enable_compat20();
    // Repeated on purpose: the second call for 2.0 logs nothing, while each call for 1.3 logs
    // again, so four calls leave three messages.
    enable_compat20();
    EXPECT_EQ(compat20, 1);
    enable_compat13();
    enable_compat13();
    EXPECT_EQ(compat13, 1);
    std::vector<std::string> texts;
    for (const auto& l : logs) texts.push_back(l.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"Enabling compatibility mode for protocol 2.0",
                                               "Enabling compatibility mode for protocol 1.3",
                                               "Enabling compatibility mode for protocol 1.3"}));
}

// The result depends on order. A leading "1" gives 3 and "2" gives 4, so "1,2" is 3|4 = 7, but a
// "1" after "2" adds only 1, giving 5. A rejected entry does not count as leading: "3,1" still
// gives 3. An empty entry ends parsing without a message, so "2,,1" stays 4 and ",2" is unknown.
TEST_F(CompatTest, ProtoSpec) {
    struct {
        const char* spec;
        int bits;
        std::vector<std::string> logged;
    } cases[] = {
        {nullptr, VELK_PROTO_UNKNOWN, {}},
        {"", VELK_PROTO_UNKNOWN, {}},
        {"2,1", 5, {}},
        {"1,2", 7, {}},
        {"1", 3, {}},
        {"2", 4, {}},
        {"2,2", 4, {}},
        {"3,2", 4, {"ignoring bad proto spec: '3'."}},
        {"3,1", 3, {"ignoring bad proto spec: '3'."}},
        {",2", VELK_PROTO_UNKNOWN, {}},
        {"2,,1", 4, {}},
        {"x,1", 3, {"ignoring bad proto spec: 'x'."}},
    };
    for (const auto& c : cases) {
        // The handler keeps appending to one vector, so messages from the previous spec would
        // otherwise be counted again.
        logs.clear();
        EXPECT_EQ(proto_spec(c.spec), c.bits) << (c.spec ? c.spec : "(null)");
        std::vector<std::string> texts;
        for (const auto& l : logs) {
            EXPECT_EQ(l.level, SYSLOG_LEVEL_INFO);
            texts.push_back(l.text);
        }
        EXPECT_EQ(texts, c.logged) << (c.spec ? c.spec : "(null)");
    }
}

TEST_F(CompatTest, CipherProposalUnchangedForOtherPeers) {
    char list[] = "aes128-ctr,aes256-cbc,3des-cbc";
    datafellows = VELK_BUG_NO_DEBUG_MSG;
    // Both sides are char pointers, so this compares addresses: without the flag the caller gets
    // its own list back, not a copy, and must not free the result.
    EXPECT_EQ(compat_cipher_proposal(list), list);
    EXPECT_TRUE(logs.empty());
}

// Entries starting with "aes" are dropped wherever they stand and the rest keep their order, with
// no stray commas. In the second case the second and fourth of five names go, leaving
// "3des-cbc,blowfish-cbc,arcfour". The rijndael name survives.
TEST_F(CompatTest, CipherProposalWithoutAes) {
    std::string rijndael = "rijndael-cbc@" VELK_RIJNDAEL_DOMAIN;
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"aes128-cbc,3des-cbc," + rijndael, "3des-cbc," + rijndael},
        {"3des-cbc,aes128-ctr,blowfish-cbc,aes256-cbc,arcfour", "3des-cbc,blowfish-cbc,arcfour"},
        {"blowfish-cbc", "blowfish-cbc"},
    };
    compat_datafellows("Taldrin_2.3.1");
    // Without this flag the function would hand back its input, and the cases below would not
    // exercise the filter.
    ASSERT_TRUE(datafellows & VELK_BUG_NO_AES);
    for (auto& c : cases) {
        logs.clear();
        // A writable, terminated copy to pass in, while c.in stays as the reference for the
        // unchanged check.
        std::vector<char> in(c.in.begin(), c.in.end());
        in.push_back('\0');
        char* out = compat_cipher_proposal(in.data());
        // Must stop the test on failure, since xfree below may only receive a separate allocation,
        // never the vector's storage.
        ASSERT_NE(out, in.data());
        EXPECT_EQ(std::string(out), c.out);
        EXPECT_EQ(std::string(in.data()), c.in);  // the caller's list is left alone
        xfree(out);
        ASSERT_EQ(logs.size(), 2u);
        EXPECT_EQ(logs[0].level, SYSLOG_LEVEL_DEBUG2);
        EXPECT_EQ(logs[0].text, "Original cipher proposal: " + c.in);
        EXPECT_EQ(logs[1].text, "Compat cipher proposal: " + c.out);
    }
}

TEST_F(CompatTest, CipherProposalOfOnlyAesIsFatal) {
    datafellows = VELK_BUG_NO_AES;
    char list[] = "aes128-ctr,aes256-cbc";
    // The statement runs in a child process, so the exit and the handler change do not affect this
    // one. The capturing handler is removed there because EXPECT_EXIT matches the message against
    // the child's stderr, not against logs.
    EXPECT_EXIT(
        {
            set_log_handler(nullptr, nullptr);
            compat_cipher_proposal(list);
        },
        ::testing::ExitedWithCode(255), "No available ciphers found\\.");
}

}  // namespace
}  // namespace velk

/*
 * Checks wildcard patterns, comma-separated lists, host and user rules, name negotiation and
 * address ranges, mostly through tables of inputs and expected results. The fixture routes log
 * messages into a vector, so tests can check what was reported as well as what was returned.
 * Result codes differ between the functions: a negated match is -1 in some and 0 in others, and an
 * invalid list is -1 or -2. The wildcard matcher is also compared with a simple recursive one over
 * all short words of a small alphabet.
 */
#include "support/match.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/addrmatch.h"
#include "support/log.h"
#include "support/xmalloc.h"
#include "tests/common/log_capture.h"

namespace velk {
namespace {

class MatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_init("test_match", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_USER, 1);
        // The handler writes straight into this fixture's vector. Each test gets a new fixture
        // object, so the vector starts empty.
        set_log_handler(collect, &logs);
    }
    void TearDown() override {
        log_init("test_match", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
    }
    // Lets a test search for a text without knowing which message carries it.
    std::string joined_logs() const {
        std::string all;
        for (const auto& c : logs) all += c.text + "\n";
        return all;
    }
    std::vector<Captured> logs;
};

TEST_F(MatchTest, WildcardPatterns) {
    // The pattern has to cover the whole text: "abc" fails against "a?" because the "c" is left
    // over.
    struct {
        const char* text;
        const char* pattern;
        int want;
    } cases[] = {
        {"abc", "a*c", 1},     {"abc", "a?", 0},
        {"", "*", 1},          {"", "**", 0},  // "*" followed by "*" never matches at the end of the text
        {"a", "a**", 0},       {"a", "a*", 1},
        {"ab", "a*?", 1},      {"a", "a*?", 0},
        {"", "*?", 0},         {"abc", "*?", 1},
        {"abc", "???", 1},     {"abc", "????", 0},
        {"", "", 1},           {"a", "", 0},
        {"", "a", 0},          {"ABC", "abc", 0},  // case-sensitive
        {"abcbd", "a*bd", 1},                      // the first "b" is a false start
        {"aXbXc", "*X*X*", 1}, {"aXb", "*X*X*", 0},
        {"a\\bc", "a\\*", 1},  // no escape character
        {"a", "[ab]", 0},      // no character classes
        {"[ab]", "[ab]", 1},   {"host.example.org", "*.example.*", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(match_pattern(c.text, c.pattern), c.want) << c.text << " vs " << c.pattern;
}

// The backtracking definition of the wildcard match: every "*" tries each
// place in turn, and one followed by "*" or "?" never the end of the text.
int reference_match(const char* s, const char* p) {
    // Each turn uses up one character of both strings, and only "*" recurses. For "abcbd" and
    // "a*bd", the first "b" leaves "cbd" against "d", which fails. The second leaves "d" against
    // "d", which matches.
    for (;;) {
        if (*p == '\0') return *s == '\0';
        if (*p == '*') {
            p++;
            // A "*" at the end takes whatever is left, even nothing.
            if (*p == '\0') return 1;
            // A literal after "*" needs a character to match, so only places holding that
            // character are worth a recursive call.
            if (*p != '?' && *p != '*') {
                for (; *s != '\0'; s++)
                    if (*s == *p && reference_match(s + 1, p + 1)) return 1;
                return 0;
            }
            // Stops before the end of the text, so at least one character must remain here. That
            // is why "a" fails against "a**": the "a" is used up before the first "*".
            for (; *s != '\0'; s++)
                if (reference_match(s, p)) return 1;
            return 0;
        }
        if (*s == '\0') return 0;
        if (*p != '?' && *p != *s) return 0;
        s++;
        p++;
    }
}

// Every word of up to max_len letters of the alphabet.
std::vector<std::string> words(const std::string& alphabet, size_t max_len) {
    // The result is also the work queue: each word is extended by every letter and the new words
    // go to the back. For "ab" and length 2 this gives "", "a", "b", "aa", "ab", "ba", "bb". The
    // loop uses an index because push_back can move the elements and would invalidate an iterator.
    std::vector<std::string> out = {""};
    for (size_t begin = 0; begin < out.size(); begin++) {
        // Words of full length are not extended, which is what ends the loop.
        if (out[begin].size() == max_len) continue;
        for (char c : alphabet) out.push_back(out[begin] + c);
    }
    return out;
}

TEST_F(MatchTest, WildcardMatchAgreesWithTheBacktrackingDefinition) {
    // 127 texts against 5461 patterns make about 694,000 pairs. ASSERT stops at the first
    // difference instead of printing every one.
    const std::vector<std::string> texts = words("ab", 6);
    for (const std::string& pattern : words("ab*?", 6))
        for (const std::string& text : texts)
            ASSERT_EQ(match_pattern(text.c_str(), pattern.c_str()),
                      reference_match(text.c_str(), pattern.c_str()))
                << '"' << text << "\" vs \"" << pattern << '"';
}

// Registered on its own with a short time limit: backtracking on every "*"
// takes hours on these.
TEST_F(MatchTest, PathologicalPatternsEndQuickly) {
    // The text holds no "b", so a matcher that retries every "*" goes through all ways to place
    // the earlier ones before it gives up.
    const std::string thousand(1000, 'a');
    EXPECT_EQ(match_pattern(thousand.c_str(), "*a*a*a*b"), 0);
    std::string many;
    for (int i = 0; i < 32; i++) many += "*a";
    many += "b";
    const std::string big(256 * 1024, 'a');
    EXPECT_EQ(match_pattern(big.c_str(), many.c_str()), 0);
    EXPECT_EQ(match_pattern((big + "b").c_str(), many.c_str()), 1);
    // 21 is the full length of the list: 8 characters, a comma and 12 more.
    EXPECT_EQ(match_pattern_list(thousand.c_str(), "*a*a*a*b,*a*a*a*a*a*c", 21, 0), 0);
}

TEST_F(MatchTest, PatternLists) {
    // The result is 1 for a match, -1 for a negated match and 0 for neither. A match does not end
    // the scan, because a later negation overrides it. Negations alone never give 1: "x" against
    // "!y" is 0.
    struct {
        const char* text;
        const char* list;
        int dolower;
        int want;
    } cases[] = {
        {"web1", "web*,!web9", 0, 1},
        {"web9", "web*,!web9", 0, -1},  // a matching negation ends the scan after a match
        {"web9", "!web9,web*", 0, -1},
        {"mail", "web*,!web9", 0, 0},
        {"x", "!y", 0, 0},
        {"host", "HOST", 1, 1},  // only the pattern is lowered
        {"HOST", "host", 1, 0},
        {"HOST", "HOST", 1, 0},
        {"HOST", "HOST", 0, 1},
        {"", "a,,b", 0, 1},  // an empty entry matches only the empty text
        {"x", "a,,b", 0, 0},
        {"a", "a,", 0, 1},
        {"b", "", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(match_pattern_list(c.text, c.list, static_cast<unsigned int>(strlen(c.list)), c.dolower),
                  c.want)
            << c.text << " vs " << c.list;
    }
}

TEST_F(MatchTest, PatternListReadsOnlyGivenLength) {
    // The length decides where the list ends, not the terminating null. With length 1 only "a" is
    // seen, and with 3 the "b" is reached.
    EXPECT_EQ(match_pattern_list("b", "a,b", 1, 0), 0);
    EXPECT_EQ(match_pattern_list("b", "a,b", 3, 0), 1);
    EXPECT_EQ(match_pattern_list("b", "a,!b", 2, 0), 0);
    EXPECT_EQ(match_pattern_list("b", "a,!b", 4, 0), -1);
}

TEST_F(MatchTest, OverlongEntryMakesTheListMatchNothing) {
    // The limit is 1022 characters for one entry, not for the list: the first case passes with a
    // list of 1024. One character more and the result is 0, even for "x", which an earlier entry
    // had matched.
    struct {
        size_t entry_len;
        int want_x;      // the text "x" matched by an earlier entry
        int want_entry;  // the text equal to the long entry
    } cases[] = {
        {1022, 1, 1},
        {1023, 0, 0},
        {5000, 0, 0},
    };
    for (const auto& c : cases) {
        std::string entry(c.entry_len, 'a');
        std::string list = "x," + entry;
        auto len = static_cast<unsigned int>(list.size());
        EXPECT_EQ(match_pattern_list("x", list.c_str(), len, 0), c.want_x) << c.entry_len;
        EXPECT_EQ(match_pattern_list(entry.c_str(), list.c_str(), len, 0), c.want_entry) << c.entry_len;
    }
}

TEST_F(MatchTest, Hostnames) {
    // Since only the patterns are lowered, a caller has to pass the host in lower case to get a
    // match regardless of case.
    struct {
        const char* host;
        const char* list;
        int want;
    } cases[] = {
        {"gw.example.org", "GW.EXAMPLE.ORG", 1},  // patterns are lowered
        {"GW.example.org", "gw.example.org", 0},  // the host is not
        {"gw.example.org", "*.example.org,!gw.*", -1},
        {"mx.example.org", "*.example.org,!gw.*", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(match_hostname(c.host, c.list, static_cast<unsigned int>(strlen(c.list))), c.want)
            << c.host;
}

TEST_F(MatchTest, HostAndAddressLists) {
    struct {
        const char* host;
        const char* addr;
        const char* list;
        int want;
    } cases[] = {
        {"h.example", "192.168.1.5", "10.0.0.0/8,192.168.1.0/24", 1},
        {"h.example", "10.1.2.3", "*.example", 1},
        {"h.example", "10.1.2.3", "other.example", 0},
        {"h.example", "10.1.2.3", "!10.0.0.0/8,*.example", 0},  // negated address
        {"h.example", "10.1.2.3", "!*.example,10.0.0.0/8", 0},  // negated host
        {"h.example", "10.1.2.3", "*.example,192.168.1.1/24", -1},
        {"h.example", "10.1.2.3", "", -1},
        {"10.1.2.3", "10.1.2.3", "10.1.2.*", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(match_host_and_ip(c.host, c.addr, c.list), c.want)
            << c.host << " " << c.addr << " " << c.list;
}

TEST_F(MatchTest, UserPatterns) {
    // Without "@" the pattern is compared with the user alone. With it, the user must match the
    // left part, and the host or address the list on the right. In the last case the negated
    // address overrules the matching host name.
    struct {
        const char* user;
        const char* host;
        const char* addr;
        const char* pattern;
        int want;
    } cases[] = {
        {"alice", "h", "10.0.0.1", "alice", 1},
        {"bob", "h", "10.0.0.1", "alice", 0},
        {"alice", "h", "10.0.0.1", "al*@10.0.0.0/8", 1},
        {"alice", "h", "10.0.0.1", "alice@192.168.0.0/16", 0},
        {"bob", "h", "10.0.0.1", "alice@10.0.0.0/8", 0},
        {"alice", "h", "10.0.0.1", "alice@10.0.0.1/8", -1},
        {"alice", "gw.example", "10.0.0.1", "*@*.example", 1},
        {"alice", "gw.example", "10.0.0.1", "*@*.example,!10.0.0.1", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(match_user(c.user, c.host, c.addr, c.pattern), c.want) << c.user << " " << c.pattern;
}

TEST_F(MatchTest, NegotiationRule) {
    std::string forty;
    // Leaves a comma at the end, so the next line can append "want" as name 41, while the line
    // after cuts the comma off to end at s39.
    for (int i = 0; i < 40; i++) forty += "s" + std::to_string(i) + ",";
    std::string forty_one = forty + "want";
    std::string fortieth = forty.substr(0, forty.size() - 1);  // s39 is the 40th name

    // next is the offset in the client list just past the chosen name and its comma, so a search
    // can resume there: "aes128-ctr" has 10 characters, giving 11. For the last name, or when
    // nothing matches, it is the length of the client list.
    struct {
        std::string client;
        std::string server;
        const char* want;
        unsigned int next;
    } cases[] = {
        {"aes128-ctr,aes256-ctr", "aes256-ctr,aes128-ctr", "aes128-ctr", 11},  // the client's order wins
        {"a,b,c", "c", "c", 5},
        {"a,b", "x,y", nullptr, 3},
        {"want", forty_one, nullptr, 4},  // only 40 server names take part
        {"s39", fortieth, "s39", 3},
        {"a,,b", "b", nullptr, 4},  // the client list ends at an empty name
        {"b", "a,,b", nullptr, 1},  // so does the server list
        {"AES", "aes", nullptr, 3},
    };
    for (const auto& c : cases) {
        // Differs from every expected offset, so a case fails if next is left unwritten.
        unsigned int next = 12345;
        char* got = match_list(c.client.c_str(), c.server.c_str(), &next);
        if (c.want == nullptr) {
            EXPECT_EQ(got, nullptr) << c.client;
        } else {
            ASSERT_NE(got, nullptr) << c.client;
            EXPECT_STREQ(got, c.want);
            // The returned name is a separate allocation that the caller has to free.
            xfree(got);
        }
        EXPECT_EQ(next, c.next) << c.client;
    }
    // The offset is optional, and null is accepted for it.
    char* got = match_list("x,y", "y", nullptr);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "y");
    xfree(got);
}

TEST_F(MatchTest, AddressLists) {
    // The index of the loopback interface is looked up rather than assumed. The address further
    // down names it as "%lo" while the list uses the number, so both forms must give the same
    // scope.
    std::string lo_scope = std::to_string(if_nametoindex("lo"));
    std::string lo_net = "fe80::%" + lo_scope + "/10";
    struct {
        const char* addr;
        std::string list;
        int want;
    } cases[] = {
        {"192.168.1.5", "10.0.0.0/8,192.168.1.0/24", 1},
        {"192.168.1.5", "!192.168.1.0/24,10.0.0.0/8", -1},
        {"192.168.1.5", "10.0.0.0/8,!192.168.1.0/24", -1},
        {"192.168.1.5", "192.168.1.1/24", -2},  // host bits set
        {"192.168.1.5", "192.168.*", 1},        // not an address: a wildcard pattern
        {"192.168.1.5", "10.0.0.0/8", 0},
        {"10.0.0.1", "0.0.0.0/0", 1},
        {"10.0.0.1", "10.0.0.1/32", 1},
        {"10.0.0.1", "10.0.0.1", 1},
        {"10.0.0.1", "10.0.0.0/33", -2},
        {"10.0.0.1", "10.0.0.0/129", 0},  // not a CIDR entry, and as a pattern no match
        {"10.0.0.1", "10.0.0.0/", 0},
        {"10.0.0.1", "10.0.0.0/8x", 0},
        // Short and octal IPv4 forms are not addresses.
        {"10.0.0.1", "10.1", 0},
        {"10.0.0.1", "10.*,010.0.0.1/8", 1},
        {"8.0.0.1", "010.0.0.1", 0},
        {"10.1", "10.1", 0},  // an address text that does not parse matches nothing
        // IPv4 and IPv6 never mix, IPv4-mapped forms included.
        {"::ffff:10.0.0.1", "10.0.0.0/8", 0},
        {"10.0.0.1", "::ffff:10.0.0.0/104", 0},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.0/104", 1},
        {"2001:db8::1", "2001:db8::/32", 1},
        {"2001:db8::1", "2001:db8::1/32", -2},
        {"2001:db9::1", "2001:db8::/32", 0},
        {"::1", "::/0", 1},
        {"::1", "::1/128", 1},
        // The scope id takes part in the comparison.
        {"fe80::1%1", "fe80::/10", 0},
        {"fe80::1%1", "fe80::%1/10", 1},
        {"fe80::1", "fe80::%1/10", 0},
        {"fe80::1%lo", lo_net, 1},
        {"fe80::1%nosuchif0", "fe80::/10", 0},
        {"10.0.0.1%1", "10.0.0.0/8", 0},
        // Empty entries make the list invalid.
        {"10.0.0.1", "", -2},
        {"10.0.0.1", "10.0.0.0/8,", -2},
        {"10.0.0.1", "!", -2},
        {nullptr, "10.0.0.0/8,*.x", 0},
        {nullptr, "10.0.0.1/8", -2},
    };
    // Streaming a null char pointer is undefined, hence the substitute text in the message.
    for (const auto& c : cases)
        EXPECT_EQ(addr_match_list(c.addr, c.list.c_str()), c.want)
            << (c.addr ? c.addr : "(null)") << " vs " << c.list;
}

TEST_F(MatchTest, AddressListLogLines) {
    EXPECT_EQ(addr_match_list("10.0.0.1", "10.0.0.1/8"), -2);
    EXPECT_NE(joined_logs().find("Inconsistent mask length for network \"10.0.0.1/8\""), std::string::npos);
    // Cleared so that the count below covers only the next call.
    logs.clear();
    // The result is 0 even though "*" fits any text: an address that does not parse is compared
    // with nothing.
    EXPECT_EQ(addr_match_list("not-an-address", "*"), 0);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, SYSLOG_LEVEL_DEBUG2);
    EXPECT_NE(logs[0].text.find("addr_match_list: couldn't parse address not-an-address"), std::string::npos);
    logs.clear();
    // This function refuses an empty entry without logging, while addr_match_cidr_list reports it.
    EXPECT_EQ(addr_match_list("10.0.0.1", "10.0.0.0/8,,x"), -2);
    EXPECT_TRUE(logs.empty());
}

TEST_F(MatchTest, StrictCidrLists) {
    // The longest entry accepted: six groups with colons take 30 characters, the dotted part 15
    // and "/128" another 4. A case below puts one "0" in front and expects a refusal.
    const std::string longest = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/128";  // 49 characters
    ASSERT_EQ(longest.size(), 49u);
    // The strict form takes plain addresses and networks only, with no wildcards, negation or
    // scope ids. The result is 1 for a match, 0 for none and -1 for an invalid list. A null
    // address checks the list and gives 0 if it is valid.
    struct {
        const char* addr;
        std::string list;
        int want;
        const char* log;  // expected log text, or null for none at error level
    } cases[] = {
        {nullptr, "10.0.0.0/8,::1", 0, nullptr},
        {"10.0.0.1", "10.0.0.0/8", 1, nullptr},
        {"10.0.0.1", "192.168.0.0/16,10.0.0.0/8", 1, nullptr},
        {"10.0.0.1", "10.0.0.0/8,192.168.0.0/16", 1, nullptr},
        {"10.0.0.1", "192.168.0.0/16", 0, nullptr},
        {"::1", "::1/128,10.0.0.0/8", 1, nullptr},
        {nullptr, longest, 0, nullptr},
        {nullptr, "0" + longest, -1, "addr_match_cidr_list: list entry \"0ffff:"},
        {"10.0.0.1", "10.0.0.0/33", -1, "Inconsistent mask length for network \"10.0.0.0/33\""},
        {"10.0.0.1", "10.0.0.1/8", -1, "Inconsistent mask length for network \"10.0.0.1/8\""},
        {"10.0.0.1", "10.0.0.0/8,,", -1, "addr_match_cidr_list: empty entry in list \"10.0.0.0/8,,\""},
        {"10.0.0.1", "", -1, "addr_match_cidr_list: empty entry in list \"\""},
        {"10.0.0.1", "10.1", -1, "Invalid network entry \"10.1\""},
        {"10.0.0.1", "010.0.0.1", -1, "Invalid network entry \"010.0.0.1\""},
        {"10.0.0.1", "10.*", -1, "addr_match_cidr_list: list entry \"10.*\" contains invalid characters"},
        {"10.0.0.1", "!10.0.0.0/8", -1, "contains invalid characters"},  // no negation here
        // A malformed entry keeps the list invalid even when a later entry matches.
        {"10.0.0.1", "fe80::1%1,10.0.0.0/8", -1, "list entry \"fe80::1%1\" contains invalid characters"},
        {"10.0.0.1", "10.0.0.0/8,fe80::1%1", -1, "contains invalid characters"},
    };
    for (const auto& c : cases) {
        // Keeps a message from an earlier case from satisfying this one.
        logs.clear();
        EXPECT_EQ(addr_match_cidr_list(c.addr, c.list.c_str()), c.want) << c.list;
        if (c.log != nullptr) {
            EXPECT_NE(joined_logs().find(c.log), std::string::npos) << c.list << "\n" << joined_logs();
        } else {
            // Lower levels may still log here, so only error messages count as a failure.
            for (const auto& l : logs) EXPECT_NE(l.level, SYSLOG_LEVEL_ERROR) << c.list << ": " << l.text;
        }
    }
    // Digits are valid characters, so it is the length that gets this entry refused.
    std::string fifty(50, '1');
    logs.clear();
    EXPECT_EQ(addr_match_cidr_list(nullptr, fifty.c_str()), -1);
    EXPECT_NE(joined_logs().find("\" too long"), std::string::npos);
}

TEST_F(MatchTest, StrictCidrListUnparsableAddress) {
    // A bad address is no fault of the list, so the result is 0, not -1, with a single debug
    // message.
    EXPECT_EQ(addr_match_cidr_list("bogus", "10.0.0.0/8"), 0);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, SYSLOG_LEVEL_DEBUG2);
    EXPECT_NE(logs[0].text.find("addr_match_cidr_list: couldn't parse address bogus"), std::string::npos);
}

TEST_F(MatchTest, ListsAreNotModified) {
    // A writable array, so that splitting the list in place would go through and show. A comma
    // replaced by a null would make the text shorter than the copy taken before the calls.
    char list[] = "10.0.0.0/8,!192.168.0.0/16,*.x";
    const std::string before = list;
    addr_match_list("192.168.1.1", list);
    addr_match_cidr_list("10.0.0.1", list);
    match_host_and_ip("a.x", "10.0.0.1", list);
    EXPECT_EQ(before, list);
}

}  // namespace
}  // namespace velk

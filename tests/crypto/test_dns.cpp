/*
 * Tests the parsing of raw DNS answers into record sets, the decoding and export of SSHFP records,
 * and the checking of host keys against DNS. Msg builds wire-format messages by hand, and
 * rrset_cases() supplies the crafted answers for both the parsing and the truncation tests. Key
 * tests share one generated set of keys and compare with digests computed directly through
 * OpenSSL. For lookups, FakeNameServer answers UDP queries on its own thread;
 * point_resolver_here() must redirect the resolver state to its port before the first lookup.
 * LogCapture takes over the log handler so that messages can be checked too.
 */
#include "crypto/dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "crypto/key.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- Building DNS messages by hand ----

struct Msg {
    // The message so far. Its size is also the offset of the next byte written, which the
    // compression loop case relies on.
    Bytes b;

    // DNS numbers are big-endian, so the high byte goes first: 0x1234 is stored as 12 34.
    Msg& u16(uint16_t v) {
        b.push_back(static_cast<uint8_t>(v >> 8));
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    Msg& u32(uint32_t v) {
        u16(static_cast<uint16_t>(v >> 16));
        return u16(static_cast<uint16_t>(v));
    }
    // Writes the 12-byte header. The default flags 0x8180 mark a response with recursion desired
    // and available and result code 0. The counts are written as given and not compared with what
    // follows, which lets cases announce more records than they hold.
    Msg& header(uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0, uint16_t flags = 0x8180) {
        return u16(0x1234).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
    }
    Msg& name(const std::string& dotted) {
        Bytes n = encode_name(dotted);
        b.insert(b.end(), n.begin(), n.end());
        return *this;
    }
    // The two top bits set mark a compression pointer and the other 14 hold an offset from the
    // start of the message. ptr(12) gives c0 0c, which points just past the header, at the name of
    // the first question.
    Msg& ptr(uint16_t offset) {
        return u16(static_cast<uint16_t>(0xc000 | offset));
    }
    Msg& question(const std::string& n, uint16_t type, uint16_t cls = 1) {
        return name(n).u16(type).u16(cls);
    }
    // Record header after the owner name, then the data.
    Msg& rr(uint16_t type, uint16_t cls, uint32_t ttl, const Bytes& rdata) {
        // The owner name must already have been written with name() or ptr(). The data length
        // comes from rdata itself, so a record's length field agrees with its data here.
        u16(type).u16(cls).u32(ttl).u16(static_cast<uint16_t>(rdata.size()));
        b.insert(b.end(), rdata.begin(), rdata.end());
        return *this;
    }

    // Turns a dotted name into length-prefixed labels closed by a zero byte: "h.example" becomes
    // 01 h 07 example 00, 11 bytes. An empty string gives just the zero byte, the root name.
    // Labels must stay within 63 bytes, since larger length bytes do not mean a plain label.
    static Bytes encode_name(const std::string& dotted) {
        Bytes out;
        size_t start = 0;
        while (start < dotted.size()) {
            size_t dot = dotted.find('.', start);
            if (dot == std::string::npos) dot = dotted.size();
            out.push_back(static_cast<uint8_t>(dot - start));
            out.insert(out.end(), dotted.begin() + static_cast<long>(start),
                       dotted.begin() + static_cast<long>(dot));
            // After the last label dot equals the size, so start lands one past it and the loop
            // ends.
            start = dot + 1;
        }
        out.push_back(0);
        return out;
    }
};

// SSHFP data is one byte of key algorithm, one byte of digest type, then the bare digest with no
// length of its own.
Bytes sshfp(uint8_t alg, uint8_t type, const Bytes& digest) {
    Bytes out = {alg, type};
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
}

// Lengths of 5 and 2 bytes fit neither SHA1 nor SHA256. That does not matter in the response
// tests, which compare record data byte for byte without interpreting it.
const Bytes kDigestA = {0xde, 0xad, 0xbe, 0xef, 0x01};
const Bytes kDigestB = {0x02, 0x03};

// ---- The record set of crafted answers ----

struct RrsetCase {
    const char* what;
    Bytes msg;
    // Expected return code. The fields below are compared only when this is ERRSET_SUCCESS; other
    // cases leave them empty or zero.
    int code;
    std::string owner;
    unsigned int ttl;
    // Data of the records expected in the set, in the order they appear in the answer section.
    std::vector<Bytes> rdatas;
    // Number of RRSIG records expected to be counted apart from rdatas.
    unsigned int nsigs;
};

// Builds the table afresh on each call. Messages listed with ERRSET_SUCCESS must end exactly at
// their last counted record, because the truncation test expects any shorter copy to fail.
std::vector<RrsetCase> rrset_cases() {
    const uint16_t SSHFP = 44, CNAME = 5, RRSIG = 46, SOA = 6;
    std::vector<RrsetCase> cases;
    cases.push_back({"one record",
                     Msg()
                         .header(1, 1)
                         .question("host.example", SSHFP)
                         .ptr(12)
                         .rr(SSHFP, 1, 300, sshfp(1, 1, kDigestA))
                         .b,
                     ERRSET_SUCCESS,
                     "host.example",
                     300,
                     {sshfp(1, 1, kDigestA)},
                     0});
    {
        // alias -> mid -> host; the owner and lifetime are the first record's.
        Msg m;
        // The five answers are two CNAMEs, two SSHFP records and one RRSIG between them. The
        // aliases show up in neither rdatas nor nsigs, and the signature must not split or reorder
        // the two SSHFP entries.
        m.header(1, 5).question("alias.example", SSHFP);
        m.ptr(12).rr(CNAME, 1, 30, Msg::encode_name("mid.example"));
        m.name("mid.example").rr(CNAME, 1, 40, Msg::encode_name("host.example"));
        m.name("host.example").rr(SSHFP, 1, 50, sshfp(2, 1, kDigestA));
        m.name("host.example").rr(RRSIG, 1, 50, Bytes{9, 9, 9});
        m.name("host.example").rr(SSHFP, 1, 50, sshfp(3, 2, kDigestB));
        cases.push_back({"CNAME chain with a signature",
                         m.b,
                         ERRSET_SUCCESS,
                         "alias.example",
                         30,
                         {sshfp(2, 1, kDigestA), sshfp(3, 2, kDigestB)},
                         1});
    }
    {
        Msg m;
        m.header(1, 3).question("h.example", SSHFP);
        // This record is left out of the data, yet as the first answer it still sets the lifetime:
        // the case expects 10, not the 11 of the record that is kept.
        m.ptr(12).rr(SSHFP, 3, 10, sshfp(1, 1, kDigestB));  // class CH
        m.ptr(12).rr(SSHFP, 1, 11, Bytes{});                // empty data
        m.ptr(12).rr(RRSIG, 3, 12, Bytes{1});               // signature of class CH
        cases.push_back(
            {"other classes left out, empty data kept", m.b, ERRSET_SUCCESS, "h.example", 10, {Bytes{}}, 0});
    }
    {
        Msg m;
        m.header(1, 1, 1, 1).question("h.example", SSHFP);
        m.ptr(12).rr(SSHFP, 1, 7, sshfp(1, 2, kDigestA));
        // An SOA holds two names and five 32-bit numbers. With both names the root that is 2 + 20
        // = 22 bytes, so zeros make well-formed data.
        m.name("example").rr(SOA, 1, 7, Bytes(22, 0));
        m.name("ns.example").rr(1, 1, 7, Bytes{127, 0, 0, 1});
        cases.push_back({"authority and additional sections",
                         m.b,
                         ERRSET_SUCCESS,
                         "h.example",
                         7,
                         {sshfp(1, 2, kDigestA)},
                         0});
    }
    {
        Msg m;
        // The SOA sits in the authority section with no answer before it, so the message parses
        // correctly but yields ERRSET_NODATA rather than ERRSET_FAIL.
        m.header(1, 0, 1).question("h.example", SSHFP).name("example").rr(SOA, 1, 7, Bytes(22, 0));
        cases.push_back({"empty answer section", m.b, ERRSET_NODATA, "", 0, {}, 0});
    }
    cases.push_back({"no question",
                     Msg().header(0, 1).ptr(12).rr(SSHFP, 1, 1, sshfp(1, 1, kDigestA)).b,
                     ERRSET_FAIL,
                     "",
                     0,
                     {},
                     0});
    // Both questions are complete and the answer points at the first one, so it is the question
    // count of 2 that gets the message refused.
    cases.push_back({"two questions",
                     Msg()
                         .header(2, 1)
                         .question("a.example", SSHFP)
                         .question("b.example", SSHFP)
                         .ptr(12)
                         .rr(SSHFP, 1, 1, sshfp(1, 1, kDigestA))
                         .b,
                     ERRSET_FAIL,
                     "",
                     0,
                     {},
                     0});
    // After the single record the parser still owes one more and finds the message at its end. The
    // record already read must not be handed out.
    cases.push_back(
        {"more answers counted than present",
         Msg().header(1, 2).question("h.example", SSHFP).ptr(12).rr(SSHFP, 1, 1, sshfp(1, 1, kDigestA)).b,
         ERRSET_FAIL,
         "",
         0,
         {},
         0});
    // 0x3fff is the largest offset a pointer can hold, far beyond this short message.
    cases.push_back(
        {"compression pointer past the end",
         Msg().header(1, 1).question("h.example", SSHFP).ptr(0x3fff).rr(SSHFP, 1, 1, sshfp(1, 1, kDigestA)).b,
         ERRSET_FAIL,
         "",
         0,
         {},
         0});
    {
        // The owner name points at itself.
        Msg m;
        m.header(1, 1).question("h.example", SSHFP);
        // Taken before the pointer is appended, so the pointer's target is its own position: 12
        // bytes of header, 11 of name and 4 of type and class make offset 27.
        uint16_t here = static_cast<uint16_t>(m.b.size());
        m.ptr(here).rr(SSHFP, 1, 1, sshfp(1, 1, kDigestA));
        cases.push_back({"compression loop", m.b, ERRSET_FAIL, "", 0, {}, 0});
    }
    // The answer section is whole, but the header promises an authority record that is not there.
    // Failure is expected, so the sections after the answers have to be walked as well.
    cases.push_back(
        {"authority section cut short",
         Msg().header(1, 1, 1).question("h.example", SSHFP).ptr(12).rr(SSHFP, 1, 1, sshfp(1, 1, kDigestA)).b,
         ERRSET_FAIL,
         "",
         0,
         {},
         0});
    return cases;
}

void expect_rrset(const RrsetCase& c, const unsigned char* msg, int len) {
    // Starts as a non-null value that must not be dereferenced, so the null check on failure
    // proves that the call itself cleared the pointer.
    RrsetInfo* rrset = reinterpret_cast<RrsetInfo*>(1);
    int code = dns_rrset_from_response(msg, len, &rrset);
    // A wrong code leaves this function at once, before the bogus or null pointer could be used.
    ASSERT_EQ(code, c.code);
    if (code != ERRSET_SUCCESS) {
        EXPECT_EQ(rrset, nullptr);
        return;
    }
    ASSERT_NE(rrset, nullptr);
    EXPECT_EQ(rrset->flags, 0u);
    EXPECT_EQ(rrset->rdclass, 1u);
    EXPECT_EQ(rrset->rdtype, 44u);
    EXPECT_STREQ(rrset->name, c.owner.c_str());
    EXPECT_EQ(rrset->ttl, c.ttl);
    // Fatal on mismatch, because the loop below indexes both lists with the expected count.
    ASSERT_EQ(rrset->nrdatas, c.rdatas.size());
    for (size_t i = 0; i < c.rdatas.size(); i++)
        EXPECT_EQ(Bytes(rrset->rdatas[i].data, rrset->rdatas[i].data + rrset->rdatas[i].length), c.rdatas[i])
            << i;
    EXPECT_EQ(rrset->nsigs, c.nsigs);
    // sigs must be null exactly when there are no signatures, not a pointer to an empty array.
    EXPECT_EQ(rrset->sigs == nullptr, c.nsigs == 0);
    // The caller owns a successful result and releases it as a whole, names and data included.
    freerrset(rrset);
}

TEST(DnsResponse, CraftedAnswers) {
    for (const auto& c : rrset_cases()) {
        SCOPED_TRACE(c.what);
        expect_rrset(c, c.msg.data(), static_cast<int>(c.msg.size()));
    }
}

// Cuts each successful message at every length from 0 up to one byte short of complete. This works
// for the case with extra sections too, since losing part of its last additional record has to be
// an error as well.
TEST(DnsResponse, EveryTruncationOfAValidAnswerFails) {
    for (const auto& c : rrset_cases()) {
        if (c.code != ERRSET_SUCCESS) continue;
        for (size_t len = 0; len < c.msg.size(); len++) {
            SCOPED_TRACE(std::string(c.what) + " cut to " + std::to_string(len));
            // A copy of exactly len bytes, so reading past it is caught.
            Bytes cut(c.msg.begin(), c.msg.begin() + static_cast<long>(len));
            RrsetInfo* rrset = nullptr;
            EXPECT_EQ(dns_rrset_from_response(cut.data(), static_cast<int>(len), &rrset), ERRSET_FAIL);
            EXPECT_EQ(rrset, nullptr);
        }
    }
}

TEST(DnsResponse, FreeNullDoesNothing) {
    freerrset(nullptr);
}

TEST(DnsLookup, InvalidParametersAreRefusedBeforeAnyQuery) {
    // Each row breaks one rule: class or type beyond 16 bits (0x10000), class or type 255, which
    // means any in DNS, and a nonzero flags argument.
    struct {
        unsigned int rdclass, rdtype, flags;
    } const cases[] = {
        {0x10000, 44, 0}, {1, 0x10000, 0}, {255, 44, 0}, {1, 255, 0}, {1, 44, 1},
    };
    for (const auto& c : cases) {
        RrsetInfo* rrset = nullptr;
        EXPECT_EQ(getrrsetbyname("h.example", c.rdclass, c.rdtype, c.flags, &rrset), ERRSET_INVAL);
        EXPECT_EQ(rrset, nullptr);
    }
}

// Codes 0 to 5 have their own texts; a value on either side of that range, 6 or -1, gets the
// common fallback.
TEST(DnsResult, Texts) {
    struct {
        int code;
        const char* text;
    } const cases[] = {
        {0, "success"},           {1, "out of memory"},       {2, "general failure"},
        {3, "invalid parameter"}, {4, "name does not exist"}, {5, "data does not exist"},
        {6, "unknown error"},     {-1, "unknown error"},
    };
    for (const auto& c : cases) EXPECT_STREQ(dns_result_text(c.code), c.text) << c.code;
}

// ---- Logged messages ----

struct LogCapture {
    std::vector<std::string> lines;
    // Guards lines, since a message may be logged from a thread other than the one that reads
    // them.
    std::mutex mu;

    // Registers this object's address as the handler context, so it must stay in place while it is
    // alive. The DEBUG3 level lets detailed messages through to the handler.
    LogCapture() {
        log_init("test_dns", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_USER, 1);
        set_log_handler(&LogCapture::handle, this);
    }
    // Takes the handler away before lines is destroyed; otherwise a later message would be written
    // into a dead object.
    ~LogCapture() {
        set_log_handler(nullptr, nullptr);
    }
    // Static so that it can serve as a plain callback. ctx is the pointer given to
    // set_log_handler(), and the text is copied because msg belongs to the logger.
    static void handle(LogLevel, const char* msg, void* ctx) {
        auto* self = static_cast<LogCapture*>(ctx);
        std::lock_guard<std::mutex> lock(self->mu);
        self->lines.emplace_back(msg);
    }
    // Looks for a part of a line among the messages received since construction, so tests make a
    // new LogCapture for each case to keep earlier messages out.
    bool has(const std::string& text) {
        std::lock_guard<std::mutex> lock(mu);
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST(Sshfp, ParseRecordData) {
    struct {
        Bytes rdata;
        int result;
        uint8_t alg, type;
        Bytes digest;
    } const cases[] = {
        {{}, 0, 0, 0, {}},
        {{1}, 0, 0, 0, {}},
        {{1, 2}, 1, 1, 2, {}},
        {{3, 1, 0xaa, 0xbb}, 1, 3, 1, {0xaa, 0xbb}},
        {{0xff, 0xfe, 0}, 1, 0xff, 0xfe, {0}},
    };
    for (const auto& c : cases) {
        // The starting values occur in no row, so outputs that the call left alone would show.
        // Data shorter than two bytes must set both numbers to 0.
        uint8_t alg = 77, type = 77;
        unsigned char* digest = nullptr;
        uint32_t len = 99;
        EXPECT_EQ(
            parse_sshfp_rdata(&alg, &type, &digest, &len, c.rdata.data(), static_cast<int>(c.rdata.size())),
            c.result);
        EXPECT_EQ(alg, c.alg);
        EXPECT_EQ(type, c.type);
        // Even a record with no digest bytes, such as {1, 2}, gives a non-null digest that the
        // caller frees. Unknown numbers like 0xff are passed through, as judging them is not the
        // parser's job.
        if (c.result == 1) {
            ASSERT_NE(digest, nullptr);
            EXPECT_EQ(Bytes(digest, digest + len), c.digest);
            xfree(digest);
        }
    }
}

TEST(Sshfp, NumericHostNames) {
    struct {
        const char* name;
        bool numeric;
    } const cases[] = {
        {"192.0.2.1", true},     {"2001:db8::1", true},        {"::1", true},
        {"host.example", false}, {"192.0.2.1.example", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_numeric_hostname(c.name) != 0, c.numeric) << c.name;
    LogCapture log;
    // A null name counts as numeric, the same answer that makes verify_host_key_dns() skip the
    // lookup for an address.
    EXPECT_NE(is_numeric_hostname(nullptr), 0);
    EXPECT_TRUE(log.has("is_numeric_hostname called with NULL hostname"));
}

// ---- Keys and their digests ----

struct Keys {
    KeyRecord* rsa;
    KeyRecord* dsa;
    KeyRecord* ecdsa;
    KeyRecord* rsa1;
};

const Keys& keys() {
    // Generated on first use and then shared by the tests, because key generation is slow. The
    // values follow the member order of Keys. Tests must not change or free these keys.
    static Keys k = {key_generate(KEY_RSA, 1024), key_generate(KEY_DSA, 1024), key_generate(KEY_ECDSA, 256),
                     key_generate(KEY_RSA1, 1024)};
    return k;
}

// Computes the expected digest directly from the key's public blob with OpenSSL, since the keys
// differ on each run and no digests can be written down in advance.
Bytes blob_digest(const KeyRecord* k, const char* md) {
    unsigned char* blob = nullptr;
    uint32_t len = 0;
    EXPECT_GT(key_to_blob(k, &blob, &len), 0u);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outlen = 0;
    EXPECT_EQ(EVP_Digest(blob, len, out, &outlen, EVP_get_digestbyname(md), nullptr), 1);
    xfree(blob);
    return Bytes(out, out + outlen);
}

std::string hex(const Bytes& b) {
    std::string s;
    char buf[3];
    for (uint8_t c : b) {
        snprintf(buf, sizeof(buf), "%02x", c);
        s += buf;
    }
    return s;
}

TEST(Sshfp, ReadKeyByTypeAndDigestType) {
    // Digest type 0 asks for the default, which comes back as 1 (SHA1) for RSA and DSA but 2
    // (SHA256) for ECDSA. An unknown type such as 3 fails with the algorithm still filled in and
    // the type set to 0. RSA1 has no algorithm number, so both come back 0.
    struct {
        const KeyRecord* key;
        uint8_t digest_type_in;
        int result;
        uint8_t alg, digest_type;
        const char* md;
    } const cases[] = {
        {keys().rsa, 0, 1, 1, 1, "SHA1"},     {keys().rsa, 1, 1, 1, 1, "SHA1"},
        {keys().rsa, 2, 1, 1, 2, "SHA256"},   {keys().rsa, 3, 0, 1, 0, nullptr},
        {keys().dsa, 0, 1, 2, 1, "SHA1"},     {keys().dsa, 2, 1, 2, 2, "SHA256"},
        {keys().ecdsa, 0, 1, 3, 2, "SHA256"}, {keys().ecdsa, 1, 1, 3, 1, "SHA1"},
        {keys().ecdsa, 9, 0, 3, 0, nullptr},  {keys().rsa1, 0, 0, 0, 0, nullptr},
        {keys().rsa1, 1, 0, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(key_type(c.key)) + " digest type " + std::to_string(c.digest_type_in));
        // type is both input and output: it carries the request in and the digest type actually
        // used out.
        uint8_t alg = 77, type = c.digest_type_in;
        // Not a usable address; it only shows whether a failing call really sets the pointer to
        // null.
        unsigned char* digest = reinterpret_cast<unsigned char*>(1);
        uint32_t len = 99;
        EXPECT_EQ(dns_read_key(&alg, &type, &digest, &len, c.key), c.result);
        EXPECT_EQ(alg, c.alg);
        EXPECT_EQ(type, c.digest_type);
        if (c.result == 0) {
            EXPECT_EQ(digest, nullptr);
            EXPECT_EQ(len, 0u);
            continue;
        }
        EXPECT_EQ(Bytes(digest, digest + len), blob_digest(c.key, c.md));
        xfree(digest);
    }
}

std::string export_text(const KeyRecord* k, const char* owner, int generic, int* result) {
    char* out = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&out, &len);
    *result = export_dns_rr(owner, k, f, generic);
    // The stream's buffer and length are only dependable after a flush or close, so the close must
    // come before the string is built.
    fclose(f);
    std::string s(out, len);
    // open_memstream() allocates with malloc, hence free() here and not xfree().
    free(out);
    return s;
}

TEST(Sshfp, ExportRecords) {
    const struct {
        const KeyRecord* key;
        int alg;
    } cases[] = {{keys().rsa, 1}, {keys().dsa, 2}, {keys().ecdsa, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(key_type(c.key));
        // One export writes two lines, SHA1 first and then SHA256.
        std::string sha1 = hex(blob_digest(c.key, "SHA1")), sha256 = hex(blob_digest(c.key, "SHA256"));
        std::string a = std::to_string(c.alg);
        int result = 0;
        EXPECT_EQ(export_text(c.key, "host.example", 0, &result), "host.example IN SSHFP " + a + " 1 " +
                                                                      sha1 + "\nhost.example IN SSHFP " + a +
                                                                      " 2 " + sha256 + "\n");
        EXPECT_EQ(result, 1);
        // The generic form gives the data length before the hex bytes: 2 + 20 = 22 for SHA1 and 2
        // + 32 = 34 for SHA256. The "0" before the algorithm makes it a two-digit hex byte.
        EXPECT_EQ(export_text(c.key, "h", 1, &result), "h IN TYPE44 \\# 22 0" + a + " 01 " + sha1 +
                                                           "\nh IN TYPE44 \\# 34 0" + a + " 02 " + sha256 +
                                                           "\n");
        EXPECT_EQ(result, 1);
    }
}

TEST(Sshfp, ExportOfKeysWithoutRecordForm) {
    // The certificate is made from a separate key object, because certifying changes the key and
    // keys().rsa is shared.
    KeyRecord* cert = key_from_private(keys().rsa);
    ASSERT_EQ(key_to_certified(cert, 0), 0);
    for (const KeyRecord* k :
         {static_cast<const KeyRecord*>(keys().rsa1), static_cast<const KeyRecord*>(cert)}) {
        LogCapture log;
        int result = 1;
        EXPECT_EQ(export_text(k, "h", 0, &result), "");
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(log.has("export_dns_rr: unsupported algorithm and/or digest_type"));
    }
    key_free(cert);
}

// ---- Checking host keys against a scripted name server ----

// Answers SSHFP queries on 127.0.0.1 from a table of names; the resolver of
// this process is pointed at it.
class FakeNameServer {
public:
    struct Answer {
        int rcode;                  // 0, or 3 for a name that does not exist
        std::vector<Bytes> rdatas;  // SSHFP records
    };

    // Binding to port 0 lets the system choose a free port, which getsockname() then reads back.
    // The thread starts last, when the socket it polls is ready.
    FakeNameServer() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
        socklen_t slen = sizeof(sin);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &slen);
        port_ = ntohs(sin.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread is joined before the socket closes, so serve() never polls a closed descriptor.
    // It notices stop_ within about one 50 ms poll.
    ~FakeNameServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }

    void set(const std::string& name, Answer a) {
        std::lock_guard<std::mutex> lock(mu_);
        answers_[name] = std::move(a);
    }
    // Counts received datagrams of at least header size, resends included, so one lookup may add
    // more than one.
    int queries() const {
        return queries_;
    }

    void point_resolver_here() {
        // Has to come first, as it fills _res from the system configuration and would undo the
        // settings below.
        ASSERT_EQ(res_init(), 0);
        _res.nscount = 1;
        _res.nsaddr_list[0].sin_family = AF_INET;
        _res.nsaddr_list[0].sin_port = htons(port_);
        _res.nsaddr_list[0].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _res.retrans = 2;
        _res.retry = 2;
        // Without EDNS0 the queries carry no additional record, which suits replies that announce
        // none.
        _res.options &= ~static_cast<unsigned long>(RES_USE_EDNS0);
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            unsigned char q[512];
            sockaddr_in from{};
            socklen_t flen = sizeof(from);
            ssize_t n = recvfrom(fd_, q, sizeof(q), 0, reinterpret_cast<sockaddr*>(&from), &flen);
            // Drops datagrams too short for a header, and receive errors too, since those give -1.
            if (n < 12) continue;
            // Counted before the reply goes out, so a caller that has its answer already sees its
            // query in the count.
            queries_++;
            Bytes reply = answer(q, static_cast<int>(n));
            if (!reply.empty())
                sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
        }
    }

    Bytes answer(const unsigned char* q, int n) {
        char name[MAXDNAME + 1];
        // Returns how many bytes the name takes up in the query, while name receives the dotted
        // text used as the key of the table.
        int nlen = dn_expand(q, q + n, q + 12, name, sizeof(name));
        if (nlen < 0 || 12 + nlen + 4 > n) return {};
        // Names missing from the table get code 3, name does not exist.
        Answer a{3, {}};
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = answers_.find(name);
            if (it != answers_.end()) a = it->second;
        }
        Msg m;
        // The reply must repeat the query's id, or the resolver would not accept it as the answer.
        m.u16(static_cast<uint16_t>((q[0] << 8) | q[1]));
        // The result code fills the low four bits: 0x8180 with code 3 becomes 0x8183.
        m.u16(static_cast<uint16_t>(0x8180 | a.rcode));
        m.u16(1).u16(static_cast<uint16_t>(a.rdatas.size())).u16(0).u16(0);
        // Echoes the question, name plus 4 bytes of type and class, which also gives ptr(12) below
        // a name to point at.
        m.b.insert(m.b.end(), q + 12, q + 12 + nlen + 4);
        for (const auto& rd : a.rdatas) m.ptr(12).rr(44, 1, 60, rd);
        return m.b;
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    // Guards answers_, which the test fills while the server thread reads it.
    std::mutex mu_;
    std::map<std::string, Answer> answers_;
    std::thread thread_;
};

// Type 1 selects SHA1 and other values SHA256. alg is written as given, so a case can put a
// correct digest under the wrong algorithm.
Bytes sshfp_of(const KeyRecord* k, uint8_t alg, uint8_t type) {
    return sshfp(alg, type, blob_digest(k, type == 1 ? "SHA1" : "SHA256"));
}

TEST(VerifyHostKeyDns, AgainstScriptedRecords) {
    FakeNameServer ns;
    ns.point_resolver_here();
    const KeyRecord* rsa = keys().rsa;
    const KeyRecord* ec = keys().ecdsa;
    // The wrong digests have the proper sizes, 20 and 32 bytes, so they are rejected for their
    // content and not their length.
    Bytes wrong1 = sshfp(1, 1, Bytes(20, 0x11)), wrong3 = sshfp(3, 1, Bytes(20, 0x11));
    Bytes wrong256 = sshfp(3, 2, Bytes(32, 0x22));
    struct {
        const char* name;
        const KeyRecord* key;
        FakeNameServer::Answer answer;
        int result;
        // Compared only when result is 0.
        int flags;
        // Searched for as part of a line. "matching host key" also occurs within "mismatching host
        // key", so flags is what tells those two outcomes apart.
        const char* logged;
    } const cases[] = {
        {"rsa-match.example",
         rsa,
         {0, {sshfp_of(rsa, 1, 1)}},
         0,
         DNS_VERIFY_FOUND | DNS_VERIFY_MATCH,
         "matching host key fingerprint found in DNS"},
        {"rsa-sha256.example",
         rsa,
         {0, {wrong1, sshfp_of(rsa, 1, 2)}},
         0,
         DNS_VERIFY_FOUND | DNS_VERIFY_MATCH,
         "found 2 insecure fingerprints in DNS"},
        {"rsa-mismatch.example",
         rsa,
         {0, {wrong1}},
         0,
         DNS_VERIFY_FOUND,
         "mismatching host key fingerprint found in DNS"},
        // The right digest under the DSA algorithm number is no match.
        {"rsa-as-dsa.example",
         rsa,
         {0, {sshfp_of(rsa, 2, 1)}},
         0,
         DNS_VERIFY_FOUND,
         "mismatching host key fingerprint found in DNS"},
        {"ec-sha1.example",
         ec,
         {0, {sshfp_of(ec, 3, 1), wrong256}},
         0,
         DNS_VERIFY_FOUND | DNS_VERIFY_MATCH,
         "matching host key fingerprint found in DNS"},
        {"ec-sha256.example",
         ec,
         {0, {wrong3, sshfp_of(ec, 3, 2)}},
         0,
         DNS_VERIFY_FOUND | DNS_VERIFY_MATCH,
         "matching host key fingerprint found in DNS"},
        {"short-record.example",
         rsa,
         {0, {Bytes{1}, sshfp_of(rsa, 1, 1)}},
         0,
         DNS_VERIFY_FOUND | DNS_VERIFY_MATCH,
         "Error parsing fingerprint from DNS."},
        // An unknown digest type ends the check even after a match.
        {"unknown-digest.example",
         rsa,
         {0, {sshfp_of(rsa, 1, 1), sshfp(1, 7, Bytes(20, 0))}},
         -1,
         DNS_VERIFY_FOUND,
         "Error calculating key fingerprint."},
        {"nodata.example", rsa, {0, {}}, -1, 0, "DNS lookup error: data does not exist"},
        {"nxdomain.example", rsa, {3, {}}, -1, 0, "DNS lookup error: name does not exist"},
    };
    for (const auto& c : cases) ns.set(c.name, c.answer);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        int flags = -1;
        EXPECT_EQ(verify_host_key_dns(c.name, nullptr, c.key, &flags), c.result);
        if (c.result == 0) {
            EXPECT_EQ(flags, c.flags);
        }
        EXPECT_TRUE(log.has(c.logged));
    }
    // Every name went to the scripted server.
    EXPECT_GE(ns.queries(), static_cast<int>(sizeof(cases) / sizeof(cases[0])));
}

TEST(VerifyHostKeyDns, NumericNamesAreNotLookedUp) {
    FakeNameServer ns;
    ns.point_resolver_here();
    for (const char* name : {"192.0.2.1", "2001:db8::1"}) {
        LogCapture log;
        int flags = -1;
        EXPECT_EQ(verify_host_key_dns(name, nullptr, keys().rsa, &flags), -1);
        // flags is cleared even though the call returns -1.
        EXPECT_EQ(flags, 0);
        EXPECT_TRUE(log.has("skipped DNS lookup for numerical hostname"));
    }
    EXPECT_EQ(ns.queries(), 0);
}

TEST(VerifyHostKeyDns, MissingKeyIsFatal) {
    // The call runs in a child process, so its exit with status 255 does not end the test run.
    EXPECT_EXIT(
        {
            int flags;
            verify_host_key_dns("h.example", nullptr, nullptr, &flags);
        },
        testing::ExitedWithCode(255), "No key to look up!");
}

}  // namespace
}  // namespace velk

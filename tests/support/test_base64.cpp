// Base64 encoding and decoding, the first-word decoder and the line dump.
#include "support/base64.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velk {
namespace {

using Bytes = std::vector<unsigned char>;

// Copies the characters without a terminating NUL, so bytes("") is an empty vector and
// bytes("abc") holds three bytes.
Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

std::string encode(const Bytes& in) {
    // Each started group of 3 bytes becomes 4 characters, and one more byte holds the NUL: 4 bytes
    // need 4 * ((4 + 2) / 3) + 1 = 9.
    std::vector<char> out(4 * ((in.size() + 2) / 3) + 1);
    int n = b64_ntop(in.data(), in.size(), out.data(), out.size());
    EXPECT_GE(n, 0);
    // A negative count must not reach the cast to size_t, where it would turn into a huge length.
    // The marker contains '<', which is outside the alphabet, so it matches no expected text.
    return n < 0 ? std::string("<fail>") : std::string(out.data(), static_cast<size_t>(n));
}

// RFC 4648 section 10 and a few byte patterns that touch every alphabet edge.
struct Vector {
    Bytes raw;
    const char* text;
};

const std::vector<Vector>& vectors() {
    // The last row spells alphabet positions 0 to 7: 00 10 83 splits into the 6-bit values 0, 1,
    // 2, 3, which is ABCD. The row fb ff bf gives 62, 63, 62, 63, which is +/+/.
    static const std::vector<Vector> v = {
        {bytes(""), ""},
        {bytes("f"), "Zg=="},
        {bytes("fo"), "Zm8="},
        {bytes("foo"), "Zm9v"},
        {bytes("foob"), "Zm9vYg=="},
        {bytes("fooba"), "Zm9vYmE="},
        {bytes("foobar"), "Zm9vYmFy"},
        {bytes("abc"), "YWJj"},
        {{0xff}, "/w=="},
        {{0xfb, 0xff, 0xbf}, "+/+/"},
        {{0x00, 0x00, 0x00}, "AAAA"},
        {{0x00, 0x10, 0x83, 0x10, 0x51, 0x87}, "ABCDEFGH"},
    };
    return v;
}

TEST(Base64, KnownVectorsBothWays) {
    for (const auto& v : vectors()) {
        SCOPED_TRACE(v.text);
        EXPECT_EQ(v.text, encode(v.raw));
        unsigned char out[16];
        int n = b64_pton(v.text, out, sizeof(out));
        // Must be an ASSERT: n forms the end of the range below, and -1 would put that end before
        // its start.
        ASSERT_EQ(static_cast<int>(v.raw.size()), n);
        EXPECT_EQ(v.raw, Bytes(out, out + n));
        EXPECT_EQ(n, b64_pton(v.text, nullptr, 0));  // counting only
    }
}

TEST(Base64, EncoderTargetSize) {
    const unsigned char in[4] = {1, 2, 3, 4};
    struct Case {
        size_t len;
        size_t targsize;
        int want;
    };
    // The target must hold the text and its NUL. Three bytes give 4 characters, so size 5 works
    // and size 4 is refused although the characters alone would fit.
    const Case cases[] = {
        {0, 1, 0}, {0, 0, -1}, {3, 5, 4}, {3, 4, -1}, {1, 5, 4}, {1, 4, -1}, {4, 9, 8}, {4, 7, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.len << " into " << c.targsize);
        char out[16];
        memset(out, 'X', sizeof(out));
        EXPECT_EQ(c.want, b64_ntop(in, c.len, out, c.targsize));
        if (c.want >= 0) {
            EXPECT_EQ('\0', out[c.want]);
        }
        // The largest targsize is 9, so this index stays inside the 16 bytes of out.
        EXPECT_EQ('X', out[c.targsize]);  // never writes past the target
    }
}

TEST(Base64, DecoderTable) {
    struct Case {
        const char* text;
        size_t targsize;
        int want;  // -1: refused
        const char* raw;
    };
    const Case cases[] = {
        {"YW\nJ j\r\n", 16, 3, "abc"},
        {" \tYWI=\n", 16, 2, "ab"},
        {"YQ==", 16, 1, "a"},
        {"YQ=\n =  ", 16, 1, "a"},
        {"Y=", 16, -1, nullptr},
        {"YW=", 16, -1, nullptr},
        {"=", 16, -1, nullptr},
        {"YWI", 16, -1, nullptr},
        {"YWJ=", 16, -1, nullptr},  // leftover bits not zero
        {"YR==", 16, -1, nullptr},
        {"YWI=x", 16, -1, nullptr},
        {"YWJj=", 16, -1, nullptr},
        {"YQ==YQ==", 16, -1, nullptr},
        {"YW*j", 16, -1, nullptr},
        {"YWJj\xc3\xa9", 16, -1, nullptr},
        // Exactly enough room, and one byte short.
        {"YQ==", 1, 1, "a"},
        {"YWI=", 2, 2, "ab"},
        {"YWJj", 3, 3, "abc"},
        {"YWJj", 2, -1, nullptr},
        {"YWI=", 1, -1, nullptr},
        {"YQ==", 0, -1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" into " << c.targsize);
        unsigned char out[16];
        int n = b64_pton(c.text, out, c.targsize);
        ASSERT_EQ(c.want, n);
        // Accepted rows have a raw text, so n is positive here. The texts hold no NUL, which lets
        // a plain C string describe them.
        if (c.raw != nullptr) {
            EXPECT_EQ(std::string(c.raw), std::string(reinterpret_cast<char*>(out), n));
        }
    }
}

TEST(Base64, CountingModeSkipsTheLeftoverCheck) {
    // DecoderTable refuses the same text when there is a target. With a null target the length 2
    // comes back, while wrong padding still gives -1.
    EXPECT_EQ(2, b64_pton("YWJ=", nullptr, 0));
    EXPECT_EQ(-1, b64_pton("YW=", nullptr, 0));
}

TEST(Base64, UudecodeTakesTheFirstWord) {
    struct Case {
        const char* text;
        int want;
        Bytes raw;
    };
    // "YW Jj" fails because the word ends at the blank and leaves "YW" without padding. b64_pton
    // by itself would skip that blank.
    const Case cases[] = {
        {"AAAA user@host", 3, {0, 0, 0}}, {"  \tYWJj\tcomment with words", 3, bytes("abc")},
        {"YWJj", 3, bytes("abc")},        {"YW Jj", -1, {}},
        {"YW!j comment", -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char out[8];
        int n = uudecode(c.text, out, sizeof(out));
        ASSERT_EQ(c.want, n);
        if (n > 0) {
            EXPECT_EQ(c.raw, Bytes(out, out + n));
        }
    }
    char text[8];
    const unsigned char raw[3] = {'a', 'b', 'c'};
    EXPECT_EQ(4, uuencode(raw, 3, text, sizeof(text)));
    EXPECT_STREQ("YWJj", text);
}

std::string dump(const Bytes& in) {
    char* mem = nullptr;
    size_t size = 0;
    FILE* fp = open_memstream(&mem, &size);
    dump_base64(fp, in.data(), in.size());
    // The stream must be closed first: mem and size are only brought up to date by a flush or
    // close. The memory then belongs to the caller and is released with free.
    fclose(fp);
    std::string out(mem, size);
    free(mem);
    return out;
}

// Splits an encoding into the expected lines of 70 characters.
std::string lines_of(const std::string& text) {
    std::string out;
    // A text of exactly 140 characters gives two lines and no empty third one.
    for (size_t i = 0; i < text.size(); i += 70) out += text.substr(i, 70) + "\n";
    return out.empty() ? "\n" : out;
}

// Every length must fit the work area, also those short of a whole group.
TEST(Base64, DumpLines) {
    struct Case {
        size_t len;
        size_t want_lines;
    };
    // The lengths sit around the line breaks: 51 bytes make 68 characters and one line, 52 make 72
    // and two, 105 make exactly 140, and 106 make 144 and three. 65536 bytes make 87384
    // characters, so 1249 lines.
    const Case cases[] = {
        {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {51, 1}, {52, 2}, {105, 2}, {106, 3}, {65536, 1249},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        Bytes in(c.len);
        for (size_t i = 0; i < c.len; i++) in[i] = static_cast<unsigned char>(i * 31 + 7);
        std::string got = dump(in);
        EXPECT_EQ(lines_of(encode(in)), got);
        EXPECT_EQ(c.want_lines, static_cast<size_t>(std::count(got.begin(), got.end(), '\n')));
    }
    EXPECT_EQ("YWJj\n", dump(bytes("abc")));
    // 65536 is the largest length accepted. One byte more puts this message in the stream in place
    // of any encoded data.
    EXPECT_EQ("dump_base64: len > 65536\n", dump(Bytes(65537, 1)));
}

}  // namespace
}  // namespace velk

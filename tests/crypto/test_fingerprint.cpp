/*
 * Checks key fingerprints in their three text forms, hex, bubblebabble and random art, and the raw
 * digests behind them. Fixed public key lines are read into key records by read_line(), rendered
 * through fp() and compared with known texts. Other tests feed chosen bytes directly to the two
 * picture and word encoders, where the expected result can be worked out by hand. The last one
 * covers bad arguments, most of which end the process. Key records and returned strings belong to
 * the caller, so each test frees what it gets.
 */
#include "crypto/fingerprint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <openssl/core_names.h>

#include "support/xmalloc.h"

namespace velk {
namespace {

// Fixed keys; the expected texts were computed independently (hashlib over
// the decoded blob and a separate implementation of the two pictures).
constexpr const char* kRsaLine =
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAABAQCflYQXUmZfrCufr+Vqmxj/Sp96WNUEkgwuFLFoK6PKsajuW62euDpkZHexP2cSXaTk/"
    "UxaabrLFlYo0d5GE7z2tv4l0buvz9gLHie5mnejEpwR8mDwJ/RZWkpVPieSViaim+EWv0cyjaSd1SI0nyWxNt2Xib+t7PBtIJ1/"
    "Lh7p6AIcX3x91rSSq3dol6qJoD9bxXTRrgFTkwnj7tHtinn9eFv0tleQHKiqISnOm6/"
    "6U++i4KgnTbUIqXOPKv4FtBMailsRFUO9I5ma/"
    "sxK0WG8YWV0FyQhlSQrejOD3kRZoqaPtqGqwzavet1f8VyviZFLKl+j6/BHrMhMt/DtnoTR";
constexpr const char* kEcLine =
    "ecdsa-sha2-nistp256 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBGENHxkkrQ9wQ5nEfp0piu72Z6KNhu5o8/"
    "Ti4ykZ+YSPSrH3a1ExuGO06amYDjSX6ZCSmVA5a1wSvis1EVuuJJk=";
constexpr const char* kDsaLine =
    "ssh-dss "
    "AAAAB3NzaC1kc3MAAACBAKEhSbLix0S+/SpgNbpe6OTzvbP5asDh8+joQG4VhdJ34H1ZaGuDjCFFk/"
    "5H9FoVx1ofsbTEGvqLG1F2ylxdYqdY56KjFhQfVs4b2C/"
    "dYGh+wqgInFLqRReidUhG9klrva9gPPEwdVeh49ZYxXRHZWNwo6XIbcrF0R4gCiz4+"
    "5rpAAAAFQC0PsSLUr/r8E9D9GRrFTNtT4MJEwAAAIBLeXNMcQdzvvVV8X0VC/SrMx1p/u+qxw2EwHN5FjpyBfpfy/QvfyMB/"
    "J05jO2S4NEObg79k3LCCXWeK56nYGq8eWc/UVyjSbMgkVCgxcuN/NxqihJAxy0iTlHRqpa+nj0A1qb9shR3Dc/"
    "A82tpDBW/"
    "VmMfsEWeIWnwFppAAYLBkwAAAIEAoO69rd+"
    "NClYC2ieuOQx24g9BoZybiq55sZvrW7TU5mu9n5IWws89sH719FavMto3UBi3FNjE5p29U/"
    "kWEMEuS9tMaXui6LTzhbuXMX9wOqphMla6sx/z0zDTZHN6MtT8qmLvTmwxwv7LQKLaKQW3Onm7stVI65ZzZbH9oDr4sfQ=";

// The key starts without a type and key_read() fills it in from the line. It takes a pointer to a
// modifiable char pointer, so it works on a copy and not on the constant text. The caller frees
// the key.
KeyRecord* read_line(const char* line) {
    KeyRecord* k = key_new(KEY_UNSPEC);
    std::string copy(line);
    char* cp = copy.data();
    EXPECT_EQ(key_read(k, &cp), 1) << line;
    return k;
}

// Copies the allocated text into a string and frees it, so comparisons need no cleanup. Not for
// calls expected to fail, as key_fingerprint() exits then.
std::string fp(const KeyRecord* k, FingerprintDigest d, FingerprintFormat f) {
    char* s = key_fingerprint(k, d, f);
    std::string r(s);
    xfree(s);
    return r;
}

TEST(Fingerprint, FixedKeysAllDigestsAndForms) {
    struct {
        const char* line;
        FingerprintDigest digest;
        FingerprintFormat format;
        const char* expect;
    } cases[] = {
        {kRsaLine, FP_MD5, FP_HEX, "27:fd:27:e9:aa:17:5d:53:4c:ce:48:b7:1e:0a:36:3b"},
        {kRsaLine, FP_SHA1, FP_HEX, "df:68:04:f6:c9:1c:d6:90:d3:7b:1f:be:fa:a1:8f:55:e0:d8:81:6c"},
        {kRsaLine, FP_SHA256, FP_HEX,
         "60:05:9a:b8:59:f6:40:32:71:81:94:12:48:e2:ef:a3:b2:71:1d:31:23:09:7f:11:6c:11:2a:fb:d4:7b:55:9e"},
        {kRsaLine, FP_SHA1, FP_BUBBLEBABBLE,
         "xulok-miciz-kyduc-sihyn-bigel-rylyr-vovap-cyfyh-hamet-mebyk-suxax"},
        {kRsaLine, FP_MD5, FP_BUBBLEBABBLE, "xenoz-tonev-nepac-lolyh-fefas-vedor-lolyb-petif-ruxex"},
        {kRsaLine, FP_MD5, FP_RANDOMART,
         "+--[ RSA 2048]----+\n"
         "|              .oo|\n"
         "|             . =+|\n"
         "|           +  .+o|\n"
         "|         .. + = .|\n"
         "|        S oE o o |\n"
         "|         o..o.   |\n"
         "|           .+ .  |\n"
         "|          .. o   |\n"
         "|        .o...    |\n"
         "+-----------------+"},
        {kRsaLine, FP_SHA256, FP_RANDOMART,
         "+--[ RSA 2048]----+\n"
         "|*+==O=...        |\n"
         "|=ooOo+ .         |\n"
         "|.o*.@ o   .      |\n"
         "| o.O B . o .     |\n"
         "|. +.o . S E      |\n"
         "| o.. o .         |\n"
         "|. ooo .          |\n"
         "|.o. ..           |\n"
         "|oo               |\n"
         "+-----------------+"},
        {kEcLine, FP_MD5, FP_HEX, "3b:93:95:80:20:e4:a3:59:e8:93:e6:ea:8e:2b:89:9e"},
        {kEcLine, FP_SHA1, FP_HEX, "ce:27:fa:7d:25:99:dc:73:35:49:b5:5a:d6:b3:10:de:92:7d:ae:d6"},
        {kEcLine, FP_SHA256, FP_HEX,
         "26:eb:7a:fa:8f:43:d1:0b:73:7b:8d:63:b0:4c:82:b4:4f:ba:0d:31:ae:fb:8b:a5:c9:75:21:09:a7:81:f6:c1"},
        {kEcLine, FP_SHA1, FP_BUBBLEBABBLE,
         "xufid-levol-tynon-nilul-fateg-nitoh-puhur-figit-vugol-teret-kyxox"},
        {kEcLine, FP_MD5, FP_RANDOMART,
         "+--[ECDSA  256]---+\n"
         "| .o .            |\n"
         "| o . . .         |\n"
         "|. +   . .        |\n"
         "|.+..     . .     |\n"
         "|o=      S o      |\n"
         "|o .      +       |\n"
         "|.o      =        |\n"
         "|* .      o       |\n"
         "|OE               |\n"
         "+-----------------+"},
        {kDsaLine, FP_MD5, FP_HEX, "06:a8:e3:14:47:85:34:4b:3b:86:c0:46:f6:06:6b:51"},
        {kDsaLine, FP_SHA256, FP_HEX,
         "42:c1:ea:f2:d6:3f:70:e4:1c:71:4c:54:a5:72:fb:6c:17:65:34:32:9a:11:35:ea:20:94:2d:1f:25:e5:3e:22"},
        {kDsaLine, FP_MD5, FP_BUBBLEBABBLE, "xecip-mimic-gocam-huteg-rovam-kebag-koteb-kepuh-cixyx"},
        {kDsaLine, FP_SHA256, FP_RANDOMART,
         "+--[ DSA 1024]----+\n"
         "|     ...o==*+*...|\n"
         "|      o+.o= =.+..|\n"
         "|     ...o+o=o   o|\n"
         "|    ..  +.+o . ..|\n"
         "|   .  .ESo +.  . |\n"
         "|  . . ..= . .o  .|\n"
         "|   o . o      + .|\n"
         "|    o . .    . . |\n"
         "|   .   ...       |\n"
         "+-----------------+"},
    };
    // The key is read anew for each row, so no row depends on what an earlier call did to it.
    for (const auto& c : cases) {
        KeyRecord* k = read_line(c.line);
        EXPECT_EQ(fp(k, c.digest, c.format), c.expect) << c.line << " " << c.digest << "/" << c.format;
        key_free(k);
    }
}

TEST(Fingerprint, RawLengthsAndHexWidths) {
    KeyRecord* k = read_line(kEcLine);
    struct {
        FingerprintDigest digest;
        uint32_t raw_len;
        // Two hex digits per byte and a colon between bytes give 3n - 1 characters: 16 bytes make
        // 47, 20 make 59 and 32 make 95.
        size_t hex_len;
    } cases[] = {{FP_MD5, 16, 47}, {FP_SHA1, 20, 59}, {FP_SHA256, 32, 95}};
    for (const auto& c : cases) {
        // Matches none of the expected lengths, so a length that was never written would show.
        uint32_t len = 99;
        unsigned char* raw = key_fingerprint_raw(k, c.digest, &len);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(len, c.raw_len);
        xfree(raw);
        EXPECT_EQ(fp(k, c.digest, FP_HEX).size(), c.hex_len);
    }
    key_free(k);
}

// A protocol-1 key digests n then e as bare bytes, so it differs from the
// protocol-2 key with the same numbers.
TEST(Fingerprint, ProtocolOneKeyDigestsBareNumbers) {
    KeyRecord* rsa = read_line(kRsaLine);
    KeyRecord* rsa1 = key_new(KEY_RSA1);
    // The numbers are taken from a copy, so that rsa keeps its own and can still be fingerprinted
    // for the comparison below.
    KeyRecord* copy = key_from_private(rsa);
    rsa1->rsa = copy->rsa;
    // rsa1 now owns the numbers. Without this, key_free() would release them with the copy and
    // rsa1 would be left with a dangling pointer.
    copy->rsa = nullptr;
    key_free(copy);
    EXPECT_EQ(fp(rsa1, FP_MD5, FP_HEX), "39:f6:38:a9:5e:4c:59:67:fc:c7:0c:53:b2:a5:6e:dc");
    EXPECT_NE(fp(rsa1, FP_MD5, FP_HEX), fp(rsa, FP_MD5, FP_HEX));
    // The first 20 characters are the header line: 19 columns and the newline. "RSA1" fills the
    // four places in which "RSA" gets a leading space.
    EXPECT_EQ(fp(rsa1, FP_MD5, FP_RANDOMART).substr(0, 20), "+--[RSA1 2048]----+\n");
    key_free(rsa1);
    key_free(rsa);
}

TEST(Fingerprint, BubbleBabbleVectors) {
    // There is one five-letter group per two input bytes plus one more, rounded down: 0 bytes give
    // 1 group, 9 give 5 and 10 give 6. So even empty input yields text, and the rows cover both
    // odd and even lengths.
    struct {
        const char* input;
        const char* expect;
    } cases[] = {
        {"", "xexax"},
        {"1234567890", "xesef-disof-gytuf-katof-movif-baxux"},
        {"Pineapple", "xigak-nyryk-humil-bosek-sonax"},
    };
    for (const auto& c : cases) {
        char* s = fingerprint_to_bubblebabble(reinterpret_cast<const unsigned char*>(c.input),
                                              static_cast<uint32_t>(strlen(c.input)));
        EXPECT_STREQ(s, c.expect) << c.input;
        xfree(s);
    }
    unsigned char md5[16];
    // The values wrap at 256, so i = 7 gives 264, stored as 8. This mixes low and high bytes; only
    // the shape of the result is checked.
    for (int i = 0; i < 16; i++) md5[i] = static_cast<unsigned char>(i * 37 + 5);
    char* s = fingerprint_to_bubblebabble(md5, sizeof(md5));
    std::string text(s);
    xfree(s);
    // Sixteen bytes make 16 / 2 + 1 = 9 groups of 5 letters with 8 dashes between them, 53
    // characters.
    EXPECT_EQ(text.size(), 9 * 5 + 8u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '-'), 8);
}

TEST(Fingerprint, RandomArtMarksAndHeaderCut) {
    KeyRecord* k = read_line(kRsaLine);
    // Each byte 0x33 moves down-right then back up-left: the walk ends where
    // it started, and the end mark wins over the start mark.
    const unsigned char back_and_forth[] = {0x33, 0x33};
    char* art = fingerprint_to_randomart(back_and_forth, sizeof(back_and_forth), k);
    std::string picture(art);
    xfree(art);
    // 0x33 is the bit pairs 11, 00, 11, 00 from the low end, two trips down-right and back. Two
    // bytes therefore visit the cell below and right of the centre four times, and a count of 4 is
    // drawn as "=".
    EXPECT_EQ(picture,
              "+--[ RSA 2048]----+\n"
              "|                 |\n"
              "|                 |\n"
              "|                 |\n"
              "|                 |\n"
              "|        E        |\n"
              "|         =       |\n"
              "|                 |\n"
              "|                 |\n"
              "|                 |\n"
              "+-----------------+");
    // Counters stop at 14 ("^"): twenty visits of one cell still show "^".
    unsigned char many[10];
    memset(many, 0x33, sizeof(many));
    art = fingerprint_to_randomart(many, sizeof(many), k);
    picture = art;
    xfree(art);
    EXPECT_EQ(picture.substr(20 * 6, 20), "|         ^       |\n");
    key_free(k);
}

TEST(Fingerprint, RandomArtHeaderOfLongTypeNameIsCut) {
    KeyRecord* k = read_line(kRsaLine);
    k->type = KEY_RSA_CERT;  // only the header looks at the type here
    // An all-zero digest is enough, since only the header is compared and not the walk.
    unsigned char digest[16] = {};
    char* art = fingerprint_to_randomart(digest, sizeof(digest), k);
    // The type is put back before key_free(), as the record holds a plain RSA key and no
    // certificate.
    k->type = KEY_RSA;
    // In full, "+--[RSA-CERT 2048]" would take 18 characters. The text stops after 16, losing the
    // last digit and the bracket, and dashes fill up to the closing plus sign so that the width
    // stays 19.
    EXPECT_EQ(std::string(art).substr(0, 20), "+--[RSA-CERT 204--+\n");
    xfree(art);
    key_free(k);
}

TEST(FingerprintDeath, BadArguments) {
    KeyRecord* k = read_line(kEcLine);
    // Each exit happens in a child process, so k and len stay usable for the checks that follow.
    EXPECT_EXIT(key_fingerprint_raw(k, static_cast<FingerprintDigest>(7), nullptr),
                ::testing::ExitedWithCode(255), "key_fingerprint_raw: bad digest type 7");
    EXPECT_EXIT(key_fingerprint(k, FP_MD5, static_cast<FingerprintFormat>(5)), ::testing::ExitedWithCode(255),
                "key_fingerprint: bad digest representation 5");
    KeyRecord* unspec = key_new(KEY_UNSPEC);
    uint32_t len = 5;
    // A key without a type is no fatal error at this level: the result is null and the length is
    // reset from 5 to 0. key_fingerprint() below treats that same null as fatal.
    EXPECT_EQ(key_fingerprint_raw(unspec, FP_SHA1, &len), nullptr);
    EXPECT_EQ(len, 0u);
    // The expected message is a regular expression, so its parentheses are escaped.
    EXPECT_EXIT(key_fingerprint(unspec, FP_SHA1, FP_HEX), ::testing::ExitedWithCode(255),
                "key_fingerprint: null from key_fingerprint_raw\\(\\)");
    // Lives on the stack with its fields zeroed, so it must not be passed to key_free(); the same
    // goes for empty below.
    KeyRecord bad{};
    bad.type = static_cast<KeyType>(12);
    EXPECT_EXIT(key_fingerprint_raw(&bad, FP_SHA1, &len), ::testing::ExitedWithCode(255),
                "key_fingerprint_raw: bad key type 12");
    // The type is valid but there are no RSA numbers behind it, so the check passes the type and
    // stops at the missing blob.
    KeyRecord empty{};
    empty.type = KEY_RSA;
    EXPECT_EXIT(key_fingerprint_raw(&empty, FP_SHA1, &len), ::testing::ExitedWithCode(255),
                "key_fingerprint_raw: blob is null");
    key_free(unspec);
    key_free(k);
}

}  // namespace
}  // namespace velk

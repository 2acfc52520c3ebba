// File attributes on the wire and in stat records, status texts, and the
// ls -l style listing line.
#include "transfer/sftp_common.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/bufaux.h"
#include "support/xmalloc.h"

namespace velk {
namespace {

using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using Bytes = std::vector<unsigned char>;

// A buffer owned by the test case.
class Buf {
public:
    Buf() {
        buffer_init(&b);
    }
    // Runs on an early return from a failed ASSERT too, so the test bodies need no cleanup of
    // their own.
    ~Buf() {
        buffer_free(&b);
    }
    // Each object frees its b once; a copy would free the same buffer a second time.
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
    ByteBuffer* get() {
        return &b;
    }
    // Copies what is still unread and consumes nothing, so the buffer can be used further
    // afterwards.
    Bytes bytes() const {
        auto* p = static_cast<const unsigned char*>(buffer_ptr(&b));
        return Bytes(p, p + buffer_len(&b));
    }

private:
    ByteBuffer b;
};

// Fills every field whatever the flags say. A group that is not flagged therefore has a non-zero
// value to lose, and the tests can tell a field that was left out from one that happened to be
// zero.
FileAttributes sample_attrib(uint32_t flags) {
    FileAttributes a;
    attrib_clear(&a);
    a.flags = flags;
    // Eight different bytes, so a swapped half or a reversed order is visible.
    a.size = 0x0102030405060708ULL;
    a.uid = 1001;
    a.gid = 2002;
    a.perm = S_IFREG | 0640;
    a.atime = 0x5f000001;
    a.mtime = 0x5f000002;
    return a;
}

// The length is 4 bytes of flags plus 8 for the size, 8 for uid and gid, 4 for the mode and 8 for
// the two times. All four groups make 4 + 8 + 8 + 4 + 8 = 32.
struct EncodingCase {
    uint32_t flags;
    size_t encoded_len;
};

// Every combination of the four groups, plus bits that carry no fields.
TEST(SftpAttrib, EncodeDecodeRoundTripForEveryGroupCombination) {
    const EncodingCase cases[] = {
        {0, 4},
        {SSH_FILEXFER_ATTR_SIZE, 12},
        {SSH_FILEXFER_ATTR_UIDGID, 12},
        {SSH_FILEXFER_ATTR_PERMISSIONS, 8},
        {SSH_FILEXFER_ATTR_ACMODTIME, 12},
        {SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_PERMISSIONS, 16},
        {SSH_FILEXFER_ATTR_UIDGID | SSH_FILEXFER_ATTR_ACMODTIME, 20},
        {0x0000000f, 32},
        {0x00000040, 4},                // unknown bit: kept, no fields
        {0x0000000f | 0x00000100, 32},  // unknown bit with all groups
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        FileAttributes in = sample_attrib(c.flags);
        Buf b;
        encode_attrib(b.get(), &in);
        EXPECT_EQ(buffer_len(b.get()), c.encoded_len);
        // The returned record is not freed by the tests.
        FileAttributes* out = decode_attrib(b.get());
        // Decoding has to consume exactly what encoding wrote, or the next field of a message
        // would be read from the wrong place.
        EXPECT_EQ(buffer_len(b.get()), 0u);
        EXPECT_EQ(out->flags, c.flags);
        // A group without its flag decodes as 0 although the input had a value: with size and
        // permissions flagged, 16 bytes are written and uid, gid and both times come back as 0.
        EXPECT_EQ(out->size, (c.flags & SSH_FILEXFER_ATTR_SIZE) ? in.size : 0);
        EXPECT_EQ(out->uid, (c.flags & SSH_FILEXFER_ATTR_UIDGID) ? in.uid : 0);
        EXPECT_EQ(out->gid, (c.flags & SSH_FILEXFER_ATTR_UIDGID) ? in.gid : 0);
        EXPECT_EQ(out->perm, (c.flags & SSH_FILEXFER_ATTR_PERMISSIONS) ? in.perm : 0);
        EXPECT_EQ(out->atime, (c.flags & SSH_FILEXFER_ATTR_ACMODTIME) ? in.atime : 0);
        EXPECT_EQ(out->mtime, (c.flags & SSH_FILEXFER_ATTR_ACMODTIME) ? in.mtime : 0);
    }
}

// Pins the exact bytes, which the round trip cannot do: an encoder and a decoder that share a
// wrong byte order would still agree with each other.
TEST(SftpAttrib, EncodingIsBigEndianInGroupOrder) {
    FileAttributes a = sample_attrib(0x0000000f);
    Buf b;
    encode_attrib(b.get(), &a);
    const Bytes expected = {
        0x00, 0x00, 0x00, 0x0f,                          // flags
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // size
        0x00, 0x00, 0x03, 0xe9,                          // uid 1001
        0x00, 0x00, 0x07, 0xd2,                          // gid 2002
        0x00, 0x00, 0x81, 0xa0,                          // mode 0100640
        0x5f, 0x00, 0x00, 0x01,                          // atime
        0x5f, 0x00, 0x00, 0x02,                          // mtime
    };
    EXPECT_EQ(b.bytes(), expected);
}

// The extended bit stays set in the flags, 0x80000004, but neither a pair count nor pairs follow.
// A caller that sets this bit has to append the count itself, as the truncation test does, or a
// decoder would take the next four bytes for it.
TEST(SftpAttrib, EncodeWritesNoExtendedPairs) {
    FileAttributes a = sample_attrib(SSH_FILEXFER_ATTR_EXTENDED | SSH_FILEXFER_ATTR_PERMISSIONS);
    Buf b;
    encode_attrib(b.get(), &a);
    const Bytes expected = {0x80, 0x00, 0x00, 0x04, 0x00, 0x00, 0x81, 0xa0};
    EXPECT_EQ(b.bytes(), expected);
}

// A pair is two strings, each with a 4-byte length in front, so "t" and "d" take 10 bytes.
void put_pair(ByteBuffer* b, const char* type, const char* data) {
    buffer_put_cstring(b, type);
    buffer_put_cstring(b, data);
}

TEST(SftpAttrib, DecodeDiscardsExtendedPairs) {
    Buf b;
    buffer_put_int(b.get(),
                   SSH_FILEXFER_ATTR_EXTENDED | SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_ACMODTIME);
    buffer_put_int64(b.get(), 77);
    buffer_put_int(b.get(), 11);
    buffer_put_int(b.get(), 22);
    // The count of pairs comes after the fixed fields, and exactly that many pairs are skipped.
    buffer_put_int(b.get(), 2);
    put_pair(b.get(), "acl@example.org", "data one");
    // An empty pair is still a pair: its two zero lengths have to be consumed.
    put_pair(b.get(), "", "");
    buffer_put_int(b.get(), 0xdeadbeef);  // the next field of the message
    FileAttributes* a = decode_attrib(b.get());
    // The extended flag is kept in the result although the pairs themselves are dropped.
    EXPECT_EQ(a->flags, SSH_FILEXFER_ATTR_EXTENDED | SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_ACMODTIME);
    EXPECT_EQ(a->size, 77u);
    EXPECT_EQ(a->atime, 11u);
    EXPECT_EQ(a->mtime, 22u);
    EXPECT_EQ(a->uid, 0u);
    EXPECT_EQ(a->perm, 0u);
    // Four bytes left over show that decoding stopped right behind the second pair.
    ASSERT_EQ(buffer_len(b.get()), 4u);
    EXPECT_EQ(buffer_get_int(b.get()), 0xdeadbeef);
}

// A count with its top bit set acts as negative, so no pair is read. Were it taken as a huge
// positive number, decoding would ask the empty buffer for a string and end the process.
TEST(SftpAttrib, DecodeTakesACountOfTwoToThe31AsNoPairs) {
    for (uint32_t count : {0x80000000u, 0xffffffffu}) {
        Buf b;
        buffer_put_int(b.get(), SSH_FILEXFER_ATTR_EXTENDED);
        buffer_put_int(b.get(), count);
        FileAttributes* a = decode_attrib(b.get());
        EXPECT_EQ(a->flags, SSH_FILEXFER_ATTR_EXTENDED);
        EXPECT_EQ(buffer_len(b.get()), 0u);
    }
}

// Decodes a full record first, then one with no groups, and expects zeros. Values left from the
// first call would otherwise pass for attributes of the second file.
TEST(SftpAttrib, DecodeClearsWhatThePreviousCallSet) {
    Buf full;
    FileAttributes in = sample_attrib(0x0000000f);
    encode_attrib(full.get(), &in);
    decode_attrib(full.get());
    Buf empty;
    buffer_put_int(empty.get(), 0);
    FileAttributes* a = decode_attrib(empty.get());
    EXPECT_EQ(a->flags, 0u);
    EXPECT_EQ(a->size, 0u);
    EXPECT_EQ(a->uid, 0u);
    EXPECT_EQ(a->mtime, 0u);
}

// Attributes cut anywhere inside what their flags announce end the process.
TEST(SftpAttribDeathTest, DecodeOfTruncatedAttributesIsFatal) {
    Buf full;
    FileAttributes in = sample_attrib(0x0000000f | SSH_FILEXFER_ATTR_EXTENDED);
    encode_attrib(full.get(), &in);
    // encode_attrib wrote only the flag, so the count and the pair are added by hand. Fields then
    // start at 0, 4, 12, 16, 20, 24, 28 and 32, the pair at 36, and the whole is 46 bytes long.
    buffer_put_int(full.get(), 1);
    put_pair(full.get(), "t", "d");
    const Bytes whole = full.bytes();
    // Cuts inside flags, size, uid, gid, mode, atime, mtime, count, pair.
    for (size_t cut : {size_t{0}, size_t{3}, size_t{4}, size_t{11}, size_t{12}, size_t{16}, size_t{20},
                       size_t{24}, size_t{28}, size_t{32}, size_t{35}, size_t{40}, whole.size() - 1}) {
        SCOPED_TRACE(cut);
        // The statement runs in a child process. Reaching exit(0) there means that the decoder
        // accepted the short input, and the status then differs from the 255 expected.
        EXPECT_EXIT(
            {
                Buf b;
                buffer_append(b.get(), whole.data(), static_cast<uint32_t>(cut));
                decode_attrib(b.get());
                exit(0);
            },
            ExitedWithCode(255), "buffer error");
    }
}

TEST(SftpAttrib, StatConversionsCopyOnlyTheGroupsPresent) {
    struct stat st;
    memset(&st, 0, sizeof(st));
    st.st_size = 123456789012LL;
    st.st_uid = 42;
    st.st_gid = 43;
    st.st_mode = S_IFDIR | 0755;
    st.st_atime = 1000;
    st.st_mtime = 2000;
    // The link count has no place among the attributes; it is set to 7 so that the 0 after the way
    // back proves it was not carried over.
    st.st_nlink = 7;
    FileAttributes a;
    stat_to_attrib(&st, &a);
    EXPECT_EQ(a.flags, 0x0000000fu);
    EXPECT_EQ(a.size, 123456789012ULL);
    EXPECT_EQ(a.uid, 42u);
    EXPECT_EQ(a.gid, 43u);
    EXPECT_EQ(a.perm, static_cast<uint32_t>(S_IFDIR | 0755));
    EXPECT_EQ(a.atime, 1000u);
    EXPECT_EQ(a.mtime, 2000u);

    struct stat back;
    // back is not initialised here, so each field checked below has to be written by
    // attrib_to_stat.
    attrib_to_stat(&a, &back);
    EXPECT_EQ(back.st_size, st.st_size);
    EXPECT_EQ(back.st_uid, st.st_uid);
    EXPECT_EQ(back.st_gid, st.st_gid);
    EXPECT_EQ(back.st_mode, st.st_mode);
    EXPECT_EQ(back.st_atime, st.st_atime);
    EXPECT_EQ(back.st_mtime, st.st_mtime);
    EXPECT_EQ(back.st_nlink, 0u);

    a.flags = SSH_FILEXFER_ATTR_PERMISSIONS;
    // With every byte at 0xff, the zeros below can only come from attrib_to_stat clearing the
    // record before it copies the one flagged group.
    memset(&back, 0xff, sizeof(back));
    attrib_to_stat(&a, &back);
    EXPECT_EQ(back.st_mode, st.st_mode);
    EXPECT_EQ(back.st_size, 0);
    EXPECT_EQ(back.st_uid, 0u);
    EXPECT_EQ(back.st_mtime, 0);
}

// Wire times have 32 bits, so only the low half survives: 0x100000005 becomes 5.
TEST(SftpAttrib, StatToAttribCutsTimesTo32Bits) {
    struct stat st;
    memset(&st, 0, sizeof(st));
    st.st_mtime = static_cast<time_t>(0x100000005LL);
    FileAttributes a;
    stat_to_attrib(&st, &a);
    EXPECT_EQ(a.mtime, 5u);
}

// The two tables differ only for codes 0 and 2. The client text is the one checked outside 0 to 8,
// where negative and very large codes have to give a fixed text as well.
TEST(SftpStatus, ClientAndServerTexts) {
    struct Row {
        int code;
        const char* client;
        const char* server;
    };
    const Row rows[] = {
        {0, "No error", "Success"},
        {1, "End of file", "End of file"},
        {2, "No such file or directory", "No such file"},
        {3, "Permission denied", "Permission denied"},
        {4, "Failure", "Failure"},
        {5, "Bad message", "Bad message"},
        {6, "No connection", "No connection"},
        {7, "Connection lost", "Connection lost"},
        {8, "Operation unsupported", "Operation unsupported"},
    };
    for (const auto& r : rows) {
        EXPECT_STREQ(fx2txt(r.code), r.client) << r.code;
        EXPECT_STREQ(status_to_message(static_cast<uint32_t>(r.code)), r.server) << r.code;
    }
    for (int code : {9, -1, 100, 0x7fffffff}) EXPECT_STREQ(fx2txt(code), "Unknown status") << code;
}

// ---- ls_file ----

class LsFile : public ::testing::Test {
protected:
    // The expected dates are in UTC: 1000000000 falls on 9 September 2001 there. The old value is
    // copied into a string before setenv, which may invalidate the pointer from getenv, and tzset
    // makes the change take effect.
    void SetUp() override {
        const char* tz = getenv("TZ");
        had_tz = tz != nullptr;
        if (had_tz) old_tz = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // An unset TZ and an empty one mean different things, so had_tz decides between setting the
    // old value and removing the variable.
    void TearDown() override {
        if (had_tz)
            setenv("TZ", old_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // A regular file with mode 0644 and one link; all other fields are zero.
    static struct stat file_stat(uid_t uid, gid_t gid, off_t size, time_t mtime) {
        struct stat st;
        memset(&st, 0, sizeof(st));
        st.st_mode = S_IFREG | 0644;
        st.st_nlink = 1;
        st.st_uid = uid;
        st.st_gid = gid;
        st.st_size = size;
        st.st_mtime = mtime;
        return st;
    }

    // ls_file returns an allocated string, which is copied and then released with xfree.
    static std::string line(const char* name, const struct stat& st, int remote, int human) {
        char* s = ls_file(name, &st, remote, human);
        std::string out(s);
        xfree(s);
        return out;
    }

    // The line of a file modified age seconds ago, computed within one
    // second of the clock so that the age is exact.
    static std::string line_at_age(time_t age) {
        for (;;) {
            time_t now = time(nullptr);
            std::string out = line("f", file_stat(0, 0, 0, now - age), 1, 0);
            // If the clock has moved on, ls_file may have seen an age one second larger, enough to
            // turn 15767999 into 15768000. That line is dropped and built again.
            if (time(nullptr) == now) return out;
        }
    }

    bool had_tz = false;
    std::string old_tz;
};

TEST_F(LsFile, WholeLineLayout) {
    struct Case {
        uid_t uid;
        gid_t gid;
        off_t size;
        int remote;
        int human;
        const char* expected;
    };
    const Case cases[] = {
        {0, 0, 1234, 0, 0, "-rw-r--r--    1 root     root         1234 Sep  9  2001 name"},
        {0, 0, 1234, 1, 0, "-rw-r--r--    1 0        0            1234 Sep  9  2001 name"},
        {0, 0, 1536, 0, 1, "-rw-r--r--    1 root     root         1.5K Sep  9  2001 name"},
        {0, 0, 0, 0, 1, "-rw-r--r--    1 root     root           0B Sep  9  2001 name"},
        // Ids without an entry show as numbers, written whole when wider than 8.
        {4000000000u, 4000000001u, 5, 0, 0,
         "-rw-r--r--    1 4000000000 4000000001        5 Sep  9  2001 name"},
        {123456, 7, 123456789012LL, 1, 0, "-rw-r--r--    1 123456   7        123456789012 Sep  9  2001 name"},
    };
    // Remote lines show ids as numbers even where a local name exists. The size is right-aligned
    // in 8 columns, so 123456789012 pushes the date to the right instead of being cut.
    for (const auto& c : cases) {
        // On a system that has an account with this id, its name would be printed, so the row is
        // left out.
        if (c.uid == 4000000000u && (getpwuid(c.uid) != nullptr)) continue;
        EXPECT_EQ(line("name", file_stat(c.uid, c.gid, c.size, 1000000000), c.remote, c.human), c.expected);
    }
}

TEST_F(LsFile, ShortAccountNameIsPaddedToEightColumns) {
    struct passwd* pw = getpwnam("bin");
    if (pw == nullptr || strlen(pw->pw_name) != 3) GTEST_SKIP() << "no three-letter account";
    std::string s = line("x", file_stat(pw->pw_uid, 0, 0, 1000000000), 0, 0);
    // bin is followed by five blanks of padding and one separator, root by four and one.
    EXPECT_THAT(s, HasSubstr(" bin      root     "));
}

TEST_F(LsFile, RecentFilesShowTimeOfDayOlderOnesTheYear) {
    // Half a year is 15768000 seconds.
    EXPECT_THAT(line_at_age(15767999), ::testing::MatchesRegex(".* [0-9][0-9]:[0-9][0-9] f"));
    // The year takes an extra blank in front, which keeps it as wide as the five characters of a
    // time of day.
    EXPECT_THAT(line_at_age(15768000), ::testing::MatchesRegex(".*  [0-9][0-9][0-9][0-9] f"));
    EXPECT_THAT(line_at_age(0), ::testing::MatchesRegex(".* [0-9][0-9]:[0-9][0-9] f"));
    // A time in the future counts as recent.
    EXPECT_THAT(line_at_age(-100000000), ::testing::MatchesRegex(".* [0-9][0-9]:[0-9][0-9] f"));
}

TEST_F(LsFile, ExactTimeFields) {
    EXPECT_EQ(line("f", file_stat(0, 0, 0, 0), 1, 0),
              "-rw-r--r--    1 0        0               0 Jan  1  1970 f");
    time_t now = time(nullptr);
    struct tm tm;
    // UTC here matches the zone set by the fixture, and %e pads a one-digit day with a blank as
    // the listing does.
    gmtime_r(&now, &tm);
    char expected[32];
    strftime(expected, sizeof(expected), "%b %e %H:%M", &tm);
    std::string s = line("f", file_stat(0, 0, 0, now), 1, 0);
    if (time(nullptr) / 60 == now / 60) {
        EXPECT_THAT(s, HasSubstr(std::string(" ") + expected + " f"));
    }
}

TEST_F(LsFile, LineIsCutTo1023Characters) {
    std::string name(2000, 'n');
    std::string s = line(name.c_str(), file_stat(0, 0, 0, 1000000000), 1, 0);
    EXPECT_EQ(s.size(), 1023u);
    // The cut takes the end of the name; the fields in front of it stay whole.
    EXPECT_EQ(s.substr(0, 15), "-rw-r--r--    1");
}

TEST_F(LsFile, ModeTextOfOtherTypes) {
    struct stat st = file_stat(0, 0, 0, 1000000000);
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 12;
    EXPECT_EQ(line("d", st, 1, 0), "drwxr-xr-x   12 0        0               0 Sep  9  2001 d");
    st.st_mode = S_IFLNK | 0777;
    // The link count has three columns. 1 and 12 both end at column 15, while 1234 needs a fourth
    // and moves the rest of the line by one.
    st.st_nlink = 1234;
    EXPECT_EQ(line("l", st, 1, 0), "lrwxrwxrwx  1234 0        0               0 Sep  9  2001 l");
}

}  // namespace
}  // namespace velk

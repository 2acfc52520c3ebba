/*
 * Checks three string helpers: strmode turns a file mode into text, strtonum parses a number
 * within limits, and timingsafe_bcmp compares bytes for equality. The first two run over tables,
 * the third over copies of one array with a single byte changed. Buffers, the error pointer and
 * errno get marker values before a call, so that a stray or missing write shows up.
 */
#include "support/bsd_string.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace velk {
namespace {

TEST(Strmode, TypesAndPermissionLetters) {
    // The set-id and sticky bits share a place with the execute bit: the letter is lower case if
    // execute is also set and upper case if not, so 04755 gives rws and 04644 gives rwS. A mode
    // without a file type starts with '?'.
    const struct {
        mode_t mode;
        const char* text;
    } cases[] = {
        {S_IFREG | 0644, "-rw-r--r-- "},  {S_IFREG | 0755, "-rwxr-xr-x "},  {S_IFDIR | 0700, "drwx------ "},
        {S_IFLNK | 0777, "lrwxrwxrwx "},  {S_IFIFO | 0600, "prw------- "},  {S_IFCHR | 0620, "crw--w---- "},
        {S_IFBLK | 0660, "brw-rw---- "},  {S_IFSOCK | 0755, "srwxr-xr-x "}, {0 | 0644, "?rw-r--r-- "},
        {S_IFREG | 04755, "-rwsr-xr-x "}, {S_IFREG | 04644, "-rwSr--r-- "}, {S_IFREG | 02755, "-rwxr-sr-x "},
        {S_IFREG | 02644, "-rw-r-Sr-- "}, {S_IFDIR | 01777, "drwxrwxrwt "}, {S_IFDIR | 01776, "drwxrwxrwT "},
        {S_IFREG | 07000, "---S--S--T "}, {S_IFREG | 07777, "-rwsrwsrwt "},
    };
    for (const auto& c : cases) {
        // The text takes 10 characters, a blank and the NUL, which is 12 bytes. The thirteenth is
        // the guard.
        char buf[13];
        memset(buf, 'X', sizeof(buf));
        strmode(c.mode, buf);
        EXPECT_STREQ(buf, c.text) << std::oct << c.mode;
        EXPECT_EQ(buf[12], 'X') << "wrote past 12 bytes";
    }
}

TEST(Strtonum, ResultsAndErrorTexts) {
    // Leading blanks and a plus sign are accepted, but text after the digits is not, so "0x10" and
    // "5 " are invalid. A minimum above the maximum is invalid too. Overflow of long long is
    // reported like a value outside the limits.
    const struct {
        const char* text;
        long long min, max;
        long long value;
        const char* err;  // null on success
        int err_no;
    } cases[] = {
        {"42", 1, 100, 42, nullptr, 0},
        {"1", 1, 100, 1, nullptr, 0},
        {"100", 1, 100, 100, nullptr, 0},
        {"-5", -10, 10, -5, nullptr, 0},
        {"  +7", 0, 10, 7, nullptr, 0},
        {"12a", 1, 100, 0, "invalid", EINVAL},
        {"", 1, 100, 0, "invalid", EINVAL},
        {"abc", 1, 100, 0, "invalid", EINVAL},
        {"0x10", 0, 100, 0, "invalid", EINVAL},
        {"5 ", 0, 100, 0, "invalid", EINVAL},
        {"5", 10, 1, 0, "invalid", EINVAL},
        {"200", 1, 100, 0, "too large", ERANGE},
        {"0", 1, 100, 0, "too small", ERANGE},
        {"-1", 0, 100, 0, "too small", ERANGE},
        {"9223372036854775807", LLONG_MIN, LLONG_MAX, LLONG_MAX, nullptr, 0},
        {"-9223372036854775808", LLONG_MIN, LLONG_MAX, LLONG_MIN, nullptr, 0},
        {"9223372036854775808", LLONG_MIN, LLONG_MAX, 0, "too large", ERANGE},
        {"-9223372036854775809", LLONG_MIN, LLONG_MAX, 0, "too small", ERANGE},
    };
    for (const auto& c : cases) {
        // A marker instead of null, so that success has to store null itself.
        const char* err = "unset";
        errno = 1234;
        long long v = strtonum(c.text, c.min, c.max, &err);
        EXPECT_EQ(v, c.value) << '"' << c.text << '"';
        if (c.err == nullptr) {
            EXPECT_EQ(err, nullptr) << '"' << c.text << '"';
            EXPECT_EQ(errno, 1234) << "errno kept on success: \"" << c.text << '"';
        } else {
            EXPECT_STREQ(err, c.err) << '"' << c.text << '"';
            EXPECT_EQ(errno, c.err_no) << '"' << c.text << '"';
        }
    }
    // The error text is optional.
    EXPECT_EQ(strtonum("200", 1, 100, nullptr), 0);
    EXPECT_EQ(errno, ERANGE);
}

TEST(TimingsafeBcmp, ZeroOnlyForEqualBytesOtherwiseOne) {
    unsigned char a[64], b[64];
    for (size_t i = 0; i < sizeof(a); i++) a[i] = b[i] = static_cast<unsigned char>(i * 7 + 3);
    EXPECT_EQ(timingsafe_bcmp(a, b, sizeof(a)), 0);
    EXPECT_EQ(timingsafe_bcmp(a, b, 0), 0);
    for (size_t pos : {size_t{0}, size_t{31}, size_t{63}}) {
        // Flips the lowest bit, the highest bit and the whole byte. The result must be exactly 1
        // each time, not a value that depends on the difference.
        for (unsigned char flip : {0x01, 0x80, 0xff}) {
            // Undoes the previous flip, so that a and b differ in one byte.
            memcpy(b, a, sizeof(a));
            b[pos] ^= flip;
            EXPECT_EQ(timingsafe_bcmp(a, b, sizeof(a)), 1) << pos << " " << int(flip);
            // With length pos the changed byte is just outside the range. For pos 0 nothing is
            // compared, which counts as equal.
            EXPECT_EQ(timingsafe_bcmp(a, b, pos), 0) << "bytes before the difference";
        }
    }
}

}  // namespace
}  // namespace velk

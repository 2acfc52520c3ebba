/*
 * Table-driven tests of fmt_scaled, which writes a byte count as a short text with a unit letter,
 * and of scan_scaled, which reads such a text back. Both return 0, or -1 with errno set, and the
 * tables pin the rounding, the accepted spellings and the error codes. The last test feeds the
 * output of the first function into the second and bounds the difference by the rounding of the
 * unit in use.
 */
#include "support/scaled.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace velk {
namespace {

TEST(FmtScaled, FormatsTable) {
    const struct {
        long long number;
        const char* text;
    } cases[] = {
        {0, "0B"},
        {1, "1B"},
        {1000, "1000B"},
        {1023, "1023B"},
        {-1023, "-1023B"},
        {1024, "1.0K"},
        {1536, "1.5K"},
        {-1536, "-1.5K"},
        {1075, "1.0K"},              // 1.049K
        {1126, "1.1K"},              // 1.0996K rounds up
        {10239, "10.0K"},            // 9.999K: the tenth carries into the whole
        {99 * 1024 + 1000, "100K"},  // 99.98K rounds into the whole format
        {100 * 1024, "100K"},
        {100 * 1024 + 600, "101K"},  // 100.59K rounds to the nearest whole
        {1048575, "1024K"},          // just below 1M
        {-(1048575LL), "-1024K"},
        {1048576, "1.0M"},
        {5LL << 30, "5.0G"},
        {3LL << 40, "3.0T"},
        {7LL << 50, "7.0P"},
        {1LL << 60, "1.0E"},
        {LLONG_MAX, "8.0E"},
        {-LLONG_MAX, "-8.0E"},
    };
    for (const auto& c : cases) {
        // The extra byte at the end keeps its 'X' unless a write goes past the area the function
        // may use.
        char buf[FMT_SCALED_STRSIZE + 1];
        memset(buf, 'X', sizeof(buf));
        // Stops the test on failure, since buf might then hold no NUL and the string comparison
        // would run off its end.
        ASSERT_EQ(fmt_scaled(c.number, buf), 0) << c.number;
        EXPECT_STREQ(buf, c.text) << c.number;
        EXPECT_EQ(buf[FMT_SCALED_STRSIZE], 'X') << "wrote past the 7-byte area for " << c.number;
    }
}

// The magnitude of LLONG_MIN is one more than LLONG_MAX and does not fit a long long, while
// -LLONG_MAX still formats as "-8.0E" in the table above.
TEST(FmtScaled, MostNegativeNumberIsOutOfRange) {
    char buf[FMT_SCALED_STRSIZE];
    // Cleared so that an ERANGE left by earlier code cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(fmt_scaled(LLONG_MIN, buf), -1);
    EXPECT_EQ(errno, ERANGE);
}

TEST(ScanScaled, AcceptsTable) {
    const struct {
        const char* text;
        long long value;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"  \t42", 42},
        {"+42", 42},
        {"-42", -42},
        {"1.9", 1},  // without a unit the fraction is dropped
        {"10B", 10},
        {"1K", 1024},
        {"1k", 1024},
        {"1.5K", 1536},
        {"-1.5K", -1536},
        {"1.05K", 1075},
        {".5M", 512 * 1024},
        {"2m", 2LL << 20},
        {"3G", 3LL << 30},
        {"1t", 1LL << 40},
        {"1P", 1LL << 50},
        {"7E", 7LL << 60},
        {"-7e", -(7LL << 60)},
        {"1K ", 1024},                      // white space after the unit ends it
        {"0.99999999999999999999K", 1023},  // digits past the 19th are ignored
        {"0.9999999999999999999K", 1023},   // 19 fraction digits, more than 63 bits
        {"7.9999999999999999999E", LLONG_MAX},
        {"1.7E", (1LL << 60) + (7LL << 60) / 10},  // full precision at the largest unit
        {"6.5E", 13LL << 59},
        {"9223372036854775807", LLONG_MAX},
        {"-9223372036854775807", -LLONG_MAX},
        {"00000000000000000001", 1},  // 20 digits
    };
    for (const auto& c : cases) {
        // No row expects -999, so a call that returns 0 without storing a result is noticed.
        long long v = -999;
        ASSERT_EQ(scan_scaled(c.text, &v), 0) << '"' << c.text << "\" errno " << errno;
        EXPECT_EQ(v, c.value) << '"' << c.text << '"';
    }
}

TEST(ScanScaled, RejectsTable) {
    const struct {
        const char* text;
        // EINVAL stands for a malformed text, such as two points or two signs; ERANGE for an
        // unknown unit letter, too many digits or a value beyond long long.
        int err;
    } cases[] = {
        {"1.2.3", EINVAL},
        {"1..K", EINVAL},
        {"+-1", EINVAL},
        {"--1", EINVAL},
        {"1KB", EINVAL},
        {"1K2", EINVAL},
        {"12x", ERANGE},  // unknown unit
        {"1 K", ERANGE},
        {"12Z", ERANGE},
        {"000000000000000000001", ERANGE},  // 21 digits
        {"9223372036854775808", ERANGE},
        {"8E", ERANGE},
        {"-8E", ERANGE},
        {"9007199254740992K", ERANGE},  // 2^53 K = 2^63
    };
    for (const auto& c : cases) {
        long long v = -999;
        errno = 0;
        EXPECT_EQ(scan_scaled(c.text, &v), -1) << '"' << c.text << '"';
        EXPECT_EQ(errno, c.err) << '"' << c.text << '"';
        EXPECT_EQ(v, -999) << "result untouched for \"" << c.text << '"';
    }
}

// What fmt_scaled writes reads back to within its rounding (half a unit).
TEST(ScanScaled, ReadsBackFormattedValues) {
    for (long long n : {1536LL, 1LL << 20, 123456789LL, 5LL << 40, -(3LL << 30)}) {
        char buf[FMT_SCALED_STRSIZE];
        ASSERT_EQ(fmt_scaled(n, buf), 0);
        long long back = 0;
        ASSERT_EQ(scan_scaled(buf, &back), 0) << buf;
        // Finds the largest power of 1024 not above |n|. For 123456789 the limit is 120563, so
        // unit goes 1, 1024, 1048576 and stops; "118M" reads back as 123731968, which is 275179
        // off and within the allowed 524288.
        long long unit = 1;
        while (unit <= (n < 0 ? -n : n) / 1024) unit *= 1024;
        EXPECT_LE(std::llabs(back - n), unit / 2) << n << " -> " << buf << " -> " << back;
    }
}

}  // namespace
}  // namespace velk

/*
 * Compares the escaped forms that strnvis and strvisx produce under different flag sets with
 * literal expectations, and checks the return value when the output buffer is too small.
 */
#include "support/vis.h"

#include <gtest/gtest.h>

#include <string>

namespace velk {
namespace {

// Here size is the limit told to strnvis, not the size of out, so it must not exceed 1024. The
// input ends at its first NUL.
std::string enc(const std::string& in, int flags, size_t size = 1024, int* ret = nullptr) {
    char out[1024];
    int r = strnvis(out, in.c_str(), size, flags);
    if (ret != nullptr) *ret = r;
    return out;
}

TEST(Vis, Table) {
    const int safe = VIS_SAFE | VIS_OCTAL;
    const int sys = VIS_OCTAL | VIS_TAB | VIS_NL | VIS_CSTYLE;
    struct {
        const char* in;
        int flags;
        const char* out;
    } cases[] = {
        {"plain text!", safe, "plain text!"},
        {"a\tb\nc\rd\ae\bf", safe, "a\tb\nc\rd\ae\bf"},
        {"back\\slash", safe, "back\\\\slash"},
        {"esc\x1b", safe, "esc\\033"},
        {"\x7f\x80\xff", safe, "\\177\\200\\377"},
        {"a\tb\nc\rd\ae\bf\vg\fh", sys, "a\\tb\\nc\\rd\\ae\\bf\\vg\\fh"},
        {"sp ace", sys, "sp ace"},
        {"\x01", sys, "\\001"},
        // The meta forms (no octal flag).
        {"\x01", 0, "\\^A"},
        {"\x7f", 0, "\\^?"},
        {"\xc1", 0, "\\M-A"},
        {"\x81", 0, "\\M^A"},
        {"\xa0", 0, "\\240"},
        {"\x01", VIS_NOSLASH, "^A"},
        {" ", VIS_SP, "\\040"},
        {" ", VIS_SP | VIS_CSTYLE, "\\s"},
        {"*?[#x", VIS_GLOB | VIS_OCTAL, "\\052\\077\\133\\043x"},
    };
    for (const auto& c : cases) EXPECT_EQ(enc(c.in, c.flags), c.out) << "input " << c.in;
}

TEST(Vis, NulInCStyleCountedRange) {
    char out[32];
    const char in[] = {'\0', '1', '\0'};
    // The first NUL is followed by a digit and takes all three octal digits, as "\0" and "1" would
    // read as one number; the last one stays short: 4 + 1 + 2 = 7.
    EXPECT_EQ(strvisx(out, in, 3, VIS_CSTYLE), 7);
    EXPECT_STREQ(out, "\\0001\\0");
}

TEST(Vis, StrnvisNeverSplitsAnEscape) {
    int ret = 0;
    // Room for "ab" and the NUL only: the four-character escape is left out whole.
    EXPECT_EQ(enc("ab\x01", VIS_OCTAL, 5, &ret), "ab");
    // The result is the length the full output needs, 2 + 4, even when it was cut; size 7 is the
    // smallest that holds it with the NUL.
    EXPECT_EQ(ret, 6);
    EXPECT_EQ(enc("ab\x01", VIS_OCTAL, 7, &ret), "ab\\001");
    EXPECT_EQ(ret, 6);
}

}  // namespace
}  // namespace velk

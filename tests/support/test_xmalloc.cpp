/*
 * Exercises the checked allocators: normal use returns usable blocks, while zero sizes,
 * overflowing products, a null free and exhausted memory end the process with status 255 and a
 * message.
 */
#include "support/xmalloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "support/log.h"

namespace velk {
namespace {

TEST(Xmalloc, Allocations) {
    auto* p = static_cast<unsigned char*>(xcalloc(4, 8));
    for (int i = 0; i < 32; i++) EXPECT_EQ(p[i], 0);
    p = static_cast<unsigned char*>(xrealloc(p, 2, 64));
    // The last byte of the 2 * 64 = 128 requested, so a block that was not enlarged can show up
    // under a memory checker.
    p[127] = 1;
    xfree(p);
    p = static_cast<unsigned char*>(xrealloc(nullptr, 3, 5));  // null block: fresh allocation
    memset(p, 1, 15);
    xfree(p);
    char* s = xstrdup("abc");
    EXPECT_STREQ(s, "abc");
    xfree(s);
    char* out = nullptr;
    EXPECT_EQ(xasprintf(&out, "%d-%s", 42, "x"), 4);
    EXPECT_STREQ(out, "42-x");
    xfree(out);
}

TEST(XmallocDeath, Failures) {
    // Messages are regular expressions, hence the escaped star. 2 * 2^63 wraps to 0, which
    // xrealloc reports as zero size and xcalloc as overflow; 3 * 2^63 wraps to 2^63, and xrealloc
    // reports the overflow.
    struct {
        void (*call)();
        const char* msg;
    } cases[] = {
        {[] { xmalloc(0); }, "xmalloc: zero size"},
        {[] { xcalloc(0, 1); }, "xcalloc: zero size"},
        {[] { xcalloc(1, 0); }, "xcalloc: zero size"},
        {[] { xcalloc(2, size_t{1} << 63); }, "xcalloc: nmemb \\* size > SIZE_T_MAX"},
        {[] { xrealloc(nullptr, 0, 8); }, "xrealloc: zero size"},
        {[] { xrealloc(nullptr, 3, size_t{1} << 63); }, "xrealloc: nmemb \\* size > SIZE_T_MAX"},
        {[] { xrealloc(nullptr, 2, size_t{1} << 63); }, "xrealloc: zero size"},
        {[] { xfree(nullptr); }, "xfree: NULL pointer given as argument"},
        {[] { xmalloc(SIZE_MAX - 4096); }, "xmalloc: out of memory"},
    };
    for (const auto& c : cases) EXPECT_EXIT(c.call(), ::testing::ExitedWithCode(255), c.msg);
}

}  // namespace
}  // namespace velk

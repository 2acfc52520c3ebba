// Parsing of the copy protocol's time records.
#include "transfer/copy_proto.h"

#include <gtest/gtest.h>

#include <cstring>

namespace velk {
namespace {

// Feeds single time-record lines to parse_time_record and checks either the two parsed times or
// the exact error text. A nullptr error marks a row that has to parse; the other rows compare only
// the text, which names the first field that did not end as it should.
TEST(ParseTimeRecord, Table) {
    struct Case {
        const char* line;
        const char* error;  // nullptr: parsed
        long mtime;
        long atime;
    };
    const Case cases[] = {
        {"T1262304000 0 981158400 0", nullptr, 1262304000, 981158400},
        {"T0 0 0 0", nullptr, 0, 0},
        {"T4102444800 0 4102444800 0", nullptr, 4102444800L, 4102444800L},
        {"T-100 0 -100 0", nullptr, -100, -100},
        // A time before 1970 as PuTTY's pscp writes it: the 64-bit pattern of -100.
        {"T18446744073709551516 0 1798354781 0", nullptr, -100, 1798354781},
        {"T18446744073709551616 0 0 0", "mtime.sec not delimited", 0, 0},
        {"Tx 0 0 0", "mtime.sec not delimited", 0, 0},
        {"T1 0 2 0 ", "atime.usec not delimited", 0, 0},
        {"T1 0", "mtime.usec not delimited", 0, 0},
        {"T1,0 2 0", "mtime.sec not delimited", 0, 0},
        {"T1 x 2 0", "mtime.usec not delimited", 0, 0},
        {"T1 0 99999999999999999999999 0", "atime.sec not delimited", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // No row expects 7, so an output that the parser left untouched would show up as a
        // mismatch.
        long mtime = 7;
        long atime = 7;
        const char* error = parse_time_record(c.line, &mtime, &atime);
        if (c.error == nullptr) {
            ASSERT_EQ(error, nullptr) << error;
            EXPECT_EQ(mtime, c.mtime);
            EXPECT_EQ(atime, c.atime);
        } else {
            // A null error here would mean the line was accepted, and stops the test at that row.
            ASSERT_NE(error, nullptr);
            EXPECT_STREQ(error, c.error);
        }
    }
}

}  // namespace
}  // namespace velk

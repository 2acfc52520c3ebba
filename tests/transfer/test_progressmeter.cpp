// The progress line's pieces and its layout at the default width.
#include "transfer/progressmeter.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace velk {
namespace {

// Checks the text of sizes and rates, then draws whole progress lines into a pipe and compares
// them column by column. draw puts the pipe in place of descriptor 1 while the meter starts,
// refreshes and stops, and the layout test slices the returned line at fixed columns.
TEST(ProgressMeter, SizesAndRates) {
    struct Case {
        off_t bytes;
        const char* size;
        const char* rate;
    };
    const Case cases[] = {
        {0, "   0  ", "  0.0KB"},
        {1000, "1000  ", "  1.0KB"},
        {9999, "9999  ", "  9.8KB"},
        {10000, "  10KB", "  9.8KB"},
        {1048576 * 50LL, "  50MB", " 50.0MB"},
        {1LL << 50, "1024TB", "1024.0TB"},
    };
    // Sizes change unit at 10000, rates earlier: 9999 / 1024 is 9.76, shown as 9.8KB.
    for (const Case& c : cases) {
        char buf[32];
        format_size(buf, sizeof(buf), c.bytes);
        EXPECT_STREQ(buf, c.size) << c.bytes;
        format_rate(buf, sizeof(buf), c.bytes);
        EXPECT_STREQ(buf, c.rate) << c.bytes;
    }
}

// Draws one line with descriptor 1 on a pipe (no terminal: width 80).
std::string draw(const char* label, off_t total, off_t done) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    int saved = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    off_t counter = 0;
    start_progress_meter(label, total, &counter);
    // The meter was given the address of counter, so this assignment is how it learns of progress.
    counter = done;
    refresh_progress_meter();
    stop_progress_meter();
    // Both this restore and the close of fds[1] are needed: read reports the end only once no
    // write end is open.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fds[1]);
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return out;
}

TEST(ProgressMeter, LineLayout) {
    EXPECT_EQ(progress_read_window_width(), 80);
    std::string line = draw("some/file", 1000, 1000);
    // Outside the foreground: only the explicit refresh draws, and no newline.
    ASSERT_EQ(line.size(), 80u) << line;
    EXPECT_EQ(line.substr(0, 46), "\rsome/file" + std::string(36, ' '));
    EXPECT_EQ(line.substr(46, 6), " 100% ");
    EXPECT_EQ(line.substr(52, 6), "1000  ");
    EXPECT_EQ(line.substr(59, 10), "  1.0KB/s ");

    std::string longname(100, 'n');
    // A total of 0 counts as complete, and the name is cut to 45 columns.
    line = draw(longname.c_str(), 0, 0);
    ASSERT_EQ(line.size(), 80u);
    EXPECT_EQ(line.substr(0, 46), "\r" + std::string(45, 'n'));
    EXPECT_EQ(line.substr(46, 6), " 100% ");

    line = draw("half", 2000, 1000);
    EXPECT_EQ(line.substr(46, 6), "  50% ");
    // The last 11 columns, 69 to 79, hold the time left.
    EXPECT_EQ(line.substr(69), "  00:01 ETA");
}

}  // namespace
}  // namespace velk

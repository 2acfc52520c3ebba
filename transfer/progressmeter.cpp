// The transfer progress line: label, percentage, amount, smoothed rate and
// time left, redrawn from a one-second timer.
#include "transfer/progressmeter.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "support/atomicio.h"
#include "support/port.h"

namespace velk {

namespace {

// Draws a single status line for one transfer, driven by a one-shot alarm that its own handler
// arms again. start_progress_meter stores the caller's counter pointer and total in
// namespace-level state, draws once and starts the timer; later ticks read the counter, derive
// speed and time left, and write the line. Because that state is shared, one transfer can be shown
// at a time. stop_progress_meter must run before the counter goes out of scope.
constexpr int DEFAULT_WINSIZE = 80;
constexpr int MAX_WINSIZE = 512;
constexpr int PADDING = 1;  // the trailing byte of the line buffer
constexpr int UPDATE_INTERVAL = 1;
constexpr int STALL_TIME = 5;
constexpr double AVERAGE_WEIGHT = 0.9;
// Room the label leaves for percentage, size, rate and time.
constexpr int FIELDS_WIDTH = 35;

time_t start;
time_t last_update;
const char* file;
off_t end_pos;
off_t cur_pos;
off_t* counter;
long stalled;
int bytes_per_second;
int win_size;
// Set on SIGWINCH and cleared on SIGALRM, so a resize takes effect at the next tick.
volatile sig_atomic_t win_resized;

constexpr char unit[] = " KMGT";

// tcgetpgrp fails when standard output is not a terminal, so redirected or backgrounded runs draw
// nothing while the timer keeps ticking.
int output_is_foreground() {
    pid_t ctty_pgrp = tcgetpgrp(STDOUT_FILENO);
    if (ctty_pgrp == -1) return 0;
    return getpgrp() == ctty_pgrp;
}

void read_window_size() {
    win_size = progress_read_window_width() + PADDING;
}

void update_progress_meter(int);

void note_window_resized(int) {
    win_resized = 1;
}

void update_progress_meter(int) {
    // The handler can land between a failed call and the caller's look at errno, so errno is put
    // back on the way out.
    int save_errno = errno;
    if (win_resized) {
        read_window_size();
        win_resized = 0;
    }
    if (output_is_foreground()) refresh_progress_meter();
    mysignal(SIGALRM, update_progress_meter);
    alarm(UPDATE_INTERVAL);
    errno = save_errno;
}

void append(char* buf, int bufsize, const char* piece) {
    size_t used = strlen(buf);
    // With no room beyond the terminator the piece is dropped; otherwise snprintf cuts it to fit.
    if (used + 1 >= static_cast<size_t>(bufsize)) return;
    snprintf(buf + used, static_cast<size_t>(bufsize) - used, "%s", piece);
}

}  // namespace

int progress_read_window_width() {
    struct winsize winsize;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &winsize) != -1 && winsize.ws_col != 0)
        return std::min(static_cast<int>(winsize.ws_col), MAX_WINSIZE);
    return DEFAULT_WINSIZE;
}

void format_rate(char* buf, int size, off_t bytes) {
    int i;
    // Works in hundredths to get one decimal. 2048000 becomes 204800000, then 200000, then 195,
    // and prints as "  2.0MB". Rates below 1000 still move up to KB, so 500 prints as "  0.5KB".
    bytes *= 100;
    for (i = 0; bytes >= 100 * 1000 && unit[i] != 'T'; i++) bytes = (bytes + 512) / 1024;
    if (i == 0) {
        i++;
        bytes = (bytes + 512) / 1024;
    }
    snprintf(buf, static_cast<size_t>(size), "%3lld.%1lld%c%s", static_cast<long long>(bytes + 5) / 100,
             static_cast<long long>(bytes + 5) / 10 % 10, unit[i], i ? "B" : " ");
}

void format_size(char* buf, int size, off_t bytes) {
    int i;
    // Up to 9999 the plain byte count fits four digits; 10000 becomes "  10KB".
    for (i = 0; bytes >= 10000 && unit[i] != 'T'; i++) bytes = (bytes + 512) / 1024;
    snprintf(buf, static_cast<size_t>(size), "%4lld%c%s", static_cast<long long>(bytes), unit[i],
             i ? "B" : " ");
}

void refresh_progress_meter() {
    char buf[MAX_WINSIZE + 1];
    off_t transferred = *counter - cur_pos;
    cur_pos = *counter;
    time_t now = time(nullptr);
    off_t bytes_left = end_pos - cur_pos;

    double elapsed;
    if (bytes_left > 0) {
        elapsed = static_cast<double>(now - last_update);
    } else {
        elapsed = static_cast<double>(now - start);
        // The final line shows the average rate of the whole transfer.
        transferred = end_pos;
        bytes_per_second = 0;
    }

    double cur_speed =
        elapsed != 0 ? static_cast<double>(transferred) / elapsed : static_cast<double>(transferred);
    cur_speed = static_cast<int>(cur_speed);
    // Each tick keeps nine tenths of the old rate: 1000 followed by a tick at 2000 gives about
    // 1100. A zero rate takes the new speed whole.
    if (bytes_per_second != 0)
        bytes_per_second =
            static_cast<int>(bytes_per_second * AVERAGE_WEIGHT + cur_speed * (1.0 - AVERAGE_WEIGHT));
    else
        bytes_per_second = static_cast<int>(cur_speed);

    buf[0] = '\0';
    // An 80-column terminal gives win_size 81 and a label field of 46 bytes, one of them the
    // carriage return.
    int file_len = win_size - FIELDS_WIDTH;
    if (file_len > 0) {
        int len = snprintf(buf, static_cast<size_t>(file_len) + 1, "\r%s", file);
        if (len < 0) len = 0;
        if (len >= file_len + 1) len = file_len;
        for (int i = len; i < file_len; i++) buf[i] = ' ';
        buf[file_len] = '\0';
    }

    int percent = end_pos == 0
                      ? 100
                      : static_cast<int>(static_cast<float>(cur_pos) / static_cast<float>(end_pos) * 100);
    char piece[64];
    snprintf(piece, sizeof(piece), " %3d%% ", percent);
    append(buf, win_size, piece);

    format_size(piece, sizeof(piece), cur_pos);
    append(buf, win_size, piece);
    append(buf, win_size, " ");

    format_rate(piece, sizeof(piece), static_cast<off_t>(bytes_per_second));
    append(buf, win_size, piece);
    append(buf, win_size, "/s ");

    if (transferred == 0)
        stalled += static_cast<long>(elapsed);
    else
        stalled = 0;

    if (stalled >= STALL_TIME) {
        append(buf, win_size, "- stalled -");
    } else if (bytes_per_second == 0 && bytes_left) {
        // Caught here so that the division by bytes_per_second below cannot be by zero.
        append(buf, win_size, "  --:-- ETA");
    } else {
        long seconds =
            bytes_left > 0 ? static_cast<long>(bytes_left / bytes_per_second) : static_cast<long>(elapsed);
        long hours = seconds / 3600;
        seconds -= hours * 3600;
        long minutes = seconds / 60;
        seconds -= minutes * 60;
        if (hours != 0)
            snprintf(piece, sizeof(piece), "%ld:%02ld:%02ld", hours, minutes, seconds);
        else
            snprintf(piece, sizeof(piece), "  %02ld:%02ld", minutes, seconds);
        append(buf, win_size, piece);
        append(buf, win_size, bytes_left > 0 ? " ETA" : "    ");
    }

    // Pad to the width: short pieces at narrow widths still fill the line.
    size_t len = strlen(buf);
    // One byte of win_size is the terminator, which is not written.
    size_t want = static_cast<size_t>(win_size - 1);
    while (len < want) buf[len++] = ' ';
    buf[want] = '\0';
    atomicio(vwrite, STDOUT_FILENO, buf, want);
    last_update = now;
}

void start_progress_meter(const char* f, off_t filesize, off_t* ctr) {
    // The state must be complete before the first draw and before the alarm is armed, since both
    // read it.
    start = last_update = time(nullptr);
    file = f;
    end_pos = filesize;
    cur_pos = 0;
    counter = ctr;
    stalled = 0;
    bytes_per_second = 0;

    read_window_size();
    if (output_is_foreground()) refresh_progress_meter();

    mysignal(SIGALRM, update_progress_meter);
    mysignal(SIGWINCH, note_window_resized);
    alarm(UPDATE_INTERVAL);
}

void stop_progress_meter() {
    // Cancelling the alarm first keeps a tick from drawing in the middle of the final line.
    alarm(0);
    if (!output_is_foreground()) return;
    // Draw the final line unless the last tick already showed the end.
    if (cur_pos != end_pos) refresh_progress_meter();
    atomicio(vwrite, STDOUT_FILENO, const_cast<char*>("\n"), 1);
}

}  // namespace velk

// One-line progress display of a single transfer on standard output, redrawn
// every second from SIGALRM while the process is in the terminal's foreground.
#pragma once

#include <sys/types.h>

namespace velk {

// counter is the caller's running byte count; label and counter must stay
// valid until stop_progress_meter.
void start_progress_meter(const char* f, off_t filesize, off_t* ctr);
void refresh_progress_meter();
void stop_progress_meter();

// The pieces of the line, exposed for tests: "%4lld%c%s" and "%3lld.%1lld%c%s".
void format_size(char* buf, int size, off_t bytes);
void format_rate(char* buf, int size, off_t bytes);
// Terminal width (columns of descriptor 1, 80 when unknown, at most 512).
int progress_read_window_width();

}  // namespace velk

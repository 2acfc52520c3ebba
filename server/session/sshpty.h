// Pseudo-terminals of sessions: opening a pair, handing the slave to the
// user, making it the controlling terminal, window sizes, and giving it back.
#pragma once

#include <cstddef>
#include <cstdint>

struct passwd;

namespace velk {

// Opens a pair and puts the slave's path (truncated to namebuflen) into
// namebuf. 1 on success, 0 with an error line.
int pty_allocate(int* ptyfd, int* ttyfd, char* namebuf, size_t namebuflen);

// Gives the slave back to root, closed to everyone else.
void pty_release(const char* tty);

// In the program's child: a new session with the slave as its controlling
// terminal. Failures are only logged.
void pty_make_controlling_tty(int* ttyfd, const char* tty);

// Only the low 16 bits of each value reach the terminal; -1 is ignored.
void pty_change_window_size(int ptyfd, uint32_t row, uint32_t col, uint32_t xpixel, uint32_t ypixel);

// The slave becomes the user's, group tty with mode 0620 (without that group:
// the user's group, 0600). Failures are fatal except on a read-only file
// system where the device is already safe.
void pty_setowner(struct passwd* pw, const char* tty);

}  // namespace velk

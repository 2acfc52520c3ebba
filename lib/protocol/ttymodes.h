// Terminal modes of a pseudo-terminal request: the client encodes its
// terminal's settings as opcode/argument pairs; the daemon applies them to
// the new terminal.
#pragma once

struct termios;

namespace velk {

// Appends the encoded settings of tiop, or else of the terminal fd, to the
// packet being built (a string in protocol 2, raw bytes in protocol 1).
void tty_make_modes(int fd, struct termios* tiop);
// Reads the encoded settings from the packet being read and applies them to
// fd. Protocol 1: *n_bytes_ptr holds the bytes left in the packet; protocol 2
// reads the length itself. On return it holds the bytes the stream took.
void tty_parse_modes(int fd, int* n_bytes_ptr);

}  // namespace velk

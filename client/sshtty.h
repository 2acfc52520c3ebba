// Raw mode of the local terminal on descriptor 0, entered while a session
// with a pseudo-terminal runs and left on every way out.
#pragma once

struct termios;

namespace velk {

// quiet: no message when the terminal cannot be read or set.
void enter_raw_mode(int quiet);
void leave_raw_mode(int quiet);
// The attributes saved when raw mode was entered, while it is on; else none.
struct termios* get_saved_tio();

}  // namespace velk

// Terminal reader with the BSD readpassphrase(3) interface, which glibc lacks.
#pragma once

#include <cstddef>

namespace velk {

constexpr int RPP_ECHO_OFF = 0x00;     // turn off echo (the default)
constexpr int RPP_ECHO_ON = 0x01;      // leave echo on
constexpr int RPP_REQUIRE_TTY = 0x02;  // fail when no terminal can be opened
constexpr int RPP_FORCELOWER = 0x04;   // fold letters to lower case
constexpr int RPP_FORCEUPPER = 0x08;   // fold letters to upper case
constexpr int RPP_SEVENBIT = 0x10;     // clear the eighth bit
constexpr int RPP_STDIN = 0x20;        // read standard input, write no prompt

// Reads one line (without its end) into buf, at most bufsiz - 1 bytes.
// Returns buf, or null with errno set.
char* readpassphrase(const char* prompt, char* buf, size_t bufsiz, int flags);

}  // namespace velk

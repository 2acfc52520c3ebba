// In fuzz builds a fatal error or disconnect is an expected outcome of bad
// input: cleanup_exit jumps back to the target instead of ending the process.
#pragma once

#include <csetjmp>

namespace velk {

extern std::jmp_buf fuzz_exit_env;
extern bool fuzz_exit_armed;

}  // namespace velk

// Use at the top of LLVMFuzzerTestOneInput; the body after it may end in
// fatal(). Resources allocated by the body before such an exit leak, so
// targets keep them in static storage that each run resets.
#define VELK_FUZZ_GUARD()                                  \
    do {                                                   \
        velk::fuzz_exit_armed = true;                      \
        if (setjmp(velk::fuzz_exit_env) != 0) return 0;    \
    } while (0)

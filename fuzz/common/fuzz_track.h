// Memory a run leaves behind when a fatal error jumps out of it: targets
// whose every run may end that way record the run's allocations and release
// what is still live at its end, so long runs keep a flat footprint.
#pragma once

#include "fuzz/common/fuzz_exit.h"

namespace velk {

// Starts recording this run's allocations (malloc and new alike).
void fuzz_track_begin();
// Frees every recorded allocation still live and stops recording. What the
// run kept in static storage is gone with it: targets reset such pointers.
void fuzz_track_release();

}  // namespace velk

// As VELK_FUZZ_GUARD, with the run's allocations released when a fatal
// error jumps back; a run that returns by itself calls fuzz_track_release.
#define VELK_FUZZ_GUARD_TRACKED()               \
    do {                                        \
        velk::fuzz_exit_armed = true;           \
        velk::fuzz_track_begin();               \
        if (setjmp(velk::fuzz_exit_env) != 0) { \
            velk::fuzz_track_release();         \
            return 0;                           \
        }                                       \
    } while (0)

#include "client/mux_stub.h"

#include "client/clientstate.h"
#include "support/log.h"

namespace velk {

// stub: replaced when the multiplexing client lands. No master can be reached
// yet: ordinary sessions connect by themselves, control commands fail.
void muxclient(const char* path) {
    if (muxclient_command != 0 && muxclient_command != SSHMUX_COMMAND_OPEN &&
        muxclient_command != SSHMUX_COMMAND_STDIO_FWD)
        fatal("%s: multiplexing is not available in this build yet (control path %.100s)", "muxclient", path);
    debug("%s: multiplexing is not available in this build yet (control path %.100s)", "muxclient", path);
}

}  // namespace velk

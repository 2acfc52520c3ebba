// Multiplexing client: hands this invocation to a running master.
// stub: replaced when the multiplexing client lands.
#pragma once

namespace velk {

// Returns only when the caller must connect by itself.
void muxclient(const char* path);

}  // namespace velk

// One pass of a connection loop over the channel table, as the client and
// the daemon run it, without waiting: prepare the sets, look at the
// descriptors, service the channels and queue their output as packets.
#pragma once

namespace velk {

void fuzz_channel_pass();

}  // namespace velk

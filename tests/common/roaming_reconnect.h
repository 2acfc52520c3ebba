// The roaming reconnect hook that programs supply, for tests: it answers 1
// (no resume, as in the daemon) unless a test installs its own answer.
#pragma once

namespace velk {

extern int (*test_roaming_reconnect)();

}  // namespace velk

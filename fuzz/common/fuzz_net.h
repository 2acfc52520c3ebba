// Targets whose input opens listeners or connections run them in a network
// namespace of their own, where they disturb nothing else on the machine.
#pragma once

namespace velk {

// Enters a new network namespace with its loopback up; false when there is
// no privilege for one (the process stays in the machine's network).
bool fuzz_private_network();

}  // namespace velk

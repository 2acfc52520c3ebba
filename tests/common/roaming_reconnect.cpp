#include "tests/common/roaming_reconnect.h"

#include "protocol/roaming.h"

namespace velk {

int (*test_roaming_reconnect)() = nullptr;

int wait_for_roaming_reconnect() {
    return test_roaming_reconnect != nullptr ? test_roaming_reconnect() : 1;
}

}  // namespace velk

// Fuzz targets never reconnect a roaming session.
#include "protocol/roaming.h"

namespace velk {

int wait_for_roaming_reconnect() {
    return 1;
}

}  // namespace velk

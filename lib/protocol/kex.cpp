#include "protocol/kex.h"

namespace velk {

DirectionKeys* current_keys[MODE_MAX] = {nullptr, nullptr};

DirectionKeys* kex_get_newkeys(int mode) {
    DirectionKeys* ret = current_keys[mode];
    current_keys[mode] = nullptr;
    return ret;
}

}  // namespace velk

#include "crypto/compat_flags.h"

namespace velk {

uint32_t datafellows = 0;

}  // namespace velk

// Unit tests end like a stateless tool: fatal() exits with its status, which
// death tests observe.
#include <unistd.h>

#include "support/log.h"

namespace velk {

void cleanup_exit(int status) {
    _exit(status);
}

}  // namespace velk

/*
 * Ends the process through _exit, so atexit handlers and stdio flushing are skipped.
 */
#include <unistd.h>

#include "support/log.h"

namespace velk {

void cleanup_exit(int status) {
    _exit(status);
}

}  // namespace velk

/*
 * Keeps its descriptor sets in static variables, so channel_prepare_select gets the same ones back
 * on each pass.
 */
#include "fuzz/common/fuzz_loop.h"

#include <sys/time.h>

#include <cstdint>
#include <cstring>

#include "protocol/channels.h"
#include "protocol/fdset.h"
#include "support/misc.h"

namespace velk {

void fuzz_channel_pass() {
    static FdWord* rset = nullptr;
    static FdWord* wset = nullptr;
    static uint32_t nalloc = 0;
    int maxfd = 0;
    channel_prepare_select(&rset, &wset, &maxfd, &nalloc, nullptr, 0);
    struct timeval tv = {0, 0};
    if (fdset_select(maxfd, rset, wset, &tv) < 0) {
        // After a failed select the sets don't tell what is ready; cleared, they report no
        // descriptor to the channels.
        memset(rset, 0, nalloc);
        memset(wset, 0, nalloc);
    }
    channel_after_select(rset, wset);
    channel_output_poll();
}

}  // namespace velk

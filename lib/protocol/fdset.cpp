#include "protocol/fdset.h"

#include <sys/select.h>

namespace velk {

namespace {

constexpr FdWord bit_of(int fd) {
    return static_cast<FdWord>(1UL << (static_cast<unsigned>(fd) % FDSET_WORD_BITS));
}

}  // namespace

size_t fdset_words(int maxfd) {
    if (maxfd < 0) return 1;
    return (static_cast<size_t>(maxfd) + 1 + FDSET_WORD_BITS - 1) / FDSET_WORD_BITS;
}

void fdset_set(int fd, FdWord* set) {
    if (fd < 0 || set == nullptr) return;
    set[static_cast<unsigned>(fd) / FDSET_WORD_BITS] |= bit_of(fd);
}

void fdset_clr(int fd, FdWord* set) {
    if (fd < 0 || set == nullptr) return;
    set[static_cast<unsigned>(fd) / FDSET_WORD_BITS] &= ~bit_of(fd);
}

int fdset_isset(int fd, const FdWord* set) {
    if (fd < 0 || set == nullptr) return 0;
    return (set[static_cast<unsigned>(fd) / FDSET_WORD_BITS] & bit_of(fd)) != 0;
}

int fdset_select(int maxfd, FdWord* readset, FdWord* writeset, struct timeval* tv) {
    // The kernel takes bit arrays of any length; fd_set is the same layout
    // cut at FD_SETSIZE, so the larger arrays pass through unchanged.
    return select(maxfd + 1, reinterpret_cast<fd_set*>(readset), reinterpret_cast<fd_set*>(writeset), nullptr,
                  tv);
}

}  // namespace velk

// Descriptor sets for select loops that grow past the C library's fixed
// FD_SETSIZE: arrays of fd_mask words, bit n standing for descriptor n. The C
// library's FD_SET/FD_ISSET are never used on them (the fortified versions
// abort above 1023).
#pragma once

#include <sys/select.h>
#include <sys/time.h>

#include <cstddef>

namespace velk {

using FdWord = fd_mask;
constexpr int FDSET_WORD_BITS = static_cast<int>(sizeof(FdWord) * 8);
static_assert(FDSET_WORD_BITS == 64, "descriptor sets are made of 64-bit words");

// Words needed to hold descriptors 0..maxfd.
size_t fdset_words(int maxfd);
void fdset_set(int fd, FdWord* set);
void fdset_clr(int fd, FdWord* set);
int fdset_isset(int fd, const FdWord* set);
// select(2) over sets sized for maxfd; either set may be null.
int fdset_select(int maxfd, FdWord* readset, FdWord* writeset, struct timeval* tv);

}  // namespace velk

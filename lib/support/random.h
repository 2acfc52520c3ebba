// The process-wide generator of non-key random values: an RC4 keystream keyed
// from the crypto library and rekeyed every 2^24 bytes. The names stay inside
// the namespace: the C library declares functions of the same names.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk {

// Returns only when the crypto library matches the build and is seeded.
void seed_rng();
// Rekeys from fresh library bytes; a child that keeps drawing after a fork
// must call it, or it repeats its parent's values.
void arc4random_stir();
uint32_t arc4random();
void arc4random_buf(void* buf, size_t n);
// Uniform in [0, upper_bound); 0 without drawing for a bound below 2.
uint32_t arc4random_uniform(uint32_t upper_bound);

}  // namespace velk

#include "fuzz/common/fuzz_track.h"

#include <sanitizer/allocator_interface.h>

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace velk {

namespace {

// Open addressing over the addresses; the hooks run inside the allocator
// and must not allocate. A run that outgrows the table just leaks the rest.
constexpr size_t SLOTS = size_t{1} << 17;
void* const TOMBSTONE = reinterpret_cast<void*>(uintptr_t{1});
void* slots[SLOTS];
// The slots filled this run, in order, so a release visits only those.
size_t filled[SLOTS / 2];
size_t used;
// Volatile: the allocator reads it from inside the calls below, which the
// compiler cannot see. Per thread: only the run's own thread records; the
// fuzzer's own threads allocate and free at any time.
thread_local volatile bool recording;
bool hooks_installed;

size_t slot_of(const volatile void* p) {
    auto v = reinterpret_cast<uintptr_t>(p);
    return static_cast<size_t>((v >> 4) * 0x9E3779B97F4A7C15ULL >> 47) & (SLOTS - 1);
}

void on_malloc(const volatile void* p, size_t) {
    if (!recording || p == nullptr || used >= SLOTS / 2) return;
    for (size_t i = slot_of(p);; i = (i + 1) & (SLOTS - 1)) {
        if (slots[i] == nullptr || slots[i] == TOMBSTONE) {
            slots[i] = const_cast<void*>(p);
            filled[used++] = i;
            return;
        }
    }
}

void on_free(const volatile void* p) {
    if (!recording || p == nullptr) return;
    for (size_t i = slot_of(p); slots[i] != nullptr; i = (i + 1) & (SLOTS - 1)) {
        if (slots[i] == p) {
            slots[i] = TOMBSTONE;
            return;
        }
    }
}

// The library keeps caches (fetched algorithms, method stores, error state)
// that it fills on first use, whichever run that is: its allocations are
// never recorded, so a release cannot take them. What it allocates for the
// program and a fatal error leaves behind is a small leak.
void* openssl_malloc(size_t n, const char*, int) {
    bool was = recording;
    recording = false;
    void* p = malloc(n);
    recording = was;
    return p;
}

void* openssl_realloc(void* p, size_t n, const char*, int) {
    bool was = recording;
    recording = false;
    void* q = realloc(p, n);
    recording = was;
    return q;
}

void openssl_free(void* p, const char*, int) {
    free(p);
}

// Before main, so before the library's first allocation.
__attribute__((constructor)) void route_openssl_allocations() {
    if (CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free) != 1) abort();
}

}  // namespace

void fuzz_track_begin() {
    if (!hooks_installed) {
        __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
        hooks_installed = true;
    }
    recording = true;
}

void fuzz_track_release() {
    recording = false;
    for (size_t k = 0; k < used; k++) {
        void*& s = slots[filled[k]];
        if (s != nullptr && s != TOMBSTONE) free(s);
        s = nullptr;
    }
    used = 0;
}

}  // namespace velk

/*
 * Wraps the C allocation functions so that callers need no failure checks: zero sizes, products
 * too large for size_t, failed allocations and freeing null all end in fatal.
 */
#include "support/xmalloc.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/log.h"

namespace velk {

void* xmalloc(size_t size) {
    if (size == 0) fatal("xmalloc: zero size");
    void* ptr = malloc(size);
    if (ptr == nullptr) fatal("xmalloc: out of memory (allocating %lu bytes)", static_cast<unsigned long>(size));
    return ptr;
}

void* xcalloc(size_t nmemb, size_t size) {
    if (nmemb == 0 || size == 0) fatal("xcalloc: zero size");
    // Dividing avoids the overflow being tested for; nmemb is known to be nonzero here.
    if (SIZE_MAX / nmemb < size) fatal("xcalloc: nmemb * size > SIZE_T_MAX");
    void* ptr = calloc(1, nmemb * size);
    if (ptr == nullptr)
        fatal("xcalloc: out of memory (allocating %lu bytes)", static_cast<unsigned long>(size * nmemb));
    return ptr;
}

void* xrealloc(void* ptr, size_t nmemb, size_t size) {
    size_t new_size = nmemb * size;  // wraps modulo 2^64 before the checks, as intended
    // This also keeps a zero nmemb out of the division below. A product that wraps to exactly 0 is
    // reported here as a zero size.
    if (new_size == 0) fatal("xrealloc: zero size");
    if (SIZE_MAX / nmemb < size) fatal("xrealloc: nmemb * size > SIZE_T_MAX");
    // A null ptr makes this a first allocation, which read_groups relies on for its initially
    // empty list.
    void* new_ptr = ptr == nullptr ? malloc(new_size) : realloc(ptr, new_size);
    if (new_ptr == nullptr)
        fatal("xrealloc: out of memory (new_size %lu bytes)", static_cast<unsigned long>(new_size));
    return new_ptr;
}

void xfree(void* ptr) {
    if (ptr == nullptr) fatal("xfree: NULL pointer given as argument");
    free(ptr);
}

char* xstrdup(const char* str) {
    size_t len = strlen(str) + 1;
    char* cp = static_cast<char*>(xmalloc(len));
    memcpy(cp, str, len);
    return cp;
}

int xasprintf(char** ret, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int i = vasprintf(ret, fmt, ap);
    va_end(ap);
    // On success the string belongs to the caller, who releases it with xfree.
    if (i < 0 || *ret == nullptr) fatal("xasprintf: could not allocate memory");
    return i;
}

}  // namespace velk

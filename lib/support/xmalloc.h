// Allocation wrappers: never return null; every failure ends the program.
#pragma once

#include <cstddef>

namespace velk {

void* xmalloc(size_t size);
void* xcalloc(size_t nmemb, size_t size);
void* xrealloc(void* ptr, size_t nmemb, size_t size);
void xfree(void* ptr);
char* xstrdup(const char* str);
int xasprintf(char** ret, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace velk

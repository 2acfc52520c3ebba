// Wildcard patterns and texts from outside (user and host names against
// configuration patterns): the input is the pattern, a NUL byte, then the
// text; both also go through the list and host forms.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "support/match.h"

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* begin = reinterpret_cast<const char*>(data);
    const char* nul = static_cast<const char*>(memchr(begin, '\0', size));
    std::string pattern(begin, nul != nullptr ? static_cast<size_t>(nul - begin) : size);
    std::string text = nul != nullptr ? std::string(nul + 1, begin + size) : std::string();
    text.resize(strnlen(text.c_str(), text.size()));
    match_pattern(text.c_str(), pattern.c_str());
    match_pattern_list(text.c_str(), pattern.c_str(), static_cast<unsigned int>(pattern.size()), 1);
    match_hostname(text.c_str(), pattern.c_str(), static_cast<unsigned int>(pattern.size()));
    return 0;
}

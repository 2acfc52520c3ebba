// The copy receiver's record parsing: one line as the sink reads it (at most
// 2047 bytes, no newline), then the name checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "transfer/copy_proto.h"

// Cuts the input to one line, hands it to the time parser if it starts with T and to the
// copy-record parser otherwise, and aborts if an accepted record breaks a rule.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    // The explicit length 2 keeps the NUL in the search set; with neither byte present, the whole
    // input stays.
    line = line.substr(0, line.find_first_of(std::string("\n\0", 2)));
    if (line.size() > 2047) line.resize(2047);
    if (line.empty()) return 0;

    if (line[0] == 'T') {
        long mtime;
        long atime;
        velk::parse_time_record(line.c_str(), &mtime, &atime);
        return 0;
    }
    velk::CopyRecord rec;
    if (velk::parse_copy_record(line.c_str(), &rec) != nullptr) return 0;
    if (rec.size < 0 || rec.mode > 07777) abort();
    // The name must point into the line's own buffer; its terminating NUL, an empty name, is still
    // in range.
    if (rec.name < line.c_str() || rec.name > line.c_str() + line.size()) abort();
    bool safe = velk::copy_name_is_safe(rec.name, false);
    if (safe && (strchr(rec.name, '/') != nullptr || strcmp(rec.name, "..") == 0 ||
                 strcmp(rec.name, ".") == 0 || rec.name[0] == '\0'))
        abort();
    velk::copy_name_was_asked(rec.name, "*.{c,h}");
    return 0;
}

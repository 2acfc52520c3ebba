// Base64 (standard alphabet, "=" padding, no line breaks) and the forms the
// rest of the system calls. Despite their names, uuencode and uudecode work
// with base64 too.
#pragma once

#include <cstddef>
#include <cstdio>

namespace velk {

// Writes a terminated text; returns its length, or -1 when the target is too
// small (it then holds a partial text). Needs 4 * ((len + 2) / 3) + 1 bytes.
int b64_ntop(const unsigned char* src, size_t srclength, char* target, size_t targsize);
// Decodes; with a null target only counts. Returns the byte count or -1.
int b64_pton(const char* src, unsigned char* target, size_t targsize);

int uuencode(const unsigned char* src, size_t srclength, char* target, size_t targsize);
// Decodes only the first blank- or tab-delimited word of the text.
int uudecode(const char* src, unsigned char* target, size_t targsize);
// Writes the text in lines of 70 characters.
void dump_base64(FILE* fp, const unsigned char* data, size_t len);

}  // namespace velk

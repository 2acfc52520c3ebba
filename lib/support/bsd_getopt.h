// Command-line option scanner with its own, resettable state, so one process
// can parse several argument vectors (the in-process file-transfer server).
#pragma once

namespace velk {

extern int BSDopterr;    // print messages (starts at 1)
extern int BSDoptind;    // index of the next argument (starts at 1)
extern int BSDoptopt;    // the last option character
extern int BSDoptreset;  // set to 1 to restart scanning; cleared by the next call
extern char* BSDoptarg;  // argument of the last option

// The next option character of argv, -1 at the end of the options, '?' for an
// unknown option or a missing argument (':' for the latter when optstring
// starts with ':').
int BSDgetopt(int argc, char* const* argv, const char* optstring);

}  // namespace velk

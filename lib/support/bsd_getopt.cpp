/*
 * Scans an argument vector one option letter per call, keeping its position in the BSDopt* globals
 * and in place, which points into the current word. A call enters a new word only when place is
 * empty or a reset was asked for; otherwise it goes on inside the group. BSDoptind moves on once a
 * word is used up, so after -1 it indexes the first operand.
 */
#include "support/bsd_getopt.h"

#include <errno.h>

#include <cstdio>
#include <cstring>

namespace velk {

int BSDopterr = 1;
int BSDoptind = 1;
int BSDoptopt = 0;
int BSDoptreset = 0;
char* BSDoptarg = nullptr;

namespace {

// Position inside the current word of grouped options ("-abc"); empty when
// the next call starts on a new word.
const char* place = "";

const char* progname() {
    return program_invocation_short_name;
}

// Moves to the next word; false when the options end there.
bool start_word(int argc, char* const* argv) {
    place = "";
    if (BSDoptind >= argc || argv[BSDoptind] == nullptr) return false;
    const char* word = argv[BSDoptind];
    // A lone "-" is an operand and stays unconsumed, whereas "--" below is stepped over.
    if (word[0] != '-' || word[1] == '\0') return false;
    if (word[1] == '-' && word[2] == '\0') {
        BSDoptind++;
        return false;
    }
    place = word + 1;
    return true;
}

}  // namespace

int BSDgetopt(int argc, char* const* argv, const char* optstring) {
    if (BSDoptreset || *place == '\0') {
        // Only the position inside the word is dropped; the caller sets BSDoptind itself to start
        // another vector.
        BSDoptreset = 0;
        if (!start_word(argc, argv)) return -1;
    }
    BSDoptopt = static_cast<unsigned char>(*place++);
    // ':' marks arguments in optstring, so it cannot be an option letter.
    const char* entry = BSDoptopt == ':' ? nullptr : strchr(optstring, BSDoptopt);
    if (entry == nullptr) {
        if (*place == '\0') BSDoptind++;
        if (BSDopterr && optstring[0] != ':')
            fprintf(stderr, "%s: illegal option -- %c\n", progname(), BSDoptopt);
        return '?';
    }
    if (entry[1] != ':') {
        BSDoptarg = nullptr;
        if (*place == '\0') BSDoptind++;
        return BSDoptopt;
    }
    // "-ofile" takes the rest of the word, "file"; "-o file" takes the next word.
    if (*place != '\0') {
        BSDoptarg = const_cast<char*>(place);
    } else if (++BSDoptind < argc) {
        BSDoptarg = argv[BSDoptind];
    } else {
        place = "";
        if (optstring[0] == ':') return ':';
        if (BSDopterr) fprintf(stderr, "%s: option requires an argument -- %c\n", progname(), BSDoptopt);
        return '?';
    }
    place = "";
    BSDoptind++;
    return BSDoptopt;
}

}  // namespace velk

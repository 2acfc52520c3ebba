// Asks once on the terminal and records the answer, for tests that drive a
// real terminal.
//
//   test-helper-readpass RESULT-FILE rp:FLAGS|rpp:FLAGS PROMPT
//
// rp: calls read_passphrase, rpp: readpassphrase with a 1024-byte area.
// RESULT-FILE gets "pid N" at once and "answer HEX" (the answer's bytes in
// hex) or "answer null ERRNO-NAME" at the end; then "READ-DONE RESULT-FILE"
// is written to standard output.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/log.h"
#include "support/readpass.h"
#include "support/readpassphrase.h"
#include "support/xmalloc.h"

namespace {

std::string hex(const char* s) {
    std::string out;
    char b[3];
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; p++) {
        snprintf(b, sizeof(b), "%02x", *p);
        out += b;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s result-file rp:FLAGS|rpp:FLAGS prompt\n", argv[0]);
        return 2;
    }
    velk::log_init("test-helper-readpass", velk::SYSLOG_LEVEL_INFO, velk::SYSLOG_FACILITY_USER, 1);
    FILE* out = fopen(argv[1], "w");
    if (out == nullptr) return 2;
    fprintf(out, "pid %ld\n", static_cast<long>(getpid()));
    fflush(out);

    std::string mode = argv[2];
    int flags = atoi(mode.substr(mode.find(':') + 1).c_str());
    char* answer = nullptr;
    char buf[1024];
    int err = 0;
    if (mode.rfind("rp:", 0) == 0) {
        answer = velk::read_passphrase(argv[3], flags);
        err = errno;
    } else if (mode.rfind("rpp:", 0) == 0) {
        answer = velk::readpassphrase(argv[3], buf, sizeof(buf), flags);
        err = errno;
        if (answer != nullptr) answer = velk::xstrdup(answer);
    } else {
        return 2;
    }
    if (answer != nullptr) {
        fprintf(out, "answer %s\n", hex(answer).c_str());
        velk::xfree(answer);
    } else {
        fprintf(out, "answer null %s\n", strerrorname_np(err) ? strerrorname_np(err) : "0");
    }
    fclose(out);
    printf("READ-DONE %s\n", argv[1]);
    return 0;
}

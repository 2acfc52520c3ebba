// Runs the known-hosts code for Python tests that compare it with an
// independent known-hosts matcher. One command per run:
//
//   match FILE HOST              prints "LINE MARKER" for every entry loaded for HOST
//   add FILE HOST PUBFILE HASH   appends HOST with the key of PUBFILE (hashed when HASH is 1)
//
// MARKER is "none", "revoked" or "ca". Exit status 0 on success, 1 on failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/authfile.h"
#include "crypto/hostfile.h"
#include "crypto/key.h"
#include "crypto/providers.h"
#include "support/log.h"

using namespace velk;

namespace {

const char* marker_name(HostKeyMarker m) {
    switch (m) {
        case MRK_REVOKE:
            return "revoked";
        case MRK_CA:
            return "ca";
        default:
            return "none";
    }
}

int match(const char* file, const char* host) {
    HostKeyList* list = init_hostkeys();
    load_hostkeys(list, host, file);
    for (uint32_t i = 0; i < list->count; i++)
        printf("%lu %s\n", static_cast<unsigned long>(list->items[i].line),
               marker_name(list->items[i].marker));
    free_hostkeys(list);
    return 0;
}

int add(const char* file, const char* host, const char* pubfile, const char* hash) {
    KeyRecord* key = key_load_public(pubfile, nullptr);
    if (key == nullptr) {
        fprintf(stderr, "cannot read %s\n", pubfile);
        return 1;
    }
    int ok = add_host_to_hostfile(file, host, key, atoi(hash));
    key_free(key);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    log_init("known_hosts", SYSLOG_LEVEL_ERROR, SYSLOG_FACILITY_USER, 1);
    crypto_load_providers();
    if (argc == 4 && strcmp(argv[1], "match") == 0) return match(argv[2], argv[3]);
    if (argc == 6 && strcmp(argv[1], "add") == 0) return add(argv[2], argv[3], argv[4], argv[5]);
    fprintf(stderr, "usage: match FILE HOST | add FILE HOST PUBFILE HASH\n");
    return 1;
}

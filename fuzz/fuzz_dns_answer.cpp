// A resolver's answer to the client's SSHFP lookup, as the client parses it
// into a record set: header counts, compressed names, records of every
// section. Whatever the answer holds, the parse ends with a record set or a
// refusal.
#include <cstdint>
#include <cstring>

#include "crypto/dns.h"
#include "fuzz/common/fuzz_exit.h"
#include "support/log.h"

using namespace velk;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_init("fuzz_dns_answer", SYSLOG_LEVEL_QUIET, SYSLOG_FACILITY_USER, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    RrsetInfo* rrset = nullptr;
    // Nothing here may end the program.
    if (dns_rrset_from_response(data, static_cast<int>(size), &rrset) != ERRSET_SUCCESS) return 0;
    // Every record the set lists is there to be read.
    volatile unsigned char sink = 0;
    for (unsigned int i = 0; i < rrset->nrdatas; i++)
        for (unsigned int j = 0; j < rrset->rdatas[i].length; j++) sink = sink ^ rrset->rdatas[i].data[j];
    for (unsigned int i = 0; i < rrset->nsigs; i++)
        for (unsigned int j = 0; j < rrset->sigs[i].length; j++) sink = sink ^ rrset->sigs[i].data[j];
    (void)strlen(rrset->name);
    freerrset(rrset);
    return 0;
}

// velk-keygen jobs whose modules have not landed yet: each refuses clearly
// instead of doing half a job. Each stub goes when its module arrives.
#include <pwd.h>

#include "support/log.h"
#include "tools/keygen.h"

namespace velk {

namespace {

[[noreturn]] void not_supported_yet(const char* what) {
    fatal("%s is not supported yet", what);
}

}  // namespace

// stub: replaced when moduli generation lands
void generate_moduli_candidates(struct passwd*) {
    not_supported_yet("Generating moduli candidates (-G)");
}

// stub: replaced when moduli screening lands
void screen_moduli_candidates(struct passwd*) {
    not_supported_yet("Screening moduli candidates (-T)");
}

}  // namespace velk

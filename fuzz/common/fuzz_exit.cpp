#include "fuzz/common/fuzz_exit.h"

#include <cstdlib>

#include "support/log.h"

namespace velk {

std::jmp_buf fuzz_exit_env;
bool fuzz_exit_armed = false;

void cleanup_exit(int status) {
    if (fuzz_exit_armed) std::longjmp(fuzz_exit_env, 1);
    // Unarmed, a fatal error is a fault the fuzzer must keep the input of.
    (void)status;
    std::abort();
}

}  // namespace velk

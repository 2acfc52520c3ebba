// SFTP request framing and decoding: a byte stream as the server reads it,
// split into messages and each message decoded into its request fields.
#include <cstddef>
#include <cstdint>

#include "fuzz/common/fuzz_exit.h"
#include "support/buffer.h"
#include "support/log.h"
#include "transfer/sftp_server.h"

namespace {

// Kept across runs: a fatal error jumps out past any local clean-up.
velk::ByteBuffer iqueue;
velk::ByteBuffer msg;
velk::SftpRequest req;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool initialised = false;
    if (!initialised) {
        velk::log_init("fuzz_sftp_request", velk::SYSLOG_LEVEL_QUIET, velk::SYSLOG_FACILITY_AUTH, 1);
        velk::buffer_init(&iqueue);
        velk::buffer_init(&msg);
        initialised = true;
    }
    velk::buffer_clear(&iqueue);
    velk::buffer_clear(&msg);
    velk::sftp_request_free(&req);
    if (size > velk::BUFFER_MAX_CHUNK) return 0;

    VELK_FUZZ_GUARD();
    velk::buffer_append(&iqueue, data, static_cast<uint32_t>(size));
    while (velk::sftp_take_message(&iqueue, &msg) == 1) {
        velk::sftp_parse_request(&msg, &req);
        velk::sftp_request_free(&req);
    }
    return 0;
}

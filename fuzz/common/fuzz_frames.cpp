#include "fuzz/common/fuzz_frames.h"

#include <cstring>

#include "support/bufaux.h"

namespace velk {

bool fuzz_next_message(const uint8_t** data, size_t* size, FuzzMessage* msg) {
    if (*size < 2) return false;
    size_t len = (static_cast<size_t>((*data)[0]) << 8) | (*data)[1];
    *data += 2;
    *size -= 2;
    if (len > *size) len = *size;
    msg->payload = *data;
    msg->len = len;
    *data += len;
    *size -= len;
    return true;
}

void fuzz_frame_plain(ByteBuffer* out, const FuzzMessage& msg) {
    uint32_t pad = 8 - static_cast<uint32_t>((5 + msg.len) % 8);
    if (pad < 4) pad += 8;
    buffer_put_int(out, static_cast<uint32_t>(1 + msg.len + pad));
    buffer_put_char(out, static_cast<int>(pad));
    buffer_append(out, msg.payload, static_cast<uint32_t>(msg.len));
    memset(buffer_append_space(out, pad), 0, pad);
}

}  // namespace velk

// GSSAPI tokens and MICs as both user-authentication sides read them from
// the incoming packet.
#pragma once

#include <gssapi/gssapi.h>

#include <cstdint>

#include "protocol/packet.h"

namespace velk {

// The next string of the incoming packet as a GSSAPI buffer (value freed with xfree).
inline gss_buffer_desc velk_gssapi_packet_get_string() {
    uint32_t len = 0;
    gss_buffer_desc b;
    b.value = packet_get_string(&len);
    b.length = len;
    return b;
}

}  // namespace velk

// Escape characters: the filter between the local keyboard and a session
// channel (protocol 1: the client loop's standard input) that recognises the
// escape character at the start of a line and runs its command.
#pragma once

#include "support/buffer.h"

namespace velk {

struct ChannelRecord;

struct EscapeFilterContext {
    int escape_pending;
    int escape_char;
};
EscapeFilterContext* client_new_escape_filter_ctx(int escape_char);
void client_filter_cleanup(int id, void* ctx);
int client_simple_escape_filter(ChannelRecord* c, char* buf, int len);
// Bytes appended to bin for the server, or -1 when reading must stop.
int handle_escape_chars(ChannelRecord* c, ByteBuffer* bin, ByteBuffer* bout, ByteBuffer* berr,
                        const char* buf, int len);

}  // namespace velk

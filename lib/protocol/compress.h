// zlib compression of the packet stream: one deflate stream for everything
// sent and one inflate stream for everything received, each packet flushed
// on its own so that it can be decompressed on arrival.
#pragma once

#include <zlib.h>

#include "support/buffer.h"

namespace velk {

// The streams are process-wide so that the daemon's monitor can take them
// over from its unprivileged child; their allocation hooks and opaque
// argument may be set before compression starts and are kept.
extern z_stream outgoing_stream;
extern z_stream incoming_stream;
extern int compress_init_send_called;
extern int compress_init_recv_called;
extern int deflate_failed;
extern int inflate_failed;

// (Re)starts the deflate stream at a level of 1..9 (fatal otherwise).
void buffer_compress_init_send(int level);
// (Re)starts the inflate stream.
void buffer_compress_init_recv();
// Appends the compressed form of all unread input bytes to output; the input
// is not consumed. An empty input appends nothing.
void buffer_compress(ByteBuffer* input, ByteBuffer* output);
// Appends the decompressed form of all unread input bytes to output.
void buffer_uncompress(ByteBuffer* input, ByteBuffer* output);
// The same, but -1 (the stream left part-way) when the output would pass
// the buffer's size limit: a peer's few bytes can inflate to any size.
int buffer_uncompress_ret(ByteBuffer* input, ByteBuffer* output);
// Logs the statistics and ends both streams.
void buffer_compress_uninit();

}  // namespace velk

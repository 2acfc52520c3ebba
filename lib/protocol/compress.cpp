#include "protocol/compress.h"

#include "support/log.h"

namespace velk {

z_stream outgoing_stream;
z_stream incoming_stream;
int compress_init_send_called = 0;
int compress_init_recv_called = 0;
int deflate_failed = 0;
int inflate_failed = 0;

namespace {

// Each deflate or inflate call fills at most this much before the filled
// part is appended to the output.
constexpr uInt kWindow = 4096;

}  // namespace

void buffer_compress_init_send(int level) {
    if (compress_init_send_called == 1) deflateEnd(&outgoing_stream);
    compress_init_send_called = 1;
    debug("Enabling compression at level %d.", level);
    if (level < 1 || level > 9) fatal("Bad compression level %d.", level);
    deflate_failed = 0;
    deflateInit(&outgoing_stream, level);
}

void buffer_compress_init_recv() {
    if (compress_init_recv_called == 1) inflateEnd(&incoming_stream);
    compress_init_recv_called = 1;
    inflate_failed = 0;
    inflateInit(&incoming_stream);
}

void buffer_compress_uninit() {
    debug("compress outgoing: raw data %llu, compressed %llu, factor %.2f",
          static_cast<unsigned long long>(outgoing_stream.total_in),
          static_cast<unsigned long long>(outgoing_stream.total_out),
          outgoing_stream.total_in == 0 ? 0.0
                                        : static_cast<double>(outgoing_stream.total_out) /
                                              static_cast<double>(outgoing_stream.total_in));
    debug("compress incoming: raw data %llu, compressed %llu, factor %.2f",
          static_cast<unsigned long long>(incoming_stream.total_out),
          static_cast<unsigned long long>(incoming_stream.total_in),
          incoming_stream.total_out == 0 ? 0.0
                                         : static_cast<double>(incoming_stream.total_in) /
                                               static_cast<double>(incoming_stream.total_out));
    // A stream that was ended is no longer initialised: a later start must
    // not end it a second time.
    if (compress_init_recv_called == 1 && inflate_failed == 0) {
        inflateEnd(&incoming_stream);
        compress_init_recv_called = 0;
    }
    if (compress_init_send_called == 1 && deflate_failed == 0) {
        deflateEnd(&outgoing_stream);
        compress_init_send_called = 0;
    }
}

void buffer_compress(ByteBuffer* input, ByteBuffer* output) {
    if (buffer_len(input) == 0) return;
    unsigned char buf[kWindow];
    outgoing_stream.next_in = static_cast<Bytef*>(buffer_ptr(input));
    outgoing_stream.avail_in = buffer_len(input);
    do {
        outgoing_stream.next_out = buf;
        outgoing_stream.avail_out = sizeof(buf);
        int status = deflate(&outgoing_stream, Z_PARTIAL_FLUSH);
        if (status != Z_OK) {
            deflate_failed = 1;
            fatal("buffer_compress: deflate returned %d", status);
        }
        buffer_append(output, buf, static_cast<uint32_t>(sizeof(buf) - outgoing_stream.avail_out));
    } while (outgoing_stream.avail_out == 0);
}

int buffer_uncompress_ret(ByteBuffer* input, ByteBuffer* output) {
    unsigned char buf[kWindow];
    incoming_stream.next_in = static_cast<Bytef*>(buffer_ptr(input));
    incoming_stream.avail_in = buffer_len(input);
    for (;;) {
        // A whole window that fits at the end of the output is inflated in
        // place; only near the size limit does a window go through buf, so
        // the limit is still judged on what was inflated.
        bool in_place = buffer_check_alloc(output, kWindow) != 0;
        auto* out = in_place ? static_cast<unsigned char*>(buffer_append_space(output, kWindow)) : buf;
        incoming_stream.next_out = out;
        incoming_stream.avail_out = kWindow;
        int status = inflate(&incoming_stream, Z_PARTIAL_FLUSH);
        if (in_place) buffer_consume_end(output, incoming_stream.avail_out);
        switch (status) {
            case Z_OK: {
                if (in_place) break;
                auto len = static_cast<uint32_t>(kWindow - incoming_stream.avail_out);
                if (!buffer_check_alloc(output, len)) return -1;
                buffer_append(output, buf, len);
                break;
            }
            case Z_BUF_ERROR:
                // No progress possible: all input has been consumed.
                return 0;
            default:
                inflate_failed = 1;
                fatal("buffer_uncompress: inflate returned %d", status);
        }
    }
}

void buffer_uncompress(ByteBuffer* input, ByteBuffer* output) {
    if (buffer_uncompress_ret(input, output) == -1) fatal("buffer_uncompress: output too large");
}

}  // namespace velk

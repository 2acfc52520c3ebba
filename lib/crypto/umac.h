// UMAC-64 and UMAC-128 (RFC 4418) with AES-128 as the block cipher: a context
// is keyed from 16 bytes, fed a message in any number of pieces, finished with
// an 8-byte nonce into a tag, and is then ready for the next message.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk {

struct UmacContext;     // 8-byte tags
struct Umac128Context;  // 16-byte tags

UmacContext* umac_new(const uint8_t key[16]);
int umac_update(UmacContext* ctx, const uint8_t* input, size_t len);
int umac_final(UmacContext* ctx, uint8_t tag[8], const uint8_t nonce[8]);
int umac_delete(UmacContext* ctx);

Umac128Context* umac128_new(const uint8_t key[16]);
int umac128_update(Umac128Context* ctx, const uint8_t* input, size_t len);
int umac128_final(Umac128Context* ctx, uint8_t tag[16], const uint8_t nonce[8]);
int umac128_delete(Umac128Context* ctx);

}  // namespace velk

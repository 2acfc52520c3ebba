// Typed wire encodings over a ByteBuffer, and big-endian byte-order helpers.
#pragma once

#include <cstdint>

#include <openssl/bn.h>
#include <openssl/ec.h>

#include "support/buffer.h"

namespace velk {

// Largest string length the readers accept, in bytes; exactly 262144 still passes. It is below the
// 32-bit range of the length field, so readers must test it before allocating.
constexpr uint32_t BUFFER_MAX_STRING = 256 * 1024;
// In bytes, not bits, and applied when an mpint is read; a leading zero byte counts towards it.
constexpr uint32_t BUFFER_MAX_BIGNUM = 8192;
// Longest encoded point in bytes, used when writing and reading. After the one-byte form marker it
// leaves room for two coordinates of up to 66 bytes.
constexpr uint32_t BUFFER_MAX_ECPOINT = 133;

// These work on raw memory without a length, so the caller must provide 2, 4 or 8 accessible
// bytes.
uint16_t get_u16(const void* p);
uint32_t get_u32(const void* p);
uint64_t get_u64(const void* p);
void put_u16(void* p, uint16_t v);
void put_u32(void* p, uint32_t v);
void put_u64(void* p, uint64_t v);

void buffer_put_char(ByteBuffer* buffer, int value);
// Functions ending in _ret report failure to the caller, by -1 or by null for pointers; the plain
// readers call fatal instead.
int buffer_get_char_ret(unsigned char* ret, ByteBuffer* buffer);
int buffer_get_char(ByteBuffer* buffer);

void buffer_put_short(ByteBuffer* buffer, uint16_t value);
int buffer_get_short_ret(uint16_t* ret, ByteBuffer* buffer);
uint16_t buffer_get_short(ByteBuffer* buffer);

void buffer_put_int(ByteBuffer* buffer, uint32_t value);
int buffer_get_int_ret(uint32_t* ret, ByteBuffer* buffer);
uint32_t buffer_get_int(ByteBuffer* buffer);

void buffer_put_int64(ByteBuffer* buffer, uint64_t value);
int buffer_get_int64_ret(uint64_t* ret, ByteBuffer* buffer);
uint64_t buffer_get_int64(ByteBuffer* buffer);

void buffer_put_string(ByteBuffer* buffer, const void* buf, uint32_t len);
// The copying string readers hand over memory that the caller must xfree.
void* buffer_get_string_ret(ByteBuffer* buffer, uint32_t* length_ptr);
void* buffer_get_string(ByteBuffer* buffer, uint32_t* length_ptr);

void buffer_put_cstring(ByteBuffer* buffer, const char* s);
char* buffer_get_cstring_ret(ByteBuffer* buffer, uint32_t* length_ptr);
char* buffer_get_cstring(ByteBuffer* buffer, uint32_t* length_ptr);

// These return a view into the buffer, not a copy.
const void* buffer_get_string_ptr_ret(ByteBuffer* buffer, uint32_t* length_ptr);
const void* buffer_get_string_ptr(ByteBuffer* buffer, uint32_t* length_ptr);

// Protocol-1 big numbers: 16-bit bit count, then the magnitude.
int buffer_put_bignum_ret(ByteBuffer* buffer, const BIGNUM* value);
void buffer_put_bignum(ByteBuffer* buffer, const BIGNUM* value);
int buffer_get_bignum_ret(ByteBuffer* buffer, BIGNUM* value);
void buffer_get_bignum(ByteBuffer* buffer, BIGNUM* value);

// Protocol-2 mpint.
int buffer_put_bignum2_ret(ByteBuffer* buffer, const BIGNUM* value);
void buffer_put_bignum2(ByteBuffer* buffer, const BIGNUM* value);
int buffer_get_bignum2_ret(ByteBuffer* buffer, BIGNUM* value);
void buffer_get_bignum2(ByteBuffer* buffer, BIGNUM* value);

// EC points in uncompressed SEC 1 form, carried as a string.
int buffer_put_ecpoint_ret(ByteBuffer* buffer, const EC_GROUP* curve, const EC_POINT* point);
void buffer_put_ecpoint(ByteBuffer* buffer, const EC_GROUP* curve, const EC_POINT* point);
int buffer_get_ecpoint_ret(ByteBuffer* buffer, const EC_GROUP* curve, EC_POINT* point);
void buffer_get_ecpoint(ByteBuffer* buffer, const EC_GROUP* curve, EC_POINT* point);

}  // namespace velk

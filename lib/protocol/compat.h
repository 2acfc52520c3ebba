// Peer compatibility: flags chosen from the peer's software version, the
// protocol-version switches, protocol lists and the AES cipher filter.
#pragma once

#include <cstdint>

#include "crypto/compat_flags.h"

namespace velk {

// Protocol bits of proto_spec.
constexpr int VELK_PROTO_UNKNOWN = 0x00;
constexpr int VELK_PROTO_1 = 0x01;
constexpr int VELK_PROTO_1_PREFERRED = 0x02;
constexpr int VELK_PROTO_2 = 0x04;

// The connection's peer: protocol switches (its flags are datafellows).
extern int compat20;
extern int compat13;

// Sets datafellows for a new peer from its software version (the text after
// "SSH-<protoversion>-"); a version that no row covers gets no flags.
void compat_datafellows(const char* version);
void enable_compat20();
void enable_compat13();
// Protocol bits of a comma-separated list of protocol numbers (may be null).
int proto_spec(const char* spec);
// The list itself, or for peers without AES a new list without AES ciphers
// (the caller owns it).
char* compat_cipher_proposal(char* cipher_prop);

}  // namespace velk

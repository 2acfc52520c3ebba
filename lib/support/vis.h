// Visual encoding of bytes (BSD vis family): how untrusted text is shown.
#pragma once

#include <cstddef>

namespace velk {

constexpr int VIS_OCTAL = 0x01;
constexpr int VIS_CSTYLE = 0x02;
constexpr int VIS_SP = 0x04;
constexpr int VIS_TAB = 0x08;
constexpr int VIS_NL = 0x10;
constexpr int VIS_WHITE = VIS_SP | VIS_TAB | VIS_NL;
constexpr int VIS_SAFE = 0x20;
constexpr int VIS_NOSLASH = 0x40;
constexpr int VIS_GLOB = 0x100;

char* vis(char* dst, int c, int flag, int nextc);
int strvis(char* dst, const char* src, int flag);
int strnvis(char* dst, const char* src, size_t siz, int flag);
int strvisx(char* dst, const char* src, size_t len, int flag);

}  // namespace velk

// Strict whole-string conversion of signed and unsigned 32-bit numbers, with
// the C library's base prefixes (0x for hexadecimal, 0 for octal).
#pragma once

#include <cstdint>

// 1 and the value stored, or 0 with the out-argument untouched.
int getlong(const char *text, std::int32_t *value);
// Completes the module's documented conversions; no caller in this program
// uses it.
int getulong(const char *text, std::uint32_t *value);

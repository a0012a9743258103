// Hexadecimal digits: the one encoder of the escapes and percent-encodings
// that the launcher writes, and the one reader of a digit.
#pragma once

#include <cstdint>
#include <string>

namespace kelto::fsops {

enum class HexCase { kLower, kUpper };

// Appends the lowest `digits` hexadecimal digits of `value` to `out`, the
// most significant first, padded with zeros. REQUIRES: 1 <= digits <= 8.
void AppendHex(std::string& out, uint32_t value, int digits, HexCase letters = HexCase::kLower);

// The value of hexadecimal digit `c` (either case), or -1 when it is none.
int HexDigitValue(char c);

// Appends "%HH", the percent-encoding of `byte` (upper-case digits).
void AppendPercentEncoded(std::string& out, unsigned char byte);

}  // namespace kelto::fsops

// Hexadecimal digits appended to a text: the one encoder of the escapes and
// percent-encodings that the launcher writes.
#pragma once

#include <cstdint>
#include <string>

namespace kelto::fsops {

enum class HexCase { kLower, kUpper };

// Appends the lowest `digits` hexadecimal digits of `value` to `out`, the
// most significant first, padded with zeros. REQUIRES: 1 <= digits <= 8.
void AppendHex(std::string& out, uint32_t value, int digits, HexCase letters = HexCase::kLower);

// Appends "%HH", the percent-encoding of `byte` (upper-case digits).
void AppendPercentEncoded(std::string& out, unsigned char byte);

}  // namespace kelto::fsops

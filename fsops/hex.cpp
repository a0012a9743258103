#include "fsops/hex.h"

namespace kelto::fsops {

void AppendHex(std::string& out, uint32_t value, int digits, HexCase letters) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* hex = letters == HexCase::kUpper ? kUpper : kLower;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendPercentEncoded(std::string& out, unsigned char byte) {
  out += '%';
  AppendHex(out, byte, 2, HexCase::kUpper);
}

}  // namespace kelto::fsops

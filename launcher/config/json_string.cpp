#include "launcher/config/json_string.h"

#include "fsops/hex.h"
#include "fsops/utf8.h"
#include "launcher/config/json_syntax.h"

namespace kelto {

namespace {

using fsops::AppendUtf8;
using fsops::kReplacementChar;

// The code unit of the \uXXXX escape at `raw[pos]`, or -1 when no complete
// one stands there.
long EscapedUnitAt(std::string_view raw, size_t pos) {
  if (pos > raw.size() || raw.size() - pos < 6 || raw[pos] != '\\' || raw[pos + 1] != 'u')
    return -1;
  long unit = 0;
  for (size_t i = pos + 2; i < pos + 6; ++i) {
    const int digit = fsops::HexDigitValue(raw[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool IsHighSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Resolves the escape at `raw[pos]` (a backslash) into `out` and returns the
// number of bytes it took.
size_t AppendEscape(std::string_view raw, size_t pos, std::string& out) {
  if (pos + 1 == raw.size()) {
    AppendUtf8(out, kReplacementChar);
    return 1;
  }
  if (const char c = JsonEscapedChar(raw[pos + 1]); c != 0) {
    out += c;
    return 2;
  }
  const long unit = EscapedUnitAt(raw, pos);
  if (unit < 0) {
    AppendUtf8(out, kReplacementChar);
    return 1;
  }
  if (IsHighSurrogate(unit)) {
    const long low = EscapedUnitAt(raw, pos + 6);
    if (IsLowSurrogate(low)) {
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      return 12;
    }
  }
  // A lone surrogate of either half becomes U+FFFD through AppendUtf8; a
  // high one's next escape is decoded on its own.
  AppendUtf8(out, static_cast<char32_t>(unit));
  return 6;
}

}  // namespace

std::string DecodeJsonString(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t pos = 0; pos < raw.size();) {
    const unsigned char b = static_cast<unsigned char>(raw[pos]);
    if (b == '\\') {
      pos += AppendEscape(raw, pos, out);
    } else if (b < 0x80) {
      out += static_cast<char>(b);
      ++pos;
    } else {
      char32_t cp;
      const size_t length = fsops::DecodeUtf8(raw, pos, cp);
      if (length == 0) {
        AppendUtf8(out, kReplacementChar);
        ++pos;
      } else {
        out.append(raw, pos, length);
        pos += length;
      }
    }
  }
  return out;
}

}  // namespace kelto

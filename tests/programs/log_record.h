// The records that the log_records service writes, shared with the tests
// that read them back: record i of a service with tag T is T, i in 14
// decimal digits, `width` - 16 bytes that depend only on T and i (any byte
// but a newline, so gzip can hardly shrink them), and a newline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace log_record {

inline constexpr size_t kMinWidth = 16;

inline void Append(std::string& out, char tag, uint64_t i, size_t width) {
  char head[32];
  std::snprintf(head, sizeof head, "%c%014llu", tag, static_cast<unsigned long long>(i));
  out.append(head, 15);
  uint64_t state = (i * 256 + static_cast<unsigned char>(tag)) * 0xD1B54A32D192ED03ULL;
  uint64_t x = 0;
  for (size_t k = 0; k + kMinWidth < width; ++k) {
    if (k % 8 == 0) {
      // splitmix64
      state += 0x9E3779B97F4A7C15ULL;
      x = state;
      x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
      x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
      x ^= x >> 31;
    }
    const char c = static_cast<char>((x >> (8 * (k % 8))) & 0xFF);
    out.push_back(c == '\n' ? '\0' : c);
  }
  out.push_back('\n');
}

inline std::string Record(char tag, uint64_t i, size_t width = kMinWidth) {
  std::string r;
  Append(r, tag, i, width);
  return r;
}

}  // namespace log_record

// A service that writes a known stream at full speed until it is killed:
// record i is i in 15 decimal digits and a newline, so any stored prefix of
// the stream can be checked for gaps, duplicates and reordering.
#include <unistd.h>

#include <cstdio>
#include <string>

int main() {
  std::string buf;
  for (unsigned long long i = 0;;) {
    buf.clear();
    // 2,048 records of 16 bytes: 32 KiB a write.
    for (int r = 0; r < 2048; ++r, ++i) {
      char rec[32];
      std::snprintf(rec, sizeof rec, "%015llu\n", i);
      buf.append(rec, 16);
    }
    const char* p = buf.data();
    size_t left = buf.size();
    while (left > 0) {
      ssize_t n = ::write(STDOUT_FILENO, p, left);
      if (n <= 0) return 1;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
}

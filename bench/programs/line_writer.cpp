// line_writer BYTES BLOCK STAMPS [then-sleep]: writes BYTES of 100-byte log
// lines (99 characters and a newline, different enough from one another
// that gzip has real work to do) to standard output in writes of BLOCK
// bytes, lines cut where a block ends, as a program's buffered output is.
// It stamps the CLOCK_MONOTONIC time into the FIFO STAMPS ("-": none) when
// it starts and when it has written the last byte (8 bytes, one write
// each). With "then-sleep" it then sleeps until killed, keeping its output
// open, instead of ending.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t kLine = 100;
// The text cycles through 1 MiB of distinct lines: farther apart than
// gzip's 32 KiB window, so it compresses as fresh text would.
constexpr size_t kText = 1 << 20;

void Stamp(int fd) {
  if (fd < 0) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  (void)::write(fd, &ns, sizeof ns);
}

std::string Text() {
  std::string text;
  text.reserve(kText + kLine);
  uint64_t x = 88172645463325252ULL;
  for (size_t line = 0; text.size() < kText; ++line) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    char buf[160];
    const int n = std::snprintf(
        buf, sizeof buf,
        "2019-03-05 14:07:%02zu.%03zu INFO req %08zu 10.%03u.%03u.%03u GET /api/v1/items/%07u "
        "took %06u us",
        line % 60, line % 1000, line % 100000000, static_cast<unsigned>(x % 256),
        static_cast<unsigned>((x >> 8) % 256), static_cast<unsigned>((x >> 16) % 256),
        static_cast<unsigned>((x >> 24) % 10000000), static_cast<unsigned>((x >> 48) % 1000000));
    // Padded (or cut) to 99 characters and the newline.
    for (int i = std::max(n, 0); i < static_cast<int>(kLine); ++i) buf[i] = ' ';
    buf[kLine - 1] = '\n';
    text.append(buf, kLine);
  }
  text.resize(kText - kText % kLine);
  // Twice over, so that a block starting anywhere in the first copy is
  // contiguous.
  text += text;
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: line_writer BYTES BLOCK STAMPS [then-sleep]\n");
    return 2;
  }
  const unsigned long long total = std::strtoull(argv[1], nullptr, 10);
  const size_t block = std::strtoul(argv[2], nullptr, 10);
  const bool then_sleep = argc > 4 && std::strcmp(argv[4], "then-sleep") == 0;
  const std::string text = Text();
  const size_t cycle = text.size() / 2;
  if (block == 0 || block > cycle) {
    std::fprintf(stderr, "line_writer: BLOCK must be 1 to %zu\n", cycle);
    return 2;
  }
  const int ready =
      std::strcmp(argv[3], "-") == 0 ? -1 : ::open(argv[3], O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  Stamp(ready);
  size_t at = 0;
  for (unsigned long long done = 0; done < total;) {
    size_t n = static_cast<size_t>(std::min<unsigned long long>(block, total - done));
    const char* p = text.data() + at;
    at = (at + n) % cycle;
    done += n;
    while (n > 0) {
      const ssize_t w = ::write(STDOUT_FILENO, p, n);
      if (w <= 0) return 1;
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  Stamp(ready);
  if (!then_sleep) return 0;
  for (;;) ::pause();
}

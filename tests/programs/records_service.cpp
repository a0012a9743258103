// The records of log_records (log_record.h) written steadily by a service,
// which gets no arguments: the frontend (it alone has `wwwroot`) writes tag
// F, the backend tag B, each 8 records of 256 bytes a write (within
// PIPE_BUF, so the relay never splits a write), one write a millisecond. It
// ends after the number of records given in the one variable of its own
// that each service has, the frontend's `backend_prefix` and the backend's
// `listen` (none or 0: never).
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "log_record.h"

int main() {
  constexpr size_t kWidth = 256;
  constexpr int kPerWrite = 8;
  constexpr long kPeriodNs = 1'000'000;
  const bool frontend = std::getenv("wwwroot") != nullptr;
  const char tag = frontend ? 'F' : 'B';
  const char* limit = std::getenv(frontend ? "backend_prefix" : "listen");
  const unsigned long long count = limit != nullptr ? std::strtoull(limit, nullptr, 10) : 0;

  std::string buf;
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  for (unsigned long long i = 0; count == 0 || i < count;) {
    buf.clear();
    for (int r = 0; r < kPerWrite && (count == 0 || i < count); ++r, ++i) {
      log_record::Append(buf, tag, i, kWidth);
    }
    const char* p = buf.data();
    size_t left = buf.size();
    while (left > 0) {
      const ssize_t n = ::write(STDOUT_FILENO, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 1;
      p += n;
      left -= static_cast<size_t>(n);
    }
    next.tv_nsec += kPeriodNs;
    next.tv_sec += next.tv_nsec / 1'000'000'000;
    next.tv_nsec %= 1'000'000'000;
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
  }
  return 0;
}

// A service that writes numbered records (log_record.h) steadily:
//   log_records TAG COUNT PER_WRITE PERIOD_US [STOP_FILE [WIDTH [DIR PREFIX MAX]]]
// COUNT records (0: no limit), PER_WRITE records to a write, one write every
// PERIOD_US microseconds (0: at full speed; a write that is late is not made
// up for); it ends after the last record, or as soon as STOP_FILE exists
// (looked for after every write), and then leaves the number of records it
// wrote in STOP_FILE.count. With PER_WRITE * WIDTH
// at most 4096 every write reaches the pipe whole (PIPE_BUF), so the relay
// never splits a record. With DIR, each write waits while DIR holds more than
// MAX entries whose names begin with PREFIX: a service that never outruns
// the launcher's housekeeping of its backups, however slow the machine.
#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log_record.h"

namespace {

// Entries of `dir` whose names begin with `prefix`.
unsigned long CountEntries(const char* dir, const char* prefix) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return 0;
  unsigned long n = 0;
  const size_t len = std::strlen(prefix);
  while (const dirent* e = ::readdir(d)) n += std::strncmp(e->d_name, prefix, len) == 0;
  ::closedir(d);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const char tag = argv[1][0];
  const unsigned long long count = std::strtoull(argv[2], nullptr, 10);
  const unsigned long long per_write = std::strtoull(argv[3], nullptr, 10);
  const long period_ns = std::strtol(argv[4], nullptr, 10) * 1000;
  const char* stop = argc > 5 && argv[5][0] != '\0' ? argv[5] : nullptr;
  const size_t width = argc > 6 ? std::strtoul(argv[6], nullptr, 10) : log_record::kMinWidth;
  if (per_write == 0 || width < log_record::kMinWidth) return 2;
  const char* hold_dir = argc > 9 ? argv[7] : nullptr;
  const char* hold_prefix = argc > 9 ? argv[8] : nullptr;
  const unsigned long hold_max = argc > 9 ? std::strtoul(argv[9], nullptr, 10) : 0;

  std::string buf;
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  for (unsigned long long i = 0; count == 0 || i < count;) {
    buf.clear();
    for (unsigned long long r = 0; r < per_write && (count == 0 || i < count); ++r, ++i) {
      log_record::Append(buf, tag, i, width);
    }
    while (hold_dir != nullptr && CountEntries(hold_dir, hold_prefix) > hold_max) {
      ::usleep(1000);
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
    if (stop != nullptr && ::access(stop, F_OK) == 0) {
      const std::string count_file = std::string(stop) + ".count";
      const std::string written = std::to_string(i);
      const int fd = ::open(count_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 ||
          ::write(fd, written.data(), written.size()) != static_cast<ssize_t>(written.size())) {
        return 1;
      }
      ::close(fd);
      return 0;
    }
    if (period_ns > 0) {
      next.tv_nsec += period_ns;
      next.tv_sec += next.tv_nsec / 1'000'000'000;
      next.tv_nsec %= 1'000'000'000;
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec)) {
        next = now;
      } else {
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
      }
    }
  }
  return 0;
}

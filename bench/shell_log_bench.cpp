// Throughput of the log writer against plain write() calls, in one run on one
// file system: 32 KiB writes into 100 MiB files, and into 1 MiB files with
// compression on (which runs beside the writes, so only the writes are timed).
// And what a write costs while the writer's file fails and it waits before
// trying again, against the cheapest write() there is (to /dev/null).
//
// Usage: shell_log_bench [directory] [total MiB, default 1024] [rounds, default 3]
// The directory defaults to a fresh one under $TMPDIR (or /tmp).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "launcher/shell_log/shell_log_writer.h"
#include "launcher/shell_log_settings.h"
#include "tests/shell_log/watched_env.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kWrite = 32 * 1024;

// Service output as it usually looks: lines of text, different enough that
// gzip has real work to do.
std::string LogText(size_t size) {
  std::string text;
  text.reserve(size + 200);
  unsigned long long x = 88172645463325252ULL;
  for (size_t line = 0; text.size() < size; ++line) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    char buf[200];
    const int n =
        std::snprintf(buf, sizeof buf,
                      "2019-03-05 14:07:%02zu.%03zu INFO request %zu from 10.%llu.%llu.%llu "
                      "GET /api/v1/items/%llu took %llu us\n",
                      line % 60, line % 1000, line, x % 256, (x >> 8) % 256, (x >> 16) % 256,
                      (x >> 24) % 100000, (x >> 40) % 5000);
    text.append(buf, static_cast<size_t>(n));
  }
  text.resize(size);
  return text;
}

// The total is written in kWrite pieces taken from `text` in turn.
template <typename WriteFn>
double TimeWrites(const std::string& text, size_t total, WriteFn write) {
  const auto start = Clock::now();
  size_t at = 0;
  for (size_t done = 0; done < total; done += kWrite) {
    if (at + kWrite > text.size()) at = 0;
    if (!write(text.data() + at, kWrite)) {
      std::fprintf(stderr, "write failed\n");
      std::exit(1);
    }
    at += kWrite;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Plain(const fs::path& dir, const std::string& text, size_t total) {
  const fs::path file = dir / "plain.log";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror("open");
    std::exit(1);
  }
  const double secs = TimeWrites(text, total, [fd](const char* p, size_t n) {
    return ::write(fd, p, n) == static_cast<ssize_t>(n);
  });
  ::close(fd);
  fs::remove(file);
  return secs;
}

// The same writes into 1 MiB files rotated by hand with the bare system
// calls of a rotation (close, rename, create): what the file system itself
// charges for starting a new file every 1 MiB.
double HandRotated(const fs::path& dir, const std::string& text, size_t total) {
  const fs::path sub = dir / "hand";
  fs::create_directory(sub);
  const std::string active = (sub / "frontend.log").string();
  int fd = ::open(active.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  size_t in_file = 0;
  int backups = 0;
  const double secs = TimeWrites(text, total, [&](const char* p, size_t n) {
    if (in_file + n > (1u << 20)) {
      ::close(fd);
      const std::string backup = active + "." + std::to_string(++backups);
      if (::rename(active.c_str(), backup.c_str()) != 0) return false;
      fd = ::open(active.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      in_file = 0;
    }
    in_file += n;
    return ::write(fd, p, n) == static_cast<ssize_t>(n);
  });
  ::close(fd);
  fs::remove_all(sub);
  return secs;
}

struct WriterRun {
  double write_secs;
  double idle_secs;  // until housekeeping had caught up, after the writes
};

WriterRun Writer(const fs::path& dir, const std::string& text, size_t total, int32_t max_size,
                 bool compress) {
  const fs::path sub = dir / "writer";
  fs::create_directory(sub);
  kelto::ShellLogJSON s;
  s.FileName = (sub / "frontend.log").string();
  s.MaxSize = max_size;
  s.Compress = compress;
  WriterRun run{};
  {
    kelto::testing::WatchedEnv env;
    kelto::ShellLogWriter w(kelto::ShellLogSettings(s), env);
    run.write_secs = TimeWrites(text, total, [&w](const char* p, size_t n) {
      return w.Write(std::span<const char>(p, n)).err.ok();
    });
    const auto start = Clock::now();
    env.WaitIdle();
    run.idle_secs = std::chrono::duration<double>(Clock::now() - start).count();
  }
  fs::remove_all(sub);
  return run;
}

// Seconds per write of 32 KiB while the writer waits to try its failing file
// again (its directory is a regular file), and per write() of 32 KiB to
// /dev/null.
struct BackoffRun {
  double failing_secs;
  double devnull_secs;
};

BackoffRun Backoff(const fs::path& dir, const std::string& text) {
  constexpr int kWrites = 200000;
  const fs::path blocker = dir / "not-a-directory";
  const int fd = ::open(blocker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::close(fd);
  kelto::ShellLogJSON s;
  s.FileName = (blocker / "frontend.log").string();
  BackoffRun run{};
  {
    kelto::ShellLogWriter w(kelto::ShellLogSettings(s));
    const std::span<const char> piece(text.data(), kWrite);
    if (w.Write(piece).err.ok()) {
      std::fprintf(stderr, "the failing writer did not fail\n");
      std::exit(1);
    }
    const auto start = Clock::now();
    for (int i = 0; i < kWrites; ++i) (void)w.Write(piece);
    run.failing_secs = std::chrono::duration<double>(Clock::now() - start).count() / kWrites;
  }
  fs::remove(blocker);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const auto start = Clock::now();
  for (int i = 0; i < kWrites; ++i) {
    if (::write(null, text.data(), kWrite) != static_cast<ssize_t>(kWrite)) std::exit(1);
  }
  run.devnull_secs = std::chrono::duration<double>(Clock::now() - start).count() / kWrites;
  ::close(null);
  return run;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  bool own_dir = false;
  if (argc > 1 && argv[1][0] != '\0') {
    dir = argv[1];
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/shell-log-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = tmpl;
    own_dir = true;
  }
  const size_t total_mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const size_t total = total_mib << 20;
  const std::string text = LogText(8 << 20);
  const double mib = static_cast<double>(total_mib);

  std::printf("shell_log_bench: %zu MiB in 32 KiB writes per run, %d rounds, in %s\n", total_mib,
              rounds, dir.c_str());
  std::vector<double> big_ratio, small_ratio, bare_ratio, backoff_ratio;
  for (int r = 1; r <= rounds; ++r) {
    // Each writer run is measured against a plain run just before it, so
    // both meet the same state of the page cache and the disk.
    const double plain1 = Plain(dir, text, total);
    const WriterRun big = Writer(dir, text, total, 100, false);
    const double plain2 = Plain(dir, text, total);
    const WriterRun small = Writer(dir, text, total, 1, true);
    const double hand = HandRotated(dir, text, total);
    const WriterRun bare = Writer(dir, text, total, 1, false);
    big_ratio.push_back(plain1 / big.write_secs);
    small_ratio.push_back(plain2 / small.write_secs);
    bare_ratio.push_back(hand / bare.write_secs);
    std::printf(
        "round %d: plain %.0f MiB/s | 100 MiB files %.0f MiB/s (ratio %.3f) | plain %.0f MiB/s | "
        "1 MiB files + gzip %.0f MiB/s (ratio %.3f; housekeeping caught up %.2f s later) | "
        "hand-rotated 1 MiB files %.0f MiB/s | writer, 1 MiB files, no gzip %.0f MiB/s (ratio "
        "%.3f)\n",
        r, mib / plain1, mib / big.write_secs, big_ratio.back(), mib / plain2,
        mib / small.write_secs, small_ratio.back(), small.idle_secs, mib / hand,
        mib / bare.write_secs, bare_ratio.back());
    const BackoffRun backoff = Backoff(dir, text);
    backoff_ratio.push_back(backoff.devnull_secs / backoff.failing_secs);
    std::printf(
        "round %d: write while the file fails %.0f ns | write() to /dev/null %.0f ns (ratio "
        "%.1f)\n",
        r, backoff.failing_secs * 1e9, backoff.devnull_secs * 1e9, backoff_ratio.back());
    std::fflush(stdout);
  }
  struct Goal {
    const char* what;
    double ratio;
    double at_least;
  };
  const Goal goals[] = {
      {"writer / plain write(), 100 MiB files:       ", Median(big_ratio), 0.95},
      {"writer / plain write(), 1 MiB files + gzip:  ", Median(small_ratio), 0.80},
      // A write dropped while the file fails makes no system call at all.
      {"write() to /dev/null / write while failing:  ", Median(backoff_ratio), 3.0},
  };
  bool met = true;
  for (const Goal& g : goals) {
    const bool ok = g.ratio >= g.at_least;
    met = met && ok;
    std::printf("median ratio, %s %.3f (goal >= %.2f: %s)\n", g.what, g.ratio, g.at_least,
                ok ? "met" : "MISSED");
  }
  std::printf("median ratio, writer / hand rotation, 1 MiB files, no gzip: %.3f (for reference)\n",
              Median(bare_ratio));
  if (own_dir) fs::remove_all(dir);
  return met ? 0 : 2;
}

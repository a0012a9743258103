// One housekeeping run in a folder of many backups waiting to be compressed,
// against compressing the same backups one by one by hand, in one run on one
// file system: what a run costs per backup (the compression itself, and the
// listing, ordering, count and age applied before each compression) must
// not grow with the number of backups.
//
// Usage: housekeeping_bench [directory] [backups ...]
// The directory defaults to a fresh one under $TMPDIR (or /tmp); the counts
// to 1000 2000 4000 8000 10000.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/shell_log/backup_name.h"
#include "launcher/shell_log/gzip_file.h"
#include "launcher/shell_log/housekeeping.h"

namespace {

namespace fs = std::filesystem;
using kelto::shell_log::TimePoint;

// 2019-03-05T14:07:09.123 UTC.
constexpr int64_t kStart = 1551794829123;
// The size limit of an active file with max_size 0.
constexpr uint64_t kRoom = 100 * 1048576ULL;

// Seconds of CPU the process has used.
double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// `count` backups of frontend.log in `dir`, one second apart, a few lines
// of text each; their paths, newest first.
std::vector<std::string> MakeBackups(const fs::path& dir, int count) {
  fs::create_directories(dir);
  std::vector<std::string> paths;
  for (int i = count - 1; i >= 0; --i) {
    const TimePoint t{std::chrono::milliseconds(kStart + int64_t{i} * 1000)};
    const fs::path p = dir / ("frontend-" + kelto::shell_log::FormatStamp(t, false) + ".log");
    std::ofstream out(p, std::ios::binary);
    for (int line = 0; line < 4; ++line) {
      out << "2019-03-05 14:07:09 INFO request " << i << '.' << line << " took 17 us\n";
    }
    paths.push_back(p.string());
  }
  return paths;
}

struct Figures {
  double run_cpu = 0;      // one housekeeping run over all backups
  double by_hand_cpu = 0;  // the same compressions one after another
  double run_wall = 0;
};

bool Measure(const fs::path& root, int count, Figures* f) {
  const fs::path by_hand = root / ("by-hand-" + std::to_string(count));
  const std::vector<std::string> paths = MakeBackups(by_hand, count);
  double start = CpuSeconds();
  for (const std::string& p : paths) {
    // With the room a run keeps for an active file of the default limit.
    if (!kelto::shell_log::CompressBackup(p, kRoom).ok()) {
      std::fprintf(stderr, "compressing %s failed\n", p.c_str());
      return false;
    }
  }
  f->by_hand_cpu = CpuSeconds() - start;

  const fs::path run = root / ("run-" + std::to_string(count));
  MakeBackups(run, count);
  kelto::shell_log::Settings settings;
  settings.path = (run / "frontend.log").string();
  settings.compress = true;
  const TimePoint now{std::chrono::milliseconds(kStart + int64_t{count} * 1000)};
  start = CpuSeconds();
  const auto wall = std::chrono::steady_clock::now();
  const kelto::Error err = kelto::shell_log::RunHousekeeping(settings, now);
  f->run_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  f->run_cpu = CpuSeconds() - start;
  if (!err.ok()) {
    std::fprintf(stderr, "the run failed: %s\n", err.text().c_str());
    return false;
  }
  int plain = 0;
  for (const auto& e : fs::directory_iterator(run)) plain += e.path().extension() == ".log";
  if (plain != 0) {
    std::fprintf(stderr, "the run left %d backups uncompressed\n", plain);
    return false;
  }
  fs::remove_all(by_hand);
  fs::remove_all(run);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root;
  if (argc > 1) {
    root = argv[1];
  } else {
    const char* tmp = std::getenv("TMPDIR");
    root = fs::path(tmp && *tmp ? tmp : "/tmp") /
           ("kelto-housekeeping-bench-" + std::to_string(::getpid()));
  }
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1000, 2000, 4000, 8000, 10000};
  fs::create_directories(root);

  std::printf(
      "housekeeping_bench: one run compressing N backups vs the same compressions by "
      "hand, in %s\n",
      root.c_str());
  std::printf("%8s %12s %12s %12s %10s\n", "backups", "run CPU s", "by hand s", "run wall s",
              "ratio");
  // A first, unprinted round warms the allocator and the file system.
  Figures warm;
  if (!Measure(root, 200, &warm)) {
    fs::remove_all(root);
    return 1;
  }
  double first_per_backup = 0;
  double last_per_backup = 0;
  for (int count : counts) {
    Figures f;
    if (!Measure(root, count, &f)) {
      fs::remove_all(root);
      return 1;
    }
    const double ratio = f.by_hand_cpu > 0 ? f.run_cpu / f.by_hand_cpu : 0;
    std::printf("%8d %12.3f %12.3f %12.3f %10.2f\n", count, f.run_cpu, f.by_hand_cpu, f.run_wall,
                ratio);
    last_per_backup = f.run_cpu / count;
    if (first_per_backup == 0) first_per_backup = last_per_backup;
  }
  fs::remove_all(root);
  // A run's cost per backup stays the same however many wait.
  constexpr double kGoal = 1.5;
  const double growth = first_per_backup > 0 ? last_per_backup / first_per_backup : 0;
  const bool met = growth <= kGoal;
  std::printf("ratio, run CPU per backup, %d backups / %d backups: %.2f (goal <= %.1f: %s)\n",
              counts.back(), counts.front(), growth, kGoal, met ? "met" : "MISSED");
  return met ? 0 : 2;
}

// How lean the launcher is against the leanest container inits and log
// writers. Each row is measured against its peer in the same run; the
// launcher and each peer init run as PID 1 of the same sandbox (the test
// sandbox, tests/support/sandbox.h) with the same service, the start_marker
// program (static, so that its own loading costs little and the same
// everywhere):
//   1. start: from the exec of PID 1 to the service's main running.
//      exec_stamp takes the time just before it execs into PID 1, and the
//      service takes it when it runs; both go into one FIFO. The median of
//      each round of starts, the inits taking turns, against tini and
//      dumb-init (tini-static shown too: tini without the dynamic loader).
//      Goal: the launcher's median at most tini's, in every round.
//   2. resident memory, sleeping beside the running service: VmRSS, with
//      its anonymous and file-backed parts, against tini and dumb-init.
//      Goal: at most 2,048 kB.
//   3. resident memory, serving the failure page, idle: the service has
//      ended and one request has been answered. Goal: at most 3,072 kB.
//   4. peak resident memory (VmHWM) while a service writes 1 GiB of
//      100-byte lines (in 4 KiB writes, as buffered output comes) into
//      1 MiB files x 5, without and with gzip, against s6-log (n5 s1048576)
//      taking the same stream as a process of its own. Goal: at most
//      2,560 kB, gzip included.
//   5. 2 GiB of such lines (in 64 KiB writes) relayed into 100 MiB logs
//      (every backup kept, so that the bytes stored can be counted),
//      against the same writer piped through `cat > file` in the same
//      sandbox, each timed from the writer's start to the last byte in the
//      file (the launcher's "All Task Stopped." line; a stamp after cat).
//      The launcher reads the pipe 32 KiB at a time (its relay's chunk) and
//      writes each read to its log file, rotating it at 100 MiB; cat reads
//      up to 128 KiB at a time (all that the 64 KiB pipe holds) into one
//      file: for the same bytes the launcher makes twice cat's reads and
//      writes. Goal: at least 1.0x cat's speed in every round.
// Logs go to /dev/shm where it has room (memory: the disk does not set the
// pace), else under $TMPDIR. The resident figures count the file-backed
// pages that each process has mapped; those of the launcher's own file are
// read in afresh first (DropCachedPages).
//
// Exit status 0 when every goal is met, 2 when one is missed, 1 when a row
// could not be measured (a peer is missing: `make bench` installs them).
//
// Environment: KELTO_LEAN_ROWS (default "start,rest,page,log,relay"), the
// rows to run; KELTO_LEAN_STARTS (default 200), starts of each init in a
// round; KELTO_LEAN_ROUNDS (default 3), rounds of the start and relay rows.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/proc_stats.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelto::testing::LauncherSandbox;
using kelto::testing::ProcessMemory;
using kelto::testing::SandboxOptions;

constexpr long kRestGoalKiB = 2048;
constexpr int kRestRuns = 3;
constexpr long kPageGoalKiB = 3072;
constexpr long kLogGoalKiB = 2560;
constexpr double kRelayGoal = 1.0;
constexpr unsigned long long kLogBytes = 1ULL << 30;
constexpr unsigned long long kRelayBytes = 2ULL << 30;

const std::string kPrograms = KELTO_BENCH_PROGRAMS_DIR;
const std::string kMarker = kPrograms + "/start_marker";
const std::string kStamp = kPrograms + "/exec_stamp";
const std::string kLineWriter = kPrograms + "/line_writer";

constexpr char kTini[] = "/usr/bin/tini";
constexpr char kTiniStatic[] = "/usr/bin/tini-static";
constexpr char kDumbInit[] = "/usr/bin/dumb-init";
constexpr char kS6Log[] = "/usr/bin/s6-log";

// The frontend alone, running `entry`, its log at /data/logs/frontend.log.
std::string Config(const std::string& entry, int max_size = 10, int max_backups = 5,
                   bool compress = false) {
  return R"({"frontend": {"enable": true, "entry": ")" + entry +
         R"(", "shell_log": {"file": "/data/logs/frontend.log", "max_size": )" +
         std::to_string(max_size) + R"(, "max_backups": )" + std::to_string(max_backups) +
         R"(, "compress_history": )" + (compress ? "true" : "false") +
         R"(}}, "backend": {"enable": false}})";
}

// The FIFO /data/ready, read by the benchmark. It holds a writer of its own
// too, so that it never reads as ended between two of the services' writes.
class ReadyFifo {
 public:
  explicit ReadyFifo(const fs::path& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) return;
    read_fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (read_fd_ >= 0) write_fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~ReadyFifo() {
    if (read_fd_ >= 0) ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
  }
  ReadyFifo(const ReadyFifo&) = delete;
  ReadyFifo& operator=(const ReadyFifo&) = delete;

  // The next stamp (CLOCK_MONOTONIC nanoseconds); nullopt when none came
  // within `timeout`.
  std::optional<int64_t> Next(std::chrono::milliseconds timeout) {
    if (write_fd_ < 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int64_t ns;
      // Each stamp is one write of 8 bytes, which a FIFO keeps whole.
      if (::read(read_fd_, &ns, sizeof ns) == sizeof ns) return ns;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{read_fd_, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Waits until the process's CPU time has not moved for a second (its
// start-up work, the last request or the last gzip is over), at most 30 s.
void Settle(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  long before = kelto::testing::CpuTicks(pid);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1s);
    const long now = kelto::testing::CpuTicks(pid);
    if (now == before) return;
    before = now;
  }
}

// A directory for logs: under /dev/shm where it has `room` bytes to spare,
// else under $TMPDIR (or /tmp). Removed with the object.
class LogDir {
 public:
  explicit LogDir(unsigned long long room) {
    struct statvfs vfs;
    const char* base = std::getenv("TMPDIR");
    std::string dir = base && *base ? base : "/tmp";
    if (::statvfs("/dev/shm", &vfs) == 0 && ::access("/dev/shm", W_OK) == 0 &&
        static_cast<long double>(vfs.f_bavail) * vfs.f_frsize > 1.5L * room) {
      dir = "/dev/shm";
    }
    std::string tmpl = dir + "/kelto-lean-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~LogDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  LogDir(const LogDir&) = delete;
  LogDir& operator=(const LogDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Drops the pages of `path` that no process maps from the page cache, so
// that the launcher's file-backed pages are read in as from a fresh image
// (by read-ahead) and not as the linker's writes left them: the pages that
// a fault maps around it follow how the cache holds the file, which would
// make the resident figures differ by a few hundred kB from one build to
// the next.
void DropCachedPages(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// ---- 1. start ----

struct Init {
  const char* name;
  std::vector<std::string> command;  // empty: the launcher
};

// The launcher and its peers, each as PID 1 with the marker service.
std::vector<Init> Inits() {
  return {
      {"launcher", {}},
      {"tini", {kTini, "--", kMarker}},
      {"dumb-init", {kDumbInit, kMarker}},
      {"tini-static", {kTiniStatic, "--", kMarker}},
  };
}

// One start of `init` with the marker service: microseconds from the exec
// of PID 1 to the service running, or nullopt when it did not run.
std::optional<double> OneStart(const Init& init) {
  LauncherSandbox sandbox;
  if (init.command.empty())
    kelto::testing::WriteFile(sandbox.data() / "config.json", Config(kMarker));
  ReadyFifo ready(sandbox.data() / "ready");
  SandboxOptions options;
  options.packaged_rel = false;
  options.command = {kStamp, "/data/ready"};
  if (init.command.empty()) {
    options.command.push_back(kelto::testing::LauncherBinary().string());
  } else {
    options.command.insert(options.command.end(), init.command.begin(), init.command.end());
  }
  sandbox.Start(options);
  const auto exec = ready.Next(30s);
  const auto running = exec ? ready.Next(30s) : std::nullopt;
  if (!running) {
    std::fprintf(stderr, "%s: the service did not run:\n%s%s", init.name, sandbox.Stdout().c_str(),
                 sandbox.Stderr().c_str());
    return std::nullopt;
  }
  return static_cast<double>(*running - *exec) / 1000.0;
}

// Row 1; false when it could not be measured. `met` is cleared when the
// goal is missed.
bool StartRow(int starts, int rounds, bool* met) {
  const std::vector<Init> inits = Inits();
  std::printf(
      "== start: from the exec of PID 1 to the service running, median of %d starts a round "
      "(us)\n",
      starts);
  std::printf("  %-6s %10s %10s %10s %12s %14s %14s\n", "round", "launcher", "tini", "dumb-init",
              "tini-static", "launcher/tini", "/dumb-init");
  double worst = 0, best = 1e9;
  for (int round = 1; round <= rounds; ++round) {
    std::vector<std::vector<double>> times(inits.size());
    for (int i = 0; i < starts; ++i) {
      // The inits take turns, each first in turn, so that none gets the
      // machine's quieter moments.
      for (size_t k = 0; k < inits.size(); ++k) {
        const size_t which = (k + static_cast<size_t>(i)) % inits.size();
        const auto us = OneStart(inits[which]);
        if (!us) return false;
        times[which].push_back(*us);
      }
    }
    std::vector<double> median;
    for (const auto& t : times) median.push_back(Median(t));
    const double ratio = median[0] / median[1];
    worst = std::max(worst, ratio);
    best = std::min(best, ratio);
    std::printf("  %-6d %10.0f %10.0f %10.0f %12.0f %13.2fx %13.2fx\n", round, median[0], median[1],
                median[2], median[3], ratio, median[0] / median[2]);
  }
  const bool ok = worst <= 1.0;
  std::printf(
      "  start: launcher/tini %.2f-%.2fx over %d rounds (goal: at most 1.00 in every "
      "round): %s\n",
      best, worst, rounds, ok ? "met" : "MISSED");
  *met = *met && ok;
  return true;
}

// ---- 2. rest, 3. page ----

void PrintMemory(const char* name, const ProcessMemory& m) {
  std::printf("  %-10s %7ld %8ld %8ld %7ld %8ld %8ld\n", name, m.vm_rss, m.rss_anon, m.rss_file,
              m.pss, m.private_clean + m.private_dirty, m.threads);
}

void MemoryHeader() {
  std::printf("  %-10s %7s %8s %8s %7s %8s %8s   (kB)\n", "", "VmRSS", "RssAnon", "RssFile", "Pss",
              "private", "threads");
}

// The memory of `init` (PID 1) at rest beside the running marker service.
std::optional<ProcessMemory> AtRest(const Init& init) {
  LauncherSandbox sandbox;
  if (init.command.empty())
    kelto::testing::WriteFile(sandbox.data() / "config.json", Config(kMarker));
  ReadyFifo ready(sandbox.data() / "ready");
  SandboxOptions options;
  options.packaged_rel = false;
  options.command = init.command;
  sandbox.Start(options);
  if (!ready.Next(30s)) {
    std::fprintf(stderr, "%s: the service did not run:\n%s%s", init.name, sandbox.Stdout().c_str(),
                 sandbox.Stderr().c_str());
    return std::nullopt;
  }
  if (init.command.empty() && !sandbox.WaitForLine("Launcher Sleeping.")) {
    std::fprintf(stderr, "the launcher did not sleep:\n%s", sandbox.Stdout().c_str());
    return std::nullopt;
  }
  Settle(sandbox.HostPid());
  return kelto::testing::ReadProcessMemory(sandbox.HostPid());
}

bool RestRow(bool* met) {
  std::printf("== rest: resident memory, sleeping beside a running service (the median of %d)\n",
              kRestRuns);
  MemoryHeader();
  const std::vector<Init> inits = Inits();
  std::vector<std::vector<ProcessMemory>> runs(inits.size());
  for (int run = 0; run < kRestRuns; ++run) {
    for (size_t k = 0; k < inits.size(); ++k) {
      const auto memory = AtRest(inits[k]);
      if (!memory) return false;
      runs[k].push_back(*memory);
    }
  }
  std::vector<ProcessMemory> m;
  for (size_t k = 0; k < inits.size(); ++k) {
    std::sort(runs[k].begin(), runs[k].end(),
              [](const ProcessMemory& a, const ProcessMemory& b) { return a.vm_rss < b.vm_rss; });
    m.push_back(runs[k][runs[k].size() / 2]);
    PrintMemory(inits[k].name, m.back());
  }
  const bool ok = m[0].vm_rss <= kRestGoalKiB;
  std::printf(
      "  rest: launcher VmRSS %ld kB, %.2fx tini's, %.2fx dumb-init's (goal: at most %ld kB): "
      "%s\n",
      m[0].vm_rss, static_cast<double>(m[0].vm_rss) / static_cast<double>(m[1].vm_rss),
      static_cast<double>(m[0].vm_rss) / static_cast<double>(m[2].vm_rss), kRestGoalKiB,
      ok ? "met" : "MISSED");
  *met = *met && ok;
  return true;
}

bool PageRow(bool* met) {
  std::printf("== page: resident memory, serving the failure page, idle after one request\n");
  LauncherSandbox sandbox;
  kelto::testing::WriteFile(sandbox.data() / "config.json", Config("/usr/bin/true"));
  sandbox.Start();
  if (!sandbox.WaitForLine("All Task Stopped. Please Restart.")) {
    std::fprintf(stderr, "the service did not end:\n%s", sandbox.Stdout().c_str());
    return false;
  }
  if (kelto::testing::HttpGet(sandbox, 8080, "/").status != 502) {
    std::fprintf(stderr, "the failure page is not served\n");
    return false;
  }
  Settle(sandbox.HostPid());
  const ProcessMemory m = kelto::testing::ReadProcessMemory(sandbox.HostPid());
  MemoryHeader();
  PrintMemory("launcher", m);
  const bool ok = m.vm_rss <= kPageGoalKiB;
  std::printf("  page: launcher VmRSS %ld kB (goal: at most %ld kB): %s\n", m.vm_rss, kPageGoalKiB,
              ok ? "met" : "MISSED");
  *met = *met && ok;
  return true;
}

// ---- 4. log ----

// The launcher's peak while its service writes kLogBytes into 1 MiB files
// x 5; nullopt when the run failed.
std::optional<ProcessMemory> LauncherLogging(bool compress) {
  LogDir logs(64 << 20);
  LauncherSandbox sandbox;
  kelto::testing::WriteFile(sandbox.data() / "config.json",
                            Config("/data/frontend/run.sh", 1, 5, compress));
  kelto::testing::WriteFile(sandbox.data() / "frontend" / "run.sh",
                            "#!/bin/sh\nexec " + kLineWriter + " " + std::to_string(kLogBytes) +
                                " 4096 /data/ready then-sleep\n",
                            0755);
  ReadyFifo ready(sandbox.data() / "ready");
  SandboxOptions options;
  options.packaged_rel = false;
  options.binds = {{logs.path(), "/data/logs"}};
  sandbox.Start(options);
  if (!ready.Next(30s) || !ready.Next(600s)) {
    std::fprintf(stderr, "the writer did not finish:\n%s%s", sandbox.Stdout().c_str(),
                 sandbox.Stderr().c_str());
    return std::nullopt;
  }
  // The relay's last bytes and the last gzip are over once the launcher has
  // used no CPU for a second.
  Settle(sandbox.HostPid());
  const ProcessMemory m = kelto::testing::ReadProcessMemory(sandbox.HostPid());
  size_t backups = 0, gz = 0;
  for (const auto& entry : fs::directory_iterator(logs.path())) {
    const std::string name = entry.path().filename().string();
    if (name == "frontend.log") continue;
    ++backups;
    if (name.size() > 3 && name.substr(name.size() - 3) == ".gz") ++gz;
  }
  if (backups != 5 || (compress && gz != 5)) {
    std::fprintf(stderr, "the log holds %zu backups (%zu compressed), not 5:\n%s", backups, gz,
                 sandbox.Stdout().c_str());
    return std::nullopt;
  }
  return m;
}

// The peak of s6-log taking the same stream; nullopt on failure. (s6-log
// compresses nothing itself: a processor such as `!gzip` runs in processes
// of its own.)
std::optional<ProcessMemory> S6Logging() {
  LogDir logs(64 << 20);
  int ends[2];
  if (logs.path().empty() || ::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  const std::string dir = (logs.path() / "s6").string();
  std::vector<std::string> writer_args = {kLineWriter, std::to_string(kLogBytes), "4096", "-"};
  std::vector<std::string> log_args = {kS6Log, "n5", "s1048576", dir};
  auto spawn = [](std::vector<std::string>& args, int in, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/bin:/bin";
    char* envp[] = {path, nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  };
  const pid_t log_pid = spawn(log_args, ends[0], -1);
  const pid_t writer_pid = spawn(writer_args, -1, ends[1]);
  // The benchmark keeps both ends: s6-log ends at the end of its input,
  // which must not come before its peak is read.
  int status = 0;
  if (writer_pid > 0) ::waitpid(writer_pid, &status, 0);
  bool ok = log_pid > 0 && writer_pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  for (int unread = 1; ok && unread > 0;) {
    if (::ioctl(ends[0], FIONREAD, &unread) != 0) break;
    if (unread > 0) std::this_thread::sleep_for(10ms);
  }
  std::optional<ProcessMemory> m;
  if (ok) {
    Settle(log_pid);
    m = kelto::testing::ReadProcessMemory(log_pid);
  }
  ::close(ends[0]);
  ::close(ends[1]);
  if (log_pid > 0) {
    ::waitpid(log_pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (!ok) {
    std::fprintf(stderr, "s6-log or its writer failed\n");
    return std::nullopt;
  }
  return m;
}

bool LogRow(bool* met) {
  if (::access(kS6Log, X_OK) != 0) {
    std::fprintf(stderr, "lean_bench: needs %s (the s6 package; `make bench` installs it)\n",
                 kS6Log);
    return false;
  }
  std::printf(
      "== log: peak resident memory while 1 GiB of 100-byte lines goes into 1 MiB files x 5\n");
  std::printf("  %-16s %7s %7s %8s %8s   (kB)\n", "", "VmHWM", "VmRSS", "RssAnon", "threads");
  const auto plain = LauncherLogging(false);
  const auto gzip = plain ? LauncherLogging(true) : std::nullopt;
  const auto s6 = gzip ? S6Logging() : std::nullopt;
  if (!s6) return false;
  auto print = [](const char* name, const ProcessMemory& m) {
    std::printf("  %-16s %7ld %7ld %8ld %8ld\n", name, m.vm_hwm, m.vm_rss, m.rss_anon, m.threads);
  };
  print("launcher", *plain);
  print("launcher, gzip", *gzip);
  print("s6-log", *s6);
  const bool ok = plain->vm_hwm <= kLogGoalKiB && gzip->vm_hwm <= kLogGoalKiB;
  std::printf(
      "  log: launcher peak %ld kB, %ld kB with gzip, %.2fx s6-log's %ld kB (goal: at most %ld "
      "kB, gzip included): %s\n",
      plain->vm_hwm, gzip->vm_hwm,
      static_cast<double>(std::max(plain->vm_hwm, gzip->vm_hwm)) / static_cast<double>(s6->vm_hwm),
      s6->vm_hwm, kLogGoalKiB, ok ? "met" : "MISSED");
  *met = *met && ok;
  return true;
}

// ---- 5. relay ----

// Seconds from the writer's start to the last byte in the log, through the
// launcher (`through_cat` false) or through `| cat > file` with a shell as
// PID 1 of the same sandbox; nullopt on failure.
std::optional<double> Relay(bool through_cat) {
  LogDir logs(kRelayBytes + (300ULL << 20));
  LauncherSandbox sandbox;
  const std::string writer = kLineWriter + " " + std::to_string(kRelayBytes) + " 65536 /data/ready";
  kelto::testing::WriteFile(sandbox.data() / "config.json",
                            Config("/data/frontend/run.sh", 100, 0, false));
  kelto::testing::WriteFile(sandbox.data() / "frontend" / "run.sh",
                            "#!/bin/sh\nexec " + writer + "\n", 0755);
  ReadyFifo ready(sandbox.data() / "ready");
  SandboxOptions options;
  options.packaged_rel = false;
  options.binds = {{logs.path(), "/data/logs"}};
  if (through_cat) {
    options.command = {"/bin/sh", "-c",
                       writer + " | cat > /data/logs/cat.log; exec " + kStamp + " /data/ready"};
  }
  sandbox.Start(options);
  const auto start = ready.Next(30s);
  // The writer's own stamp after its last write, then the end.
  const auto written = start ? ready.Next(600s) : std::nullopt;
  std::optional<int64_t> end;
  if (written && through_cat) {
    end = ready.Next(600s);
  } else if (written && sandbox.WaitForLine("All Task Stopped. Please Restart.", 600s)) {
    end = Now();
  }
  if (!end) {
    std::fprintf(stderr, "the relay run did not finish:\n%s%s", sandbox.Stdout().c_str(),
                 sandbox.Stderr().c_str());
    return std::nullopt;
  }
  unsigned long long stored = 0;
  for (const auto& entry : fs::directory_iterator(logs.path())) stored += entry.file_size();
  if (stored != kRelayBytes) {
    std::fprintf(stderr, "the relay run stored %llu bytes, not %llu:\n%s", stored, kRelayBytes,
                 sandbox.Stdout().c_str());
    return std::nullopt;
  }
  return static_cast<double>(*end - *start) / 1e9;
}

bool RelayRow(int rounds, bool* met) {
  std::printf(
      "== relay: 2 GiB of 100-byte lines in 64 KiB writes: the launcher's relay (32 KiB reads) "
      "into "
      "100 MiB logs, against | cat > file\n");
  std::printf("  %-6s %14s %14s %8s\n", "round", "cat (MiB/s)", "launcher", "ratio");
  double worst = 1e9, best = 0;
  const double mib = static_cast<double>(kRelayBytes) / (1 << 20);
  for (int round = 1; round <= rounds; ++round) {
    const auto cat = Relay(true);
    const auto launcher = cat ? Relay(false) : std::nullopt;
    if (!launcher) return false;
    const double ratio = *cat / *launcher;
    worst = std::min(worst, ratio);
    best = std::max(best, ratio);
    std::printf("  %-6d %14.0f %14.0f %7.2fx\n", round, mib / *cat, mib / *launcher, ratio);
  }
  const bool ok = worst >= kRelayGoal;
  std::printf(
      "  relay: launcher/cat %.2f-%.2fx over %d rounds (goal: at least %.2f in every "
      "round): %s\n",
      worst, best, rounds, kRelayGoal, ok ? "met" : "MISSED");
  *met = *met && ok;
  return true;
}

int EnvInt(const char* name, int fallback) {
  const char* s = std::getenv(name);
  return s && *s ? std::max(1, std::atoi(s)) : fallback;
}

}  // namespace

int main() {
  const char* rows_env = std::getenv("KELTO_LEAN_ROWS");
  const std::string rows = rows_env && *rows_env ? rows_env : "start,rest,page,log,relay";
  const int starts = EnvInt("KELTO_LEAN_STARTS", 200);
  const int rounds = EnvInt("KELTO_LEAN_ROUNDS", 3);
  auto wanted = [&](const char* row) {
    return ("," + rows + ",").find("," + std::string(row) + ",") != std::string::npos;
  };
  for (const char* peer : {kTini, kTiniStatic, kDumbInit}) {
    if ((wanted("start") || wanted("rest")) && ::access(peer, X_OK) != 0) {
      std::fprintf(stderr,
                   "lean_bench: needs %s (the tini and dumb-init packages; `make bench` installs "
                   "them)\n",
                   peer);
      return 1;
    }
  }
  DropCachedPages(kelto::testing::LauncherBinary());
  bool met = true;
  bool measured = true;
  if (measured && wanted("start")) measured = StartRow(starts, rounds, &met);
  if (measured && wanted("rest")) measured = RestRow(&met);
  if (measured && wanted("page")) measured = PageRow(&met);
  if (measured && wanted("log")) measured = LogRow(&met);
  if (measured && wanted("relay")) measured = RelayRow(rounds, &met);
  if (!measured) return 1;
  return met ? 0 : 2;
}

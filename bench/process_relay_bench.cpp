// Throughput of a child's output through the runner: a child writing 2 GiB
// through StartProcess into a writer that writes a file, against the same
// child with its output redirected straight into a file, in the same run.
// Goal: the relay reaches at least 0.9 of the straight redirect; exit status
// 0 when it does, 2 when it does not, 1 when the run fails.
//
// The child is a script, so it goes where programs may run: the first of
// $KELTO_BENCH_DIR, $TMPDIR, /tmp and the build directory that is not
// mounted noexec (/dev/shm is, inside containers). The output goes to
// /dev/shm where it has room for it (memory, so the disk does not set the
// pace), else beside the script.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/child_runner/process.h"

namespace {

constexpr long long kBytes = 2LL << 30;
constexpr int kRounds = 5;
constexpr double kGoal = 0.90;

// A writer that writes each piece into a file, as the log writer does.
class FileWriter : public kelto::ByteWriter {
 public:
  explicit FileWriter(int fd) : fd_(fd) {}
  kelto::WriteResult Write(std::span<const char> data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {static_cast<int64_t>(done), kelto::Error::FromErrno("write", "", errno)};
      done += static_cast<size_t>(n);
    }
    total += static_cast<long long>(done);
    return {static_cast<int64_t>(done), kelto::Error()};
  }
  long long total = 0;

 private:
  int fd_;
};

// A writable directory on a file system that lets programs run.
bool CanRunProgramsIn(const std::string& dir) {
  struct statvfs vfs;
  return !dir.empty() && ::access(dir.c_str(), W_OK | X_OK) == 0 &&
         ::statvfs(dir.c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOEXEC) == 0;
}

std::string ProgramDir() {
  std::vector<std::string> candidates;
  for (const char* var : {"KELTO_BENCH_DIR", "TMPDIR"}) {
    if (const char* dir = std::getenv(var); dir && *dir) candidates.push_back(dir);
  }
  candidates.push_back("/tmp");
  candidates.push_back(KELTO_BINARY_DIR);
  for (const std::string& dir : candidates) {
    if (CanRunProgramsIn(dir)) return dir;
  }
  return {};
}

// /dev/shm when it holds the output with room to spare, else `fallback`.
std::string OutputDir(const std::string& fallback) {
  struct statvfs vfs;
  if (::access("/dev/shm", W_OK) == 0 && ::statvfs("/dev/shm", &vfs) == 0 &&
      static_cast<long double>(vfs.f_bavail) * vfs.f_frsize > 1.5L * kBytes) {
    return "/dev/shm";
  }
  return fallback;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

off_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The child with its standard output on the file itself.
double Direct(const std::string& program, const std::string& out) {
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror("open");
    std::exit(1);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  char* envp[] = {nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fd);
  if (FileSize(out) != kBytes) {
    std::fprintf(stderr, "direct run wrote %lld bytes\n", static_cast<long long>(FileSize(out)));
    std::exit(1);
  }
  ::unlink(out.c_str());
  return Seconds(elapsed);
}

// The child through StartProcess into a writer on the file.
double Relayed(const std::string& program, const std::string& out) {
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror("open");
    std::exit(1);
  }
  FileWriter writer(fd);
  auto start = std::chrono::steady_clock::now();
  kelto::Error err = kelto::StartProcess(program, {}, writer);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(fd);
  if (!err.ok() || writer.total != kBytes) {
    std::fprintf(stderr, "relayed run: %s, %lld bytes\n", err.text().c_str(), writer.total);
    std::exit(1);
  }
  ::unlink(out.c_str());
  return Seconds(elapsed);
}

}  // namespace

int main() {
  const std::string dir = ProgramDir();
  if (dir.empty()) {
    std::fprintf(stderr,
                 "process_relay_bench: no writable directory without noexec among "
                 "$KELTO_BENCH_DIR, $TMPDIR, /tmp and %s\n",
                 KELTO_BINARY_DIR);
    return 1;
  }
  const std::string out_dir = OutputDir(dir);
  std::string program = dir + "/kelto-relay-bench-child-" + std::to_string(::getpid()) + ".sh";
  std::string out = out_dir + "/kelto-relay-bench-" + std::to_string(::getpid()) + ".out";
  {
    std::string script =
        "#!/bin/sh\nexec /usr/bin/head -c " + std::to_string(kBytes) + " /dev/zero\n";
    int fd = ::open(program.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0 ||
        ::write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
      std::perror(program.c_str());
      return 1;
    }
    ::close(fd);
  }
  // Best of a few rounds each, alternating, so that neither side gets the
  // quieter moments of the machine.
  double direct = 1e9, relayed = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    direct = std::min(direct, Direct(program, out));
    relayed = std::min(relayed, Relayed(program, out));
  }
  ::unlink(program.c_str());
  double mib = static_cast<double>(kBytes) / (1 << 20);
  const double ratio = direct / relayed;
  const bool met = ratio >= kGoal;
  std::printf(
      "process_relay_bench: 2 GiB from `head -c` (a script in %s) into a file under %s, "
      "best of %d\n",
      dir.c_str(), out_dir.c_str(), kRounds);
  std::printf("  straight redirect (child > file): %8.0f MiB/s\n", mib / direct);
  std::printf("  through StartProcess relay:       %8.0f MiB/s\n", mib / relayed);
  std::printf("  ratio relay / redirect:           %8.3f (goal >= %.2f: %s)\n", ratio, kGoal,
              met ? "met" : "MISSED");
  return met ? 0 : 2;
}

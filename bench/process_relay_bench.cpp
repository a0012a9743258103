// Throughput of a child's output through the runner: a child writing 2 GiB
// through StartProcess into a writer that writes a file, against the same
// child with its output redirected straight into a file, in the same run.
// Goal: the relay reaches at least 0.9 of the straight redirect.
//
// Files go to $KELTO_BENCH_DIR, or /dev/shm (memory, so the disk does not
// set the pace), or /tmp.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/process.h"

namespace {

constexpr long long kBytes = 2LL << 30;
constexpr int kRounds = 5;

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

std::string BenchDir() {
  if (const char* dir = std::getenv("KELTO_BENCH_DIR"); dir && *dir) return dir;
  struct stat st;
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) return "/dev/shm";
  return "/tmp";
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
  std::string dir = BenchDir();
  std::string program = dir + "/kelto-relay-bench-child.sh";
  std::string out = dir + "/kelto-relay-bench.out";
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
  std::printf("process_relay_bench: 2 GiB from `head -c` into a file under %s, best of %d\n",
              dir.c_str(), kRounds);
  std::printf("  straight redirect (child > file): %8.0f MiB/s\n", mib / direct);
  std::printf("  through StartProcess relay:       %8.0f MiB/s\n", mib / relayed);
  std::printf("  ratio relay / redirect:           %8.2f (goal >= 0.90)\n", direct / relayed);
  return 0;
}

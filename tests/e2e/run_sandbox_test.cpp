// `make run` in a terminal: tools/run-sandbox.sh starts the launcher as PID 1
// of a private container root, and Ctrl-C there must give the launcher's
// graceful stop: the service gets one SIGINT and its time to clean up, and
// the script ends with the launcher's 130.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/emulation.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

// Copies `program` to `root`/`inside`, and every shared library that it
// loads, as ldd lists them, to the same path under `root`.
void InstallWithLibraries(const fs::path& program, const fs::path& root,
                          const std::string& inside) {
  fs::path installed = root / inside.substr(1);
  if (installed != program) fs::copy_file(program, installed, fs::copy_options::overwrite_existing);
  std::string command = "ldd '" + program.string() + "'";
  FILE* ldd = ::popen(command.c_str(), "r");
  ASSERT_NE(ldd, nullptr);
  char line[4096];
  while (std::fgets(line, sizeof line, ldd) != nullptr) {
    std::string text = line;
    size_t arrow = text.find("=> ");
    size_t start = arrow != std::string::npos ? arrow + 3 : text.find_first_not_of(" \t");
    if (start == std::string::npos || text[start] != '/') continue;
    std::string path = text.substr(start, text.find(' ', start) - start);
    fs::path target = root / path.substr(1);
    fs::create_directories(target.parent_path());
    fs::copy_file(path, target, fs::copy_options::overwrite_existing);
  }
  ::pclose(ldd);
}

// The terminal's side of a pseudo-terminal: everything written to it, read
// until the last holder of the other side is gone or the object goes.
class TerminalOutput {
 public:
  explicit TerminalOutput(int master) : master_(master), reader_([this] { Read(); }) {}
  ~TerminalOutput() {
    stop_ = true;
    reader_.join();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  void Read() {
    char buf[4096];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EIO once the last holder of the terminal is gone
      std::lock_guard lock(mu_);
      text_.append(buf, static_cast<size_t>(n));
    }
  }
  int master_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string text_;
  std::thread reader_;
};

std::optional<int> WaitStatus(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool WaitForFile(const fs::path& path, pid_t while_alive, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (::kill(while_alive, 0) != 0) return fs::exists(path);
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(RunSandbox, CtrlCInTheTerminalStopsTheLauncherGracefully) {
  KELTO_SKIP_UNDER_EMULATION(kEmulatedLdd);
  TempDir dir;
  fs::path rootfs = dir / "rootfs";
  fs::copy(fs::path(KELTO_BINARY_DIR) / "rootfs", rootfs,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  InstallWithLibraries(rootfs / "launcher", rootfs, "/launcher");
  InstallWithLibraries(TestProgram("proc_trap_int"), rootfs, "/service");
  fs::path volume = dir / "volume";
  fs::create_directories(volume / "marks");
  fs::create_directories(volume / "logs");
  WriteFile(volume / "config.json",
            R"({"frontend": {"enable": true, "entry": "/service", "listen": "127.0.0.1:0",
                             "wwwroot": "/data/marks",
                             "shell_log": {"file": "/data/logs/frontend.log"}},
                "backend": {"enable": false}})");

  std::string script = (fs::path(KELTO_SOURCE_DIR) / "tools" / "run-sandbox.sh").string();
  std::string rootfs_arg = rootfs.string(), volume_arg = volume.string();
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0) << "forkpty: " << std::strerror(errno);
  if (pid == 0) {
    ::execl(script.c_str(), script.c_str(), rootfs_arg.c_str(), volume_arg.c_str(), nullptr);
    ::_exit(127);
  }
  std::optional<int> status;
  {
    TerminalOutput terminal(master);
    bool ready = WaitForFile(volume / "marks" / "ready.frontend", pid, 30s);
    if (ready) {
      // The terminal's interrupt character, as Ctrl-C types it: the
      // terminal sends SIGINT to its foreground process group.
      EXPECT_EQ(::write(master, "\x03", 1), 1);
      status = WaitStatus(pid, 30s);
    }
    if (!status) {
      ::kill(pid, SIGKILL);
      status = WaitStatus(pid, 30s);
    }
    ASSERT_TRUE(ready) << "the service did not start: " << terminal.Text();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 130)
        << "wait status " << *status << "; terminal:\n"
        << terminal.Text();
    EXPECT_NE(terminal.Text().find("Launcher Stopping By Signal: interrupt.\r\n"),
              std::string::npos)
        << terminal.Text();
  }
  ::close(master);
  EXPECT_TRUE(fs::exists(volume / "marks" / "cleaned.frontend"));
  EXPECT_EQ(ReadFile(volume / "logs" / "frontend.log"),
            "waiting for SIGINT\ncleaned up after 1 SIGINT\n");
}

}  // namespace
}  // namespace kelto::testing

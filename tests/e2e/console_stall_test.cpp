// A console that takes no writes while a service's log file fails and
// recovers: the writer's lines about it are dropped, never waited for, so
// the service's output goes on meanwhile, and the count of dropped lines
// comes once the console is read again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/proc_services.h"
#include "tests/support/fill_disk.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What process `pid` has written so far ("wchar" of /proc/PID/io), -1 when
// it cannot be read.
int64_t BytesWritten(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(io, line);) {
    if (line.rfind("wchar:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// Waits until `probe` returns at least `at_least`; true when it did.
template <typename Probe>
bool WaitForAtLeast(Probe probe, int64_t at_least) {
  auto deadline = Clock::now() + 30s;
  while (probe() < at_least) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(ConsoleStall, ServiceOutputGoesOnWhileItsLogFailsAndRecovers) {
  LauncherSandbox sandbox;
  // 1 KiB every 5 ms until told to stop.
  WriteFile(sandbox.data() / "frontend" / "run",
            "#!/bin/sh\nexec " + TestProgram("log_records").string() + " F 0 64 5000 /data/stop\n",
            0755);
  fs::create_directories(sandbox.data() / "logs");
  WriteFile(sandbox.data() / "config.json",
            R"({"frontend": {"enable": true, "entry": "/data/frontend/run",
                "shell_log": {"file": "/data/logs/frontend.log", "max_size": 100}},
                "backend": {"enable": false}})");
  SandboxOptions options;
  options.tmpfs = {{4 << 20, "/data/logs"}};
  options.stallable_console = true;
  sandbox.Start(options);
  ASSERT_TRUE(sandbox.WaitForLine("Launcher Sleeping.")) << sandbox.Stdout() << sandbox.Stderr();
  std::vector<ProcessInfo> children = WaitForChildCount(sandbox.HostPid(), 1);
  ASSERT_EQ(children.size(), 1u) << Describe(children);
  const pid_t service = children[0].pid;
  const fs::path active = sandbox.InsidePath("/data/logs/frontend.log");
  auto active_size = [&] {
    std::error_code ec;
    auto size = fs::file_size(active, ec);
    return ec ? int64_t{-1} : static_cast<int64_t>(size);
  };
  ASSERT_TRUE(WaitForAtLeast(active_size, 16 * 1024)) << sandbox.Stdout();
  sandbox.StallConsole();

  // Fill what is left of the disk: the writer fails and says so.
  const fs::path filler = sandbox.InsidePath("/data/logs/filler");
  EXPECT_EQ(FillDisk(filler), ENOSPC);
  // Far more than the service's pipe holds gets out of the service: its
  // output is read on while the writer fails.
  const int64_t at_fill = BytesWritten(service);
  ASSERT_GE(at_fill, 0);
  EXPECT_TRUE(WaitForAtLeast([&] { return BytesWritten(service); }, at_fill + (512 << 10)))
      << "the service's output is held up";

  // The disk has room again: the file grows on, the console still stalled.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  const int64_t at_room = active_size();
  EXPECT_TRUE(WaitForAtLeast(active_size, at_room + (64 << 10))) << "the log does not resume";

  sandbox.ResumeConsole();
  // The lines that the log's failure and its recovery would have printed.
  EXPECT_TRUE(sandbox.WaitForLine("console resumed, 2 lines lost.", 30s)) << sandbox.Stdout();
  WriteFile(sandbox.data() / "stop", "");
  EXPECT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.", 30s)) << sandbox.Stdout();
  for (const std::string& line : sandbox.Lines()) {
    EXPECT_EQ(line.find("shell log"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kelto::testing

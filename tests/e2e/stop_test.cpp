// A stop that nothing holds up: a stop signal that was already pending when
// the launcher started, a console that takes no writes while the stop runs,
// and the gzip of a large backup.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/proc_services.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

struct PendingCase {
  std::string name;
  bool pid1;
};
void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }

class StopPendingAtStart : public ::testing::TestWithParam<PendingCase> {};

// The SIGTERM came before the launcher could take it (during the exec, or
// while a wrapper blocked it): it is a stop as any other, taken before the
// service could start.
TEST_P(StopPendingAtStart, IsAStopLikeAnyOther) {
  LauncherSandbox sandbox;
  SandboxOptions options;
  options.term_pending = true;
  options.launcher_not_pid1 = !GetParam().pid1;
  StartWith(sandbox, ProcConfig("proc_trap_term"), options);
  std::optional<int> status = sandbox.WaitExit(30s);
  ASSERT_TRUE(status.has_value()) << "the launcher did not end: " << sandbox.Stdout();
  EXPECT_EQ(*status, 143);
  EXPECT_EQ(CountOf(sandbox.Lines(), kStopLine), 1) << sandbox.Stdout() << sandbox.Stderr();
  EXPECT_FALSE(Contains(sandbox.Lines(), "All Task Stopped. Please Restart.")) << sandbox.Stdout();
}

INSTANTIATE_TEST_SUITE_P(Table, StopPendingAtStart,
                         ::testing::Values(PendingCase{"AsPid1", true},
                                           PendingCase{"NotPid1", false}),
                         [](const auto& info) { return info.param.name; });

// What the volume holds when the launcher starts with the stop pending.
enum class Volume { kNoServiceEnabled, kBrokenConfiguration, kFresh };

struct TakenFirstCase {
  std::string name;
  Volume volume;
  bool pid1;
};
void PrintTo(const TakenFirstCase& c, std::ostream* os) { *os << c.name; }

class StopPendingAtStartTakenFirst : public ::testing::TestWithParam<TakenFirstCase> {};

// On a busy CPU, where the signal thread may run late: the stop comes
// before every step it could race with. The console holds the start line
// and the stop line and nothing else (no lay-out, no configuration, no
// page), and the volume is as it was.
TEST_P(StopPendingAtStartTakenFirst, BeforeAnyOtherStep) {
  LauncherSandbox sandbox;
  SandboxOptions options;
  options.term_pending = true;
  options.busy_cpu = true;
  options.launcher_not_pid1 = !GetParam().pid1;
  switch (GetParam().volume) {
    case Volume::kNoServiceEnabled:
      WriteFile(sandbox.data() / "config.json", ProcConfig(""));
      break;
    case Volume::kBrokenConfiguration:
      WriteFile(sandbox.data() / "config.json", "{\"frontend\": ");
      break;
    case Volume::kFresh:
      break;
  }
  const bool fresh = GetParam().volume == Volume::kFresh;
  options.packaged_rel = fresh;
  sandbox.Start(options);
  std::optional<int> status = sandbox.WaitExit(30s);
  ASSERT_TRUE(status.has_value()) << "the launcher did not end: " << sandbox.Stdout();
  EXPECT_EQ(*status, 143) << sandbox.Stdout() << sandbox.Stderr();
  EXPECT_EQ(sandbox.Lines(), (std::vector<std::string>{"Kelto Launcher Start.", kStopLine}))
      << sandbox.Stderr();
  if (fresh) {
    EXPECT_TRUE(std::filesystem::is_empty(sandbox.data()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StopPendingAtStartTakenFirst,
    ::testing::Values(
        TakenFirstCase{"NoServiceEnabledAsPid1", Volume::kNoServiceEnabled, true},
        TakenFirstCase{"NoServiceEnabledNotPid1", Volume::kNoServiceEnabled, false},
        TakenFirstCase{"BrokenConfigurationAsPid1", Volume::kBrokenConfiguration, true},
        TakenFirstCase{"BrokenConfigurationNotPid1", Volume::kBrokenConfiguration, false},
        TakenFirstCase{"FreshVolumeAsPid1", Volume::kFresh, true},
        TakenFirstCase{"FreshVolumeNotPid1", Volume::kFresh, false}),
    [](const auto& info) { return info.param.name; });

class StopPendingAtStartStalled : public ::testing::TestWithParam<PendingCase> {};

// The same stop with a console that nobody reads from the very start, and a
// service that would run on: the launcher ends all the same, on a busy CPU
// too, without a line getting through.
TEST_P(StopPendingAtStartStalled, EndsThoughTheConsoleIsNotRead) {
  LauncherSandbox sandbox;
  SandboxOptions options;
  options.term_pending = true;
  options.console_stalled_at_start = true;
  options.busy_cpu = true;
  options.launcher_not_pid1 = !GetParam().pid1;
  WriteFile(sandbox.data() / "frontend" / "run", "#!/bin/sh\nexec sleep 100\n", 0755);
  StartWith(sandbox,
            R"({"frontend": {"enable": true, "entry": "/data/frontend/run",
                "shell_log": {"file": "/data/logs/frontend.log"}}})",
            options);
  std::optional<int> status = sandbox.WaitExit(kStopBound);
  ASSERT_TRUE(status.has_value()) << "the launcher waits for its console";
  EXPECT_EQ(*status, 143);
}

INSTANTIATE_TEST_SUITE_P(Table, StopPendingAtStartStalled,
                         ::testing::Values(PendingCase{"AsPid1", true},
                                           PendingCase{"NotPid1", false}),
                         [](const auto& info) { return info.param.name; });

struct StallCase {
  std::string name;
  bool read_again_during_stop;
  // The launcher runs as a user of its own, who may not open the console's
  // pipe anew: it then writes only when the pipe has room.
  bool other_user = false;
};
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StopWithStalledConsole : public ::testing::TestWithParam<StallCase> {};

// A service that catches SIGTERM and runs on: the stop must go its whole
// way, the SIGKILL at the end of the grace period included, while no console
// line can be written. Lines that could not be written are counted, and the
// count comes once the console is read again.
TEST_P(StopWithStalledConsole, KeepsItsTimetable) {
  if (GetParam().other_user && ::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the launcher as another user";
  }
  LauncherSandbox sandbox;
  SandboxOptions options;
  options.stallable_console = true;
  if (GetParam().other_user) options.user = 0x50000000u + static_cast<uid_t>(::getpid() & 0xFFFFF);
  StartWith(sandbox, ProcConfig("proc_trap_term", "", "runs_on"), options);
  ASSERT_TRUE(WaitForMarker(sandbox, "ready.frontend")) << sandbox.Stdout() << sandbox.Stderr();
  ASSERT_TRUE(sandbox.WaitForLine("Launcher Sleeping.")) << sandbox.Stdout();
  sandbox.StallConsole();

  const auto signalled = Clock::now();
  sandbox.Signal(SIGTERM);
  // The stop line is written, or given up, before the signal goes on.
  ASSERT_TRUE(WaitForMarker(sandbox, "term.frontend")) << sandbox.Stderr();
  if (GetParam().read_again_during_stop) {
    sandbox.ResumeConsole();
    EXPECT_TRUE(sandbox.WaitForLine("console resumed, 1 lines lost.", Left(signalled + 8s)))
        << sandbox.Stdout();
  }
  std::optional<int> status = sandbox.WaitExit(Left(signalled + 8s));
  ASSERT_TRUE(status.has_value()) << "the launcher did not end within 8 s";
  EXPECT_EQ(*status, 143);
  std::printf(
      "the stop took %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count()));
  // The service's output went on to its log meanwhile.
  EXPECT_EQ(ReadFile(sandbox.data() / "logs" / "frontend.log"),
            "waiting for SIGTERM\ngot SIGTERM, running on\n");
  sandbox.ResumeConsole();
  if (GetParam().read_again_during_stop) {
    // The line of the kill came after the console took writes again.
    EXPECT_TRUE(Contains(sandbox.Lines(),
                         "failed start frontend or frontend exited with error:  signal: killed"))
        << sandbox.Stdout();
    EXPECT_EQ(CountOf(sandbox.Lines(), "console resumed, 1 lines lost."), 1) << sandbox.Stdout();
  }
  EXPECT_FALSE(Contains(sandbox.Lines(), kStopLine)) << sandbox.Stdout();
}

INSTANTIATE_TEST_SUITE_P(Table, StopWithStalledConsole,
                         ::testing::Values(StallCase{"ReadAgainDuringTheStop", true},
                                           StallCase{"StalledToTheEnd", false},
                                           StallCase{"ReadAgainAsAnotherUser", true, true},
                                           StallCase{"StalledToTheEndAsAnotherUser", false, true}),
                         [](const auto& info) { return info.param.name; });

// The gzip of a backup of 32 MiB that does not compress takes a second or
// more: a stop meanwhile gives it up rather than wait for it. The launcher
// ends with the stop, the backup stays whole beside the active file (no
// byte of the output lost) and no .gz is named.
TEST(StopDuringAGzip, GivesItUpAndKeepsTheBackup) {
  constexpr uint64_t kWritten = 48ull << 20;
  LauncherSandbox sandbox;
  std::filesystem::create_directories(sandbox.data() / "frontend");
  WriteFile(sandbox.data() / "frontend" / "run",
            "#!/bin/sh\nhead -c " + std::to_string(kWritten) +
                " /dev/urandom\ntouch /data/marks/written\nexec sleep 600\n",
            0755);
  StartWith(sandbox, R"({"frontend": {"enable": true, "entry": "/data/frontend/run",
                 "shell_log": {"file": "/data/logs/frontend.log", "max_size": 32,
                               "compress_history": true}}})");
  // The rotation at 32 MiB requested the gzip, which runs on while the
  // last 16 MiB are written.
  ASSERT_TRUE(WaitForMarker(sandbox, "written")) << sandbox.Stdout() << sandbox.Stderr();
  sandbox.Signal(SIGTERM);
  std::optional<int> status = sandbox.WaitExit();
  ASSERT_TRUE(status.has_value()) << "the launcher did not end: " << sandbox.Stdout();
  EXPECT_EQ(*status, 143);
  std::vector<std::string> backups;
  uint64_t stored = 0;
  for (const auto& entry : std::filesystem::directory_iterator(sandbox.data() / "logs")) {
    const std::string name = entry.path().filename().string();
    stored += entry.file_size();
    if (name != "frontend.log") backups.push_back(name);
  }
  ASSERT_EQ(backups.size(), 1u) << sandbox.Stdout();
  EXPECT_TRUE(backups[0].starts_with("frontend-") && backups[0].ends_with(".log")) << backups[0];
  EXPECT_EQ(stored, kWritten);
}

}  // namespace
}  // namespace kelto::testing

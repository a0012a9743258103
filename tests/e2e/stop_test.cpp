// A stop that nothing holds up: a stop signal that was already pending when
// the launcher started, and a console that takes no writes while the stop
// runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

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
// while a wrapper blocked it): it is a stop as any other, which also reaches
// the service started after it.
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

}  // namespace
}  // namespace kelto::testing

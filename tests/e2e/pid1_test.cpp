// The launcher as PID 1 of its container: it reaps the orphans its services
// leave, passes a termination signal on to every process of the container
// and ends with 128 plus the signal's number, killing what outlasts the grace
// period. The stop is the same as the child of an engine's init.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/proc_services.h"
#include "tests/support/emulation.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

TEST(Pid1, OrphansOfAServiceLeaveNoZombie) {
  LauncherSandbox sandbox;
  StartWith(sandbox, ProcConfig("proc_orphans"));
  ASSERT_TRUE(WaitForMarker(sandbox, "orphaned.frontend")) << sandbox.Stdout() << sandbox.Stderr();

  // The orphans end at once; then the service must be the launcher's only
  // child: every orphan, ended, has been collected.
  std::vector<ProcessInfo> children = WaitForChildCount(sandbox.HostPid(), 1);
  ASSERT_EQ(children.size(), 1u) << Describe(children);
  EXPECT_NE(children[0].state, 'Z') << "the service itself is still running";
  EXPECT_TRUE(sandbox.Running());

  // The service's own end is still reported to its run.
  WriteFile(sandbox.data() / "marks" / "stop.frontend", "");
  EXPECT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.", 30s)) << sandbox.Stdout();
  for (const std::string& line : sandbox.Lines()) {
    EXPECT_EQ(line.find("failed start frontend"), std::string::npos) << line;
  }
}

// The same stop whether the launcher is PID 1 or the child of an engine's
// init ("--init"), which passes the stop signal on to it.
struct PlaceCase {
  std::string name;
  bool pid1;
};
void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class Stop : public ::testing::TestWithParam<PlaceCase> {
 protected:
  SandboxOptions Options() const {
    SandboxOptions options;
    options.launcher_not_pid1 = !GetParam().pid1;
    return options;
  }
};

TEST_P(Stop, TerminationReachesServicesThatEndThenTheLauncherEnds) {
  LauncherSandbox sandbox;
  StartWith(sandbox, ProcConfig("proc_trap_term", "proc_trap_term"), Options());
  ASSERT_TRUE(WaitForMarker(sandbox, "ready.frontend")) << sandbox.Stdout() << sandbox.Stderr();
  ASSERT_TRUE(WaitForMarker(sandbox, "ready.backend")) << sandbox.Stdout() << sandbox.Stderr();

  sandbox.Signal(SIGTERM);
  std::optional<int> status = sandbox.WaitExit(30s);
  ASSERT_TRUE(status.has_value()) << "the launcher did not end: " << sandbox.Stdout();
  EXPECT_EQ(*status, 143);
  // Both services saw the signal and ended before the launcher did.
  EXPECT_TRUE(fs::exists(sandbox.data() / "marks" / "term.frontend"));
  EXPECT_TRUE(fs::exists(sandbox.data() / "marks" / "term.backend"));
  // Their last output was relayed into their logs before the end.
  EXPECT_EQ(ReadFile(sandbox.data() / "logs" / "frontend.log"),
            "waiting for SIGTERM\ngot SIGTERM\n");
  EXPECT_EQ(ReadFile(sandbox.data() / "logs" / "backend.log"),
            "waiting for SIGTERM\ngot SIGTERM\n");
  // Ending, the launcher puts up no failure page.
  EXPECT_FALSE(Contains(sandbox.Lines(), "All Task Stopped. Please Restart.")) << sandbox.Stdout();
  EXPECT_EQ(CountOf(sandbox.Lines(), kStopLine), 1) << sandbox.Stdout();
}

TEST_P(Stop, ServiceIgnoringTerminationIsKilledAfterTheGracePeriod) {
  LauncherSandbox sandbox;
  StartWith(sandbox, ProcConfig("proc_ignore_term"), Options());
  ASSERT_TRUE(WaitForMarker(sandbox, "ready.frontend")) << sandbox.Stdout() << sandbox.Stderr();

  auto signalled = std::chrono::steady_clock::now();
  sandbox.Signal(SIGTERM);
  // The grace period is 5 seconds: no end before a good part of it.
  EXPECT_FALSE(sandbox.WaitExit(2s).has_value()) << sandbox.Stdout();
  // The whole stop, the kill and the last output included, is over before
  // an engine would kill the launcher.
  std::optional<int> status =
      sandbox.WaitExit(std::chrono::duration_cast<std::chrono::milliseconds>(
          signalled + kStopBound - std::chrono::steady_clock::now()));
  ASSERT_TRUE(status.has_value()) << "the launcher did not end within " << kStopBound.count()
                                  << " ms: " << sandbox.Stdout();
  EXPECT_EQ(*status, 143);
  auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, kEngineKillTimeout);
  std::printf(
      "the stop took %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_TRUE(Contains(sandbox.Lines(),
                       "failed start frontend or frontend exited with error:  signal: killed"))
      << sandbox.Stdout();
  EXPECT_EQ(ReadFile(sandbox.data() / "logs" / "frontend.log"), "ignoring SIGTERM\n");
  EXPECT_EQ(CountOf(sandbox.Lines(), kStopLine), 1) << sandbox.Stdout();
}

// A daemon that a service left behind, away from the service's output: the
// stop waits for it too, within the grace period, after the failure page was
// up already.
TEST_P(Stop, DaemonLeftByAServiceGetsTheGracePeriod) {
  if (!GetParam().pid1) KELTO_SKIP_UNDER_EMULATION(kEmulatedSubreaper);
  LauncherSandbox sandbox;
  StartWith(sandbox, ProcConfig("proc_wrapper", "", "daemon", ":8080"), Options());
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.", 30s))
      << sandbox.Stdout() << sandbox.Stderr();
  ASSERT_TRUE(WaitForMarker(sandbox, "worker-ready.frontend"));

  sandbox.Signal(SIGTERM);
  std::optional<int> status = sandbox.WaitExit(kStopBound);
  ASSERT_TRUE(status.has_value()) << "the launcher did not end: " << sandbox.Stdout();
  EXPECT_EQ(*status, 143);
  EXPECT_TRUE(fs::exists(sandbox.data() / "marks" / "worker-term.frontend"))
      << "the daemon was ended before it had finished";
  EXPECT_EQ(CountOf(sandbox.Lines(), kStopLine), 1) << sandbox.Stdout();
}

INSTANTIATE_TEST_SUITE_P(Launcher, Stop,
                         ::testing::Values(PlaceCase{"AsPid1", true},
                                           PlaceCase{"UnderInit", false}),
                         [](const auto& info) { return info.param.name; });

// A service that starts a worker, and either ends ("exits", the worker holds
// its output on) or waits for it ("waits"), also with a worker that has made
// a session of its own ("setsid", "setsid_exits"), out of the service's
// group: the stop signal reaches the worker too, and the stop ends with it,
// well before the grace period is over.
class Pid1WrapperService : public ::testing::TestWithParam<std::string> {};

TEST_P(Pid1WrapperService, WorkerGetsTheStopSignal) {
  LauncherSandbox sandbox;
  StartWith(sandbox, ProcConfig("proc_wrapper", "", GetParam()));
  ASSERT_TRUE(WaitForMarker(sandbox, "ready.frontend")) << sandbox.Stdout() << sandbox.Stderr();
  ExpectWorkerStops(sandbox);
}

INSTANTIATE_TEST_SUITE_P(Modes, Pid1WrapperService,
                         ::testing::Values("exits", "waits", "setsid", "setsid_exits"),
                         [](const auto& info) { return info.param; });

struct FailurePageCase {
  int signo;
  int status;
  std::string description;
};
void PrintTo(const FailurePageCase& c, std::ostream* os) { *os << c.signo; }

class Pid1InFailurePage : public ::testing::TestWithParam<FailurePageCase> {};

TEST_P(Pid1InFailurePage, TerminationEndsAtOnce) {
  LauncherSandbox sandbox;
  StartWith(sandbox, ProcConfig(""));
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart."))
      << sandbox.Stdout() << sandbox.Stderr();
  sandbox.Signal(GetParam().signo);
  std::optional<int> status = sandbox.WaitExit(10s);
  ASSERT_TRUE(status.has_value()) << "the launcher did not end: " << sandbox.Stdout();
  EXPECT_EQ(*status, GetParam().status);
  EXPECT_EQ(
      CountOf(sandbox.Lines(), "Launcher Stopping By Signal: " + GetParam().description + "."), 1)
      << sandbox.Stdout();
}

INSTANTIATE_TEST_SUITE_P(Signals, Pid1InFailurePage,
                         ::testing::Values(FailurePageCase{SIGTERM, 143, "terminated"},
                                           FailurePageCase{SIGINT, 130, "interrupt"},
                                           FailurePageCase{SIGHUP, 129, "hangup"}),
                         [](const auto& info) {
                           return std::string("SIG") + ::sigabbrev_np(info.param.signo);
                         });

}  // namespace
}  // namespace kelto::testing

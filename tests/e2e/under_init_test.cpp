// The launcher started by an init of the container engine's, as its child
// (PID 2 of the container): the init passes the engine's stop signal on to
// it, and the launcher runs the same stop as it does as PID 1, reaping and
// signalling what its services leave behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/proc_services.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

void StartUnderInit(LauncherSandbox& sandbox, const std::string& config) {
  SandboxOptions options;
  options.launcher_not_pid1 = true;
  StartWith(sandbox, config, options);
}

// The launcher's host PID: the init's one child.
pid_t LauncherPid(LauncherSandbox& sandbox) {
  std::vector<ProcessInfo> children = WaitForChildCount(sandbox.HostPid(), 1);
  EXPECT_EQ(children.size(), 1u) << "the init's children: " << Describe(children);
  return children.empty() ? -1 : children[0].pid;
}

TEST(UnderInit, TerminationReachesServicesThatEndThenTheLauncherEnds) {
  LauncherSandbox sandbox;
  StartUnderInit(sandbox, ProcConfig("proc_trap_term", "proc_trap_term"));
  ASSERT_TRUE(WaitForMarker(sandbox, "ready.frontend")) << sandbox.Stdout() << sandbox.Stderr();
  ASSERT_TRUE(WaitForMarker(sandbox, "ready.backend")) << sandbox.Stdout() << sandbox.Stderr();

  sandbox.Signal(SIGTERM);
  std::optional<int> status = sandbox.WaitExit(kStopBound);
  ASSERT_TRUE(status.has_value()) << "the launcher did not end: " << sandbox.Stdout();
  EXPECT_EQ(*status, 143);
  EXPECT_TRUE(fs::exists(sandbox.data() / "marks" / "term.frontend"));
  EXPECT_TRUE(fs::exists(sandbox.data() / "marks" / "term.backend"));
  EXPECT_EQ(ReadFile(sandbox.data() / "logs" / "frontend.log"),
            "waiting for SIGTERM\ngot SIGTERM\n");
  EXPECT_EQ(ReadFile(sandbox.data() / "logs" / "backend.log"),
            "waiting for SIGTERM\ngot SIGTERM\n");
  EXPECT_FALSE(Contains(sandbox.Lines(), "All Task Stopped. Please Restart.")) << sandbox.Stdout();
  EXPECT_EQ(CountOf(sandbox.Lines(), kStopLine), 1) << sandbox.Stdout();
}

TEST(UnderInit, ServiceIgnoringTerminationIsKilledAfterTheGracePeriod) {
  LauncherSandbox sandbox;
  StartUnderInit(sandbox, ProcConfig("proc_ignore_term"));
  ASSERT_TRUE(WaitForMarker(sandbox, "ready.frontend")) << sandbox.Stdout() << sandbox.Stderr();

  auto signalled = std::chrono::steady_clock::now();
  sandbox.Signal(SIGTERM);
  EXPECT_FALSE(sandbox.WaitExit(2s).has_value()) << sandbox.Stdout();
  std::optional<int> status =
      sandbox.WaitExit(std::chrono::duration_cast<std::chrono::milliseconds>(
          signalled + kStopBound - std::chrono::steady_clock::now()));
  ASSERT_TRUE(status.has_value()) << "the launcher did not end within " << kStopBound.count()
                                  << " ms: " << sandbox.Stdout();
  EXPECT_EQ(*status, 143);
  EXPECT_TRUE(Contains(sandbox.Lines(),
                       "failed start frontend or frontend exited with error:  signal: killed"))
      << sandbox.Stdout();
  EXPECT_EQ(ReadFile(sandbox.data() / "logs" / "frontend.log"), "ignoring SIGTERM\n");
  EXPECT_EQ(CountOf(sandbox.Lines(), kStopLine), 1) << sandbox.Stdout();
}

TEST(UnderInit, OrphansOfAServiceAreReapedByTheLauncher) {
  LauncherSandbox sandbox;
  StartUnderInit(sandbox, ProcConfig("proc_orphans"));
  ASSERT_TRUE(WaitForMarker(sandbox, "orphaned.frontend")) << sandbox.Stdout() << sandbox.Stderr();
  pid_t launcher = LauncherPid(sandbox);
  ASSERT_GT(launcher, 0);
  // The orphans end once orphaned; the service is then the launcher's only
  // child: none of them is left a zombie, whoever took them in.
  std::vector<ProcessInfo> children = WaitForChildCount(launcher, 1);
  ASSERT_EQ(children.size(), 1u) << Describe(children);
  EXPECT_NE(children[0].state, 'Z') << "the service itself is still running";
  WriteFile(sandbox.data() / "marks" / "stop.frontend", "");
  EXPECT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.", 30s)) << sandbox.Stdout();
}

// A worker that made a session of its own and whose service has ended: an
// orphan that the launcher takes in, keeps from being a zombie, and stops.
TEST(UnderInit, OrphanOfAServiceIsTakenInAndGetsTheStop) {
  LauncherSandbox sandbox;
  StartUnderInit(sandbox, ProcConfig("proc_wrapper", "", "setsid_exits"));
  ASSERT_TRUE(WaitForMarker(sandbox, "ready.frontend")) << sandbox.Stdout() << sandbox.Stderr();
  pid_t launcher = LauncherPid(sandbox);
  ASSERT_GT(launcher, 0);
  // The service has ended and been collected; its worker is the launcher's.
  std::vector<ProcessInfo> children;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    children = ChildrenOf(launcher);
    bool taken_in = children.size() == 1 && children[0].state != 'Z';
    if (taken_in || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(children.size(), 1u) << Describe(children);
  EXPECT_NE(children[0].state, 'Z');

  sandbox.Signal(SIGTERM);
  std::optional<int> status = sandbox.WaitExit(kStopBound);
  ASSERT_TRUE(status.has_value()) << "the launcher did not end: " << sandbox.Stdout();
  EXPECT_EQ(*status, 143);
  EXPECT_TRUE(fs::exists(sandbox.data() / "marks" / "worker-term.frontend"));
  EXPECT_EQ(ReadFile(sandbox.data() / "logs" / "frontend.log"),
            "wrapper started its worker\nworker got SIGTERM\n");
  EXPECT_EQ(CountOf(sandbox.Lines(), kStopLine), 1) << sandbox.Stdout();
}

}  // namespace
}  // namespace kelto::testing

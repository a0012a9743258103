// The launcher started by an init of the container engine's, as its child
// (PID 2 of the container): it reaps and signals what its services leave
// behind as it does as PID 1. (The stop itself is tested in both places in
// pid1_test.cpp.)
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/proc_services.h"
#include "tests/support/emulation.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

void StartUnderInit(LauncherSandbox& sandbox, const std::string& config) {
  SandboxOptions options;
  options.launcher_not_pid1 = true;
  StartWith(sandbox, config, options);
}

// Whether the process `pid` (host PID) leads a session: its session's
// number, the sixth field of /proc/PID/stat, is its own.
bool LeadsASession(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may hold spaces: the fields after it are read.
  const size_t end = line.rfind(')');
  if (end == std::string::npos) return false;
  std::istringstream fields(line.substr(end + 1));
  std::string state;
  long parent = 0, group = 0, session = 0;
  fields >> state >> parent >> group >> session;
  return fields && session == pid;
}

// The launcher's host PID: the init's one child.
pid_t LauncherPid(LauncherSandbox& sandbox) {
  std::vector<ProcessInfo> children = WaitForChildCount(sandbox.HostPid(), 1);
  EXPECT_EQ(children.size(), 1u) << "the init's children: " << Describe(children);
  return children.empty() ? -1 : children[0].pid;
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
  KELTO_SKIP_UNDER_EMULATION(kEmulatedSubreaper);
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
    // The worker, not the service before its end: it leads a session of its
    // own, which the service does not.
    bool taken_in =
        children.size() == 1 && children[0].state != 'Z' && LeadsASession(children[0].pid);
    if (taken_in || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(children.size(), 1u) << Describe(children);
  EXPECT_NE(children[0].state, 'Z');
  ExpectWorkerStops(sandbox);
}

}  // namespace
}  // namespace kelto::testing

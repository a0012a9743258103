// The launcher started by an init of the container engine's, as its child
// (PID 2 of the container): it reaps and signals what its services leave
// behind as it does as PID 1. (The stop itself is tested in both places in
// pid1_test.cpp.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/proc_services.h"
#include "tests/support/emulation.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

void StartUnderInit(LauncherSandbox& sandbox, const std::string& config,
                    SandboxOptions options = {}) {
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

// A service that starts a worker and then ends or waits for it; the worker
// may have left the service's group for a session of its own ("setsid",
// "setsid_exits"). Whenever the worker becomes the launcher's orphan, also
// when that happens during the stop (the service ends of the stop signal
// while its worker, away from its group, catches it), the worker gets the
// stop signal, and the stop ends with it.
class UnderInitWrapperService : public ::testing::TestWithParam<std::string> {};

TEST_P(UnderInitWrapperService, WorkerGetsTheStopSignal) {
  KELTO_SKIP_UNDER_EMULATION(kEmulatedSubreaper);
  LauncherSandbox sandbox;
  StartUnderInit(sandbox, ProcConfig("proc_wrapper", "", GetParam()));
  ASSERT_TRUE(WaitForMarker(sandbox, "ready.frontend")) << sandbox.Stdout() << sandbox.Stderr();
  ExpectWorkerStops(sandbox);
}

INSTANTIATE_TEST_SUITE_P(Modes, UnderInitWrapperService,
                         ::testing::Values("exits", "waits", "setsid", "setsid_exits"),
                         [](const auto& info) { return info.param; });

// A service leaves a session of its own whose leader ignores SIGTERM and
// whose members (its children, not the launcher's) do too: the SIGKILL at
// the end kills the whole of it, and once the launcher has ended nothing
// that it started is left alive in the container.
TEST(UnderInit, NothingTheServicesStartedOutlivesTheLauncher) {
  KELTO_SKIP_UNDER_EMULATION(kEmulatedSubreaper);
  LauncherSandbox sandbox;
  WriteFile(sandbox.data() / "frontend" / "run",
            "#!/bin/sh\n"
            "setsid sh -c 'trap \"\" TERM; sleep 1000 & sleep 1001 & "
            ": > /data/marks/ready.frontend; wait' &\n"
            "exit 0\n",
            0755);
  SandboxOptions options;
  options.survivors_file = "/data/marks/survivors";
  StartUnderInit(sandbox,
                 R"({"frontend": {"enable": true, "entry": "/data/frontend/run",
                     "shell_log": {"file": "/data/logs/frontend.log"}}})",
                 options);
  ASSERT_TRUE(WaitForMarker(sandbox, "ready.frontend")) << sandbox.Stdout() << sandbox.Stderr();
  sandbox.Signal(SIGTERM);
  std::optional<int> status = sandbox.WaitExit(kStopBound);
  ASSERT_TRUE(status.has_value()) << "the launcher did not end: " << sandbox.Stdout();
  EXPECT_EQ(*status, 143);
  EXPECT_EQ(ReadFile(sandbox.data() / "marks" / "survivors"), "");
}

// Whether this process may enter another process's PID namespace.
bool CanEnterPidNamespaces() { return ::geteuid() == 0; }

// A process of the container that is none of the launcher's (as one that
// `podman exec` starts): made in the sandbox's PID namespace from outside
// it, by a helper that forks until a child gets PID `pid` there. That child
// leads a process group of its own, numbered `pid`, and writes each stop
// signal it gets to `got`, once `ready` exists.
class Stranger {
 public:
  Stranger(pid_t sandbox_pid, pid_t pid, const std::filesystem::path& ready,
           const std::filesystem::path& got) {
    // Made before the fork: the helper only makes system calls, as it is
    // forked from a process of several threads.
    const std::string ns = "/proc/" + std::to_string(sandbox_pid) + "/ns/pid";
    const std::string ready_path = ready.string(), got_path = got.string();
    helper_ = ::fork();
    if (helper_ != 0) return;
    int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWPID) != 0) ::_exit(2);
    sigset_t stops;
    sigemptyset(&stops);
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signo);
    ::sigprocmask(SIG_BLOCK, &stops, nullptr);
    for (int tries = 0; tries < 100000; ++tries) {
      pid_t child = ::fork();
      if (child < 0) ::_exit(3);
      if (child == 0) {
        if (::getpid() != pid) ::_exit(0);
        if (::setpgid(0, 0) != 0) ::_exit(4);
        ::close(::open(ready_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        for (;;) {
          const int signo = ::sigwaitinfo(&stops, nullptr);
          if (signo <= 0) continue;
          const char digits[] = {static_cast<char>('0' + signo / 10),
                                 static_cast<char>('0' + signo % 10), '\n'};
          int out = ::open(got_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
          (void)!::write(out, digits, sizeof digits);
          ::close(out);
        }
      }
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ::_exit(0);
    }
    ::_exit(5);
  }
  ~Stranger() {
    if (helper_ > 0) {
      ::kill(helper_, SIGKILL);
      ::waitpid(helper_, nullptr, 0);
    }
  }
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;

 private:
  pid_t helper_ = -1;
};

// A service (leader of its group) leaves a worker that made a session of its
// own and keeps the service's output, and ends: its group is empty while its
// run goes on. Once the system has handed the group's number out again, to
// a process that is none of the launcher's, the stop must not reach that
// process; it reaches the worker.
TEST(UnderInit, StopNeverSignalsAGroupWhoseNumberWasHandedOutAgain) {
  KELTO_SKIP_UNDER_EMULATION(kEmulatedSubreaper);
  if (!CanEnterPidNamespaces()) GTEST_SKIP() << "needs root to enter the sandbox's PID namespace";
  LauncherSandbox sandbox;
  SandboxOptions options;
  // Numbers the system hands out again soon.
  options.pid_max = 1000;
  options.pids_from = 300;
  StartUnderInit(sandbox, ProcConfig("proc_wrapper", "", "setsid_exits"), options);
  ASSERT_TRUE(WaitForMarker(sandbox, "ready.frontend")) << sandbox.Stdout() << sandbox.Stderr();
  const pid_t group =
      static_cast<pid_t>(std::atol(ReadFile(sandbox.data() / "marks" / "ready.frontend").c_str()));
  ASSERT_GE(group, 300);
  pid_t launcher = LauncherPid(sandbox);
  ASSERT_GT(launcher, 0);
  // The service has ended and been collected: the worker is the launcher's
  // only child.
  std::vector<ProcessInfo> children;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    children = ChildrenOf(launcher);
    bool collected =
        children.size() == 1 && children[0].state != 'Z' && LeadsASession(children[0].pid);
    if (collected || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(children.size(), 1u) << Describe(children);

  const std::filesystem::path ready = sandbox.data() / "marks" / "stranger-ready";
  const std::filesystem::path got = sandbox.data() / "marks" / "stranger-got";
  Stranger stranger(sandbox.HostPid(), group, ready, got);
  deadline = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(ready)) << "no process got PID " << group;

  ExpectWorkerStops(sandbox);
  EXPECT_FALSE(std::filesystem::exists(got))
      << "the stranger leading group " << group << " got signal " << ReadFile(got);
}

// Not PID 1, the launcher finds the orphans it takes in through /proc: where
// it is not mounted, the console says so at the start. PID 1 needs none.
TEST(UnderInit, WithoutProcTheLauncherSaysWhatItNeeds) {
  for (bool pid1 : {false, true}) {
    SCOPED_TRACE(pid1 ? "as PID 1" : "not PID 1");
    LauncherSandbox sandbox;
    SandboxOptions options;
    options.no_proc = true;
    options.launcher_not_pid1 = !pid1;
    StartWith(sandbox, ProcConfig(""), options);
    ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart."))
        << sandbox.Stdout() << sandbox.Stderr();
    std::vector<std::string> lines = sandbox.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Kelto Launcher Start.");
    const std::string needs =
        "Launcher Needs /proc To Stop Orphans:  opendir /proc/self/task: no such file or directory";
    if (pid1) {
      EXPECT_FALSE(Contains(lines, needs)) << sandbox.Stdout();
    } else {
      EXPECT_EQ(lines[1], needs) << sandbox.Stdout();
    }
    sandbox.Signal(SIGTERM);
    EXPECT_EQ(sandbox.WaitExit(kStopBound), 143) << sandbox.Stdout() << sandbox.Stderr();
  }
}

}  // namespace
}  // namespace kelto::testing

// The launcher as PID 1 of its container: it reaps the orphans its services
// leave, passes a termination signal on to its services and ends with 128
// plus the signal's number, killing services that outlast the grace period.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

// A configuration whose frontend (and backend, when given) runs the named
// test program. Both write their markers into /data/marks. `prefix` is the
// frontend's "backend_prefix".
std::string Config(const std::string& frontend, const std::string& backend = "",
                   const std::string& prefix = "") {
  auto service = [&](const std::string& program, const char* log) {
    if (program.empty()) return std::string("{\"enable\": false}");
    return "{\"enable\": true, \"entry\": \"" + TestProgram(program).string() +
           "\", \"listen\": \"/data/marks\", \"wwwroot\": \"/data/marks\", "
           "\"backend_proxy\": {\"prefix\": \"" +
           prefix + "\"}, \"shell_log\": {\"file\": \"/data/logs/" + log + "\"}}";
  };
  return "{\"frontend\": " + service(frontend, "frontend.log") +
         ", \"backend\": " + service(backend, "backend.log") + "}";
}

// Starts the launcher on a volume holding `config`.
void StartWith(LauncherSandbox& sandbox, const std::string& config) {
  WriteFile(sandbox.data() / "config.json", config);
  fs::create_directories(sandbox.data() / "marks");
  fs::create_directories(sandbox.data() / "logs");
  // The volume is set up already: nothing of /rel is needed but the page,
  // whose fallback serves as well.
  SandboxOptions options;
  options.packaged_rel = false;
  sandbox.Start(options);
}

// Waits for a marker file of a service program; true once it exists.
bool WaitForMarker(LauncherSandbox& sandbox, const std::string& name,
                   std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  fs::path path = sandbox.data() / "marks" / name;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline || !sandbox.Running()) return fs::exists(path);
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct ProcessInfo {
  pid_t pid;
  char state;
};

// The children of the launcher whose host PID is `launcher`, zombies
// included, as numbered in its PID namespace. Looked up in the sandbox's own
// /proc, which holds its processes alone: the machine's may be many.
std::vector<ProcessInfo> ChildrenOf(pid_t launcher) {
  const pid_t parent = 1;
  std::vector<ProcessInfo> children;
  const fs::path proc = "/proc/" + std::to_string(launcher) + "/root/proc";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc, ec)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream status(entry.path() / "status");
    char state = '?';
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("State:", 0) == 0) {
        size_t at = line.find_first_not_of(" \t", 6);
        if (at != std::string::npos) state = line[at];
      } else if (line.rfind("PPid:", 0) == 0) {
        if (std::stoi(line.substr(5)) == parent) children.push_back({std::stoi(name), state});
        break;
      }
    }
  }
  return children;
}

std::string Describe(const std::vector<ProcessInfo>& processes) {
  std::string text = std::to_string(processes.size()) + " processes:";
  for (const auto& p : processes) text += " " + std::to_string(p.pid) + "(" + p.state + ")";
  return text;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

long CountOf(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

// Container engines send SIGKILL this long after the stop signal; the whole
// stop must be over before it, also on a loaded machine.
constexpr auto kEngineKillTimeout = 10s;
// What the tests allow for a stop that ends at the end of the grace period:
// half a second short of the engine's kill, the grace period being 5 s.
constexpr auto kStopBound = 9500ms;

TEST(Pid1, OrphansOfAServiceLeaveNoZombie) {
  LauncherSandbox sandbox;
  StartWith(sandbox, Config("proc_orphans"));
  ASSERT_TRUE(WaitForMarker(sandbox, "orphaned.frontend")) << sandbox.Stdout() << sandbox.Stderr();

  // The orphans end at once; then the service must be the launcher's only
  // child: every orphan, ended, has been collected.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  std::vector<ProcessInfo> children = ChildrenOf(sandbox.HostPid());
  while (children.size() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    children = ChildrenOf(sandbox.HostPid());
  }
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

TEST(Pid1, TerminationReachesServicesThatEndThenTheLauncherEnds) {
  LauncherSandbox sandbox;
  StartWith(sandbox, Config("proc_trap_term", "proc_trap_term"));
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
  EXPECT_EQ(CountOf(sandbox.Lines(), "Launcher Stopping By Signal: terminated."), 1)
      << sandbox.Stdout();
}

TEST(Pid1, ServiceIgnoringTerminationIsKilledAfterTheGracePeriod) {
  LauncherSandbox sandbox;
  StartWith(sandbox, Config("proc_ignore_term"));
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
  EXPECT_EQ(CountOf(sandbox.Lines(), "Launcher Stopping By Signal: terminated."), 1)
      << sandbox.Stdout();
}

// A service that starts a worker, and either ends ("exits", the worker holds
// its output on) or waits for it ("waits"): the stop signal reaches the
// worker too, and the stop ends with it, well before the grace period is
// over.
class Pid1WrapperService : public ::testing::TestWithParam<std::string> {};

TEST_P(Pid1WrapperService, WorkerGetsTheStopSignal) {
  LauncherSandbox sandbox;
  StartWith(sandbox, Config("proc_wrapper", "", GetParam()));
  ASSERT_TRUE(WaitForMarker(sandbox, "ready.frontend")) << sandbox.Stdout() << sandbox.Stderr();

  sandbox.Signal(SIGTERM);
  std::optional<int> status = sandbox.WaitExit(kStopBound);
  ASSERT_TRUE(status.has_value()) << "the launcher did not end: " << sandbox.Stdout();
  EXPECT_EQ(*status, 143);
  EXPECT_TRUE(fs::exists(sandbox.data() / "marks" / "worker-term.frontend"));
  EXPECT_EQ(ReadFile(sandbox.data() / "logs" / "frontend.log"),
            "wrapper started its worker\nworker got SIGTERM\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, Pid1WrapperService, ::testing::Values("exits", "waits"),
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
  StartWith(sandbox, Config(""));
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

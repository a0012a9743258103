// For the end-to-end tests of the stop: a volume whose services are the
// proc_ test programs (tests/programs/proc_marker.h), and what the tests
// look at while the launcher runs.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sandbox.h"

namespace kelto::testing {

// A configuration whose frontend (and backend, when given) runs the named
// test program. Both write their markers into /data/marks. `prefix` is the
// frontend's "backend_prefix". The frontend's "listen" is the failure page's
// address too: with the default, the page cannot be served.
inline std::string ProcConfig(const std::string& frontend, const std::string& backend = "",
                              const std::string& prefix = "",
                              const std::string& frontend_listen = "/data/marks") {
  auto service = [&](const std::string& program, const char* log) {
    if (program.empty()) return std::string("{\"enable\": false}");
    const std::string listen = std::string(log) == "frontend.log" ? frontend_listen : "/data/marks";
    return "{\"enable\": true, \"entry\": \"" + TestProgram(program).string() +
           "\", \"listen\": \"" + listen +
           "\", \"wwwroot\": \"/data/marks\", "
           "\"backend_proxy\": {\"prefix\": \"" +
           prefix + "\"}, \"shell_log\": {\"file\": \"/data/logs/" + log + "\"}}";
  };
  return "{\"frontend\": " + service(frontend, "frontend.log") +
         ", \"backend\": " + service(backend, "backend.log") + "}";
}

// Starts the launcher on a volume holding `config`. The volume is set up
// already: nothing of /rel is needed but the page, whose fallback serves as
// well.
inline void StartWith(LauncherSandbox& sandbox, const std::string& config,
                      SandboxOptions options = {}) {
  WriteFile(sandbox.data() / "config.json", config);
  std::filesystem::create_directories(sandbox.data() / "marks");
  std::filesystem::create_directories(sandbox.data() / "logs");
  options.packaged_rel = false;
  sandbox.Start(options);
}

// Waits for a marker file of a service program; true once it exists.
inline bool WaitForMarker(LauncherSandbox& sandbox, const std::string& name,
                          std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::filesystem::path path = sandbox.data() / "marks" / name;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline || !sandbox.Running()) {
      return std::filesystem::exists(path);
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct ProcessInfo {
  pid_t pid;
  char state;
};

// The processes whose parent is `parent` (host PIDs), zombies included.
// Read from the parent's own list of children, so that the cost does not
// grow with the other processes of the machine.
inline std::vector<ProcessInfo> ChildrenOf(pid_t parent) {
  std::vector<ProcessInfo> children;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(parent) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream list(task.path() / "children");
    for (pid_t pid; list >> pid;) {
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      char state = '?';
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("State:", 0) == 0) {
          size_t at = line.find_first_not_of(" \t", 6);
          if (at != std::string::npos) state = line[at];
          break;
        }
      }
      children.push_back({pid, state});
    }
  }
  return children;
}

inline std::string Describe(const std::vector<ProcessInfo>& processes) {
  std::string text = std::to_string(processes.size()) + " processes:";
  for (const auto& p : processes) text += " " + std::to_string(p.pid) + "(" + p.state + ")";
  return text;
}

// Waits until `parent` has exactly `count` children; returns the last look.
inline std::vector<ProcessInfo> WaitForChildCount(pid_t parent, size_t count,
                                                  std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<ProcessInfo> children = ChildrenOf(parent);
  while (children.size() != count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    children = ChildrenOf(parent);
  }
  return children;
}

inline long CountOf(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

inline bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return CountOf(lines, line) > 0;
}

// Container engines send SIGKILL this long after the stop signal; the whole
// stop must be over before it, also on a loaded machine.
inline constexpr auto kEngineKillTimeout = 10s;
// What the tests allow for a stop that ends at the end of the grace period:
// half a second short of the engine's kill, the grace period being 5 s.
inline constexpr auto kStopBound = 9500ms;

inline constexpr char kStopLine[] = "Launcher Stopping By Signal: terminated.";

// Stops a launcher whose frontend is proc_wrapper with its worker ready:
// the worker must get SIGTERM itself (not just the SIGKILL at the end), its
// last line must reach the log, and the launcher end with 143.
inline void ExpectWorkerStops(LauncherSandbox& sandbox) {
  sandbox.Signal(SIGTERM);
  std::optional<int> status = sandbox.WaitExit(kStopBound);
  ASSERT_TRUE(status.has_value()) << "the launcher did not end: " << sandbox.Stdout();
  EXPECT_EQ(*status, 143);
  EXPECT_TRUE(std::filesystem::exists(sandbox.data() / "marks" / "worker-term.frontend"));
  EXPECT_EQ(ReadFile(sandbox.data() / "logs" / "frontend.log"),
            "wrapper started its worker\nworker got SIGTERM\n");
  EXPECT_EQ(CountOf(sandbox.Lines(), kStopLine), 1) << sandbox.Stdout();
}

}  // namespace kelto::testing

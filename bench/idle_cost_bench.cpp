// The launcher's own cost while it has nothing to do, through the real
// launcher as PID 1 in the sandbox, in its two resting states:
//   1. sleeping while one service runs (a frontend script that waits for a
//      file to appear, with its own log file);
//   2. serving the failure page after that service has ended, with no
//      connection open: after one request, after 100 more one at a time, and
//      after a burst of 1,000 connections at once.
// In each: resident memory of the launcher process (VmRSS, its anonymous and
// file-backed parts, and Pss and the private pages from smaps_rollup), and
// the CPU ticks and thread wake-ups over 10 idle seconds.
//
// Goals: at most 4 MiB resident, judged by VmRSS: in the container the
// launcher is commonly the only process that maps its C++ libraries, so their
// resident pages are its cost there, though on a host where other processes
// map the same files Pss and the private pages make them look shared (and
// smaller). RssAnon is the part that is the launcher's alone wherever it
// runs and that the system cannot reclaim. Zero CPU ticks: nothing polls.
//
// Environment: KELTO_IDLE_SECONDS (default 10), the idle window.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/http_load.h"
#include "tests/support/proc_stats.h"
#include "tests/support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using kelto::testing::ProcessMemory;

constexpr long kMemoryGoalKiB = 4 * 1024;  // VmRSS

constexpr char kWaitingFrontend[] =
    "#!/bin/sh\n"
    "while [ ! -e /data/stop ]; do sleep 1; done\n";

constexpr char kConfig[] = R"({
  "frontend": {"enable": true, "entry": "/data/frontend/wait.sh",
               "shell_log": {"file": "/data/logs/frontend.log"}},
  "backend": {"enable": false}
})";

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

// Waits until the launcher's CPU time has not moved for a second (the
// start-up work, or the last request, is over), at most 10 s.
void Settle(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  long before = kelto::testing::CpuTicks(pid);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1s);
    long now = kelto::testing::CpuTicks(pid);
    if (now == before) return;
    before = now;
  }
}

// Prints one state's figures; false when a goal is missed.
bool Report(const char* state, pid_t pid, int seconds) {
  Settle(pid);
  ProcessMemory m = kelto::testing::ReadProcessMemory(pid);
  long ticks_before = kelto::testing::CpuTicks(pid);
  long switches_before = kelto::testing::ContextSwitches(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  long ticks = kelto::testing::CpuTicks(pid) - ticks_before;
  long switches = kelto::testing::ContextSwitches(pid) - switches_before;
  long private_kib = m.private_clean + m.private_dirty;
  bool memory_met = m.vm_rss <= kMemoryGoalKiB;

  std::printf("== %s (launcher threads: %ld)\n", state, m.threads);
  std::printf("  VmRSS    %6.2f MiB = RssAnon %.2f + RssFile %.2f;  %.2f of the %.0f MiB goal%s\n",
              MiB(m.vm_rss), MiB(m.rss_anon), MiB(m.rss_file),
              static_cast<double>(m.vm_rss) / kMemoryGoalKiB, MiB(kMemoryGoalKiB),
              memory_met ? "" : "  MISSED");
  std::printf(
      "  Pss      %6.2f MiB;  private %.2f MiB (clean %.2f, dirty %.2f), shared clean %.2f "
      "MiB\n",
      MiB(m.pss), MiB(private_kib), MiB(m.private_clean), MiB(m.private_dirty),
      MiB(m.shared_clean));
  std::printf(
      "  CPU over %d s: %ld ticks (goal 0)%s; %ld thread wake-ups; timers armed after: "
      "%ld\n",
      seconds, ticks, ticks == 0 ? "" : "  MISSED", switches, kelto::testing::ArmedTimers(pid));
  return memory_met && ticks == 0;
}

// Opens `count` connections at once, has each answered once, and closes
// them; waits until the launcher has closed its ends too.
bool Burst(kelto::testing::LauncherSandbox& sandbox, size_t count) {
  const pid_t pid = sandbox.HostPid();
  long base_fds = kelto::testing::OpenDescriptors(pid);
  size_t answered = 0;
  sandbox.InNetns([&] {
    kelto::testing::ConnectionFleet fleet;
    std::string fault;
    auto deadline = kelto::testing::LoadClock::now() + 30s;
    if (fleet.Open(8080, count, deadline, 500, &fault) != count) return;
    answered = fleet
                   .Round("GET / HTTP/1.1\r\nHost: idle\r\n\r\n", 502,
                          kelto::testing::ReadFile(sandbox.rel() / "failure.html"), false, deadline)
                   .right;
  });
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       kelto::testing::OpenDescriptors(pid) > base_fds;) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return answered == count;
}

}  // namespace

int main() {
  int seconds = 10;
  if (const char* s = std::getenv("KELTO_IDLE_SECONDS")) seconds = std::max(1, std::atoi(s));

  kelto::testing::LauncherSandbox sandbox;
  kelto::testing::WriteFile(sandbox.data() / "config.json", kConfig);
  kelto::testing::WriteFile(sandbox.data() / "frontend" / "wait.sh", kWaitingFrontend, 0755);
  sandbox.Start();
  if (!sandbox.WaitForLine("Launcher Sleeping.")) {
    std::fprintf(stderr, "the launcher did not start:\n%s%s", sandbox.Stdout().c_str(),
                 sandbox.Stderr().c_str());
    return 1;
  }
  std::printf("clock ticks per second: %ld; goals: VmRSS at most %.0f MiB, 0 CPU ticks\n",
              ::sysconf(_SC_CLK_TCK), MiB(kMemoryGoalKiB));
  bool met = Report("sleeping, one service running", sandbox.HostPid(), seconds);

  kelto::testing::WriteFile(sandbox.data() / "stop", "");
  if (!sandbox.WaitForLine("All Task Stopped. Please Restart.", 30s)) {
    std::fprintf(stderr, "the service did not end:\n%s", sandbox.Stdout().c_str());
    return 1;
  }
  kelto::testing::HttpReply reply = kelto::testing::HttpGet(sandbox, 8080, "/");
  if (reply.status != 502) {
    std::fprintf(stderr, "the failure page is not served (status %d)\n", reply.status);
    return 1;
  }
  met = Report("serving the failure page, one request answered", sandbox.HostPid(), seconds) && met;
  for (int i = 0; i < 100; ++i) (void)kelto::testing::HttpGet(sandbox, 8080, "/");
  met = Report("serving the failure page, after 100 more requests", sandbox.HostPid(), seconds) &&
        met;
  if (!Burst(sandbox, 1000)) {
    std::fprintf(stderr, "a burst of 1,000 connections was not served whole\n");
    return 1;
  }
  met = Report("serving the failure page, after a burst of 1,000 connections", sandbox.HostPid(),
               seconds) &&
        met;
  return met ? 0 : 2;
}

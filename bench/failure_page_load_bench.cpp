// The failure page under load, through the real launcher as PID 1 in the
// sandbox (both services disabled, so the page is served on :8080):
//   1. 10,000 keep-alive connections held at once, each answered twice: the
//      connections held, the time taken, and the launcher's resident memory
//      at rest before, at the peak, and after all have closed (ratios
//      against the resting level);
//   2. 1,000 connections sending their header one byte a second: when the
//      server cuts them, and the latency of ordinary requests on fresh
//      connections during the attack against the same requests without it.
//
// Environment: KELTO_LOAD_CONNECTIONS (default 10000), KELTO_SLOW_CONNECTIONS
// (default 1000).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_load.h"
#include "tests/support/proc_stats.h"
#include "tests/support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using kelto::testing::ConnectionFleet;
using kelto::testing::LauncherSandbox;
using kelto::testing::LoadClock;
using kelto::testing::ProcessMemory;

constexpr uint16_t kPort = 8080;
constexpr char kRequest[] = "GET /load HTTP/1.1\r\nHost: load\r\n\r\n";
constexpr auto kOrdinaryPause = 20ms;

// An unset or empty variable gives the fallback; text that does not begin with a number is read as
// 0, not as the fallback.
size_t FromEnv(const char* name, size_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? static_cast<size_t>(std::strtoul(value, nullptr, 10)) : fallback;
}

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }
double Seconds(LoadClock::duration d) { return std::chrono::duration<double>(d).count(); }

// The value below which `fraction` of `values` lie.
double Quantile(std::vector<double> values, double fraction) {
  // No samples gives 0, which is why the callers check for a positive quantile before dividing by
  // one.
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Rounds to the nearest rank. Of 5 values, fraction 0.5 gives 0.5 * 4 + 0.5 = 2.5, cut to index
  // 2, the middle one; fractions 0 and 1 give the minimum and the maximum.
  size_t at = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

bool StartServing(LauncherSandbox& sandbox) {
  kelto::testing::WriteFile(sandbox.data() / "config.json",
                            R"({"frontend": {"enable": false}, "backend": {"enable": false}})");
  // The launcher starts with the common default soft limit and must raise
  // its own; the clients here take the hard limit.
  kelto::testing::SetOpenFileSoftLimit(1024);
  // Must stay between the two limit changes: a child inherits the limits in force when it starts,
  // so raising them earlier would hand the launcher the hard limit and leave its own raising
  // untested.
  sandbox.Start();
  kelto::testing::RaiseOpenFileLimitToHard();
  // The log line alone is not enough: a real request must also come back with 502 before any
  // measuring starts.
  if (!sandbox.WaitForLine("All Task Stopped. Please Restart.") ||
      kelto::testing::HttpGet(sandbox, kPort).status != 502) {
    std::fprintf(stderr, "the failure page is not served:\n%s%s", sandbox.Stdout().c_str(),
                 sandbox.Stderr().c_str());
    return false;
  }
  return true;
}

bool WaitDescriptorsAtMost(pid_t pid, long count) {
  auto deadline = LoadClock::now() + 30s;
  while (LoadClock::now() < deadline) {
    long open = kelto::testing::OpenDescriptors(pid);
    // A negative count means the reading failed; without the first test it would pass as "at most
    // count".
    if (open >= 0 && open <= count) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Sequential ordinary requests until `stop`, each on a fresh connection; the
// latencies in milliseconds, and the failures.
void OrdinaryRequests(LauncherSandbox& sandbox, const std::string& page,
                      const std::atomic<bool>& stop, std::vector<double>* latencies_ms,
                      size_t* failures) {
  sandbox.InNetns([&] {
    while (!stop) {
      kelto::testing::TimedAnswer answer = kelto::testing::TimedGet(kPort, 10s);
      // A 502 with a different or cut-off body is a failure too, so the latencies cover only
      // whole, correct answers.
      if (answer.status == 502 && answer.body == page) {
        latencies_ms->push_back(std::chrono::duration<double, std::milli>(answer.latency).count());
      } else {
        ++*failures;
      }
      // The pause begins after the answer, so slower answers also mean fewer samples: at 2 ms an
      // answer, 10 s gives about 450 requests.
      std::this_thread::sleep_for(kOrdinaryPause);
    }
  });
}

int KeepAliveCase(const std::string& page, size_t connections) {
  LauncherSandbox sandbox;
  if (!StartServing(sandbox)) return 1;
  const pid_t pid = sandbox.HostPid();
  // Taken before any load; both the server's share of descriptors and the wait for it to close its
  // ends are counted from this number.
  const long base_fds = kelto::testing::OpenDescriptors(pid);
  const ProcessMemory fresh = kelto::testing::ReadProcessMemory(pid);
  // At rest after serving: a few requests on fresh connections, one at a time.
  for (int i = 0; i < 50; ++i) (void)kelto::testing::HttpGet(sandbox, kPort);
  // Lets the launcher drop the last of the 50 connections first, so that the resting level, the
  // divisor of both ratios below, holds no open connection.
  WaitDescriptorsAtMost(pid, base_fds);
  const ProcessMemory idle = kelto::testing::ReadProcessMemory(pid);

  size_t opened = 0, first = 0, second = 0, held = 0;
  long server_fds = 0;
  ProcessMemory peak;
  double open_s = 0, rounds_s = 0;
  sandbox.InNetns([&] {
    // Lives only inside this lambda, so every reading that needs the connections open must be
    // taken before the lambda ends; the time for closing is counted from just after it.
    ConnectionFleet fleet;
    std::string fault;
    auto start = LoadClock::now();
    opened = fleet.Open(kPort, connections, LoadClock::now() + 60s, 500, &fault);
    auto connected = LoadClock::now();
    first = fleet.Round(kRequest, 502, page, false, LoadClock::now() + 60s).right;
    // The same connections are asked again: one that the server closed after its first answer
    // cannot count here.
    second = fleet.Round(kRequest, 502, page, false, LoadClock::now() + 60s).right;
    open_s = Seconds(connected - start);
    rounds_s = Seconds(LoadClock::now() - connected);
    held = fleet.StillOpen();
    server_fds = kelto::testing::OpenDescriptors(pid) - base_fds;
    // A reading at this moment, not a high-water mark: memory used during the rounds and already
    // given back does not show in it.
    peak = kelto::testing::ReadProcessMemory(pid);
    if (!fault.empty()) std::fprintf(stderr, "opening: %s\n", fault.c_str());
  });
  auto closed_at = LoadClock::now();
  bool closed = WaitDescriptorsAtMost(pid, base_fds);
  double close_s = Seconds(LoadClock::now() - closed_at);
  // Settled: the resident size no longer falls for half a second.
  ProcessMemory after = kelto::testing::ReadProcessMemory(pid);
  // Keeps the lowest reading so far and stops at the first one that is not lower. Readings of
  // 40000, 30000 and 30000 KiB end the loop with 30000; the 10 s limit ends a slow, steady fall.
  for (auto deadline = LoadClock::now() + 10s; LoadClock::now() < deadline;) {
    std::this_thread::sleep_for(500ms);
    ProcessMemory now = kelto::testing::ReadProcessMemory(pid);
    if (now.vm_rss >= after.vm_rss) break;
    after = now;
  }

  std::printf("== %zu keep-alive connections at once (launcher threads: %ld)\n", connections,
              idle.threads);
  std::printf(
      "  connected %zu in %.2f s; answered %zu then %zu on the same connections in %.2f s\n",
      opened, open_s, first, second, rounds_s);
  std::printf("  held at once: %zu client ends open, %ld server descriptors beyond rest\n", held,
              server_fds);
  std::printf("  server closed its ends %.2f s after the clients closed%s\n", close_s,
              closed ? "" : " (NOT ALL)");
  std::printf("  %-26s %9s %9s %9s\n", "launcher memory (MiB)", "VmRSS", "RssAnon", "RssFile");
  auto row = [](const char* name, const ProcessMemory& m) {
    std::printf("  %-26s %9.2f %9.2f %9.2f\n", name, MiB(m.vm_rss), MiB(m.rss_anon),
                MiB(m.rss_file));
  };
  row("fresh (one request)", fresh);
  row("at rest (50 more)", idle);
  row("peak, all connections open", peak);
  row("after, all closed", after);
  // The allowance is 1024 KiB until a tenth of the resting size exceeds it: at 4000 KiB of rest
  // the limit is 5024, at 20000 it is 22000.
  std::printf(
      "  ratios: peak/rest %.1f, after/rest %.3f (goal: within max(1 MiB, 10%%) of rest: "
      "%s)\n",
      static_cast<double>(peak.vm_rss) / static_cast<double>(idle.vm_rss),
      static_cast<double>(after.vm_rss) / static_cast<double>(idle.vm_rss),
      after.vm_rss <= idle.vm_rss + std::max(1024L, idle.vm_rss / 10) ? "met" : "MISSED");
  // Only connections, answers and closing decide the exit status; the memory goal is printed but
  // does not change it.
  bool ok = opened == connections && first == connections && second == connections &&
            held == connections && closed;
  return ok ? 0 : 2;
}

int SlowHeaderCase(const std::string& page, size_t slow_count) {
  LauncherSandbox sandbox;
  if (!StartServing(sandbox)) return 1;

  // The baseline: ordinary requests while nothing else happens, for about
  // as long as the attack lasts.
  std::vector<double> quiet_ms, attack_ms;
  size_t quiet_failures = 0, attack_failures = 0;
  {
    std::atomic<bool> stop{false};
    // OrdinaryRequests blocks this thread, so another one has to end it. The flag is looked at
    // between requests, so the last request may finish a little after the 10 s.
    std::thread timer([&] {
      std::this_thread::sleep_for(10s);
      stop = true;
    });
    OrdinaryRequests(sandbox, page, stop, &quiet_ms, &quiet_failures);
    timer.join();
  }

  // 108 bytes in all, so at one byte a second it would take well over the 25 s allowed below: a
  // connection that ends earlier was ended by the server, not by a finished request.
  const std::string header =
      "GET /slow HTTP/1.1\r\nHost: load\r\nX-Slow: " + std::string(64, 'a') + "\r\n\r\n";
  std::atomic<bool> attacking{false}, stop{false};
  std::thread ordinary([&] {
    while (!attacking) std::this_thread::sleep_for(5ms);
    OrdinaryRequests(sandbox, page, stop, &attack_ms, &attack_failures);
  });
  kelto::testing::SlowResult slow;
  size_t opened = 0;
  sandbox.InNetns([&] {
    ConnectionFleet fleet;
    std::string fault;
    opened = fleet.Open(kPort, slow_count, LoadClock::now() + 30s, 500, &fault);
    // Set only once the connections are open, so the cost of opening them stays out of the
    // latencies under attack.
    attacking = true;
    slow = fleet.SendSlowly(header, 1s, LoadClock::now() + 25s);
  });
  // Normally already set. Were it still false here, the ordinary thread would keep waiting for it
  // and the join below would never return.
  attacking = true;
  stop = true;
  // The thread fills attack_ms and attack_failures without a lock, so they may be read only after
  // this join.
  ordinary.join();

  std::printf("== %zu connections sending a header one byte a second\n", slow_count);
  std::printf(
      "  opened %zu; cut by the server %zu (with 408 first: %zu, other answers: %zu); "
      "still open at 25 s: %zu; header completed: %zu\n",
      opened, slow.closed_by_server, slow.answered_408, slow.other_answer, slow.still_open,
      slow.header_completed);
  std::printf(
      "  seconds from connect() to cut: min %.2f, median %.2f, max %.2f (header timeout "
      "10 s)\n",
      Quantile(slow.seconds_to_close, 0), Quantile(slow.seconds_to_close, 0.5),
      Quantile(slow.seconds_to_close, 1));
  std::printf("  ordinary requests (fresh connection each, %lld ms apart):\n",
              static_cast<long long>(kOrdinaryPause.count()));
  // Of 450 samples the 99th percentile is index 445, with just four above it, so a handful of slow
  // answers is enough to move it.
  double q50 = Quantile(quiet_ms, 0.5), q99 = Quantile(quiet_ms, 0.99);
  double a50 = Quantile(attack_ms, 0.5), a99 = Quantile(attack_ms, 0.99);
  std::printf("  %-22s %8s %10s %10s\n", "", "answered", "p50 ms", "p99 ms");
  std::printf("  %-22s %8zu %10.3f %10.3f   (failed: %zu)\n", "without the attack", quiet_ms.size(),
              q50, q99, quiet_failures);
  std::printf("  %-22s %8zu %10.3f %10.3f   (failed: %zu)\n", "during the attack", attack_ms.size(),
              a50, a99, attack_failures);
  // Prints 0 rather than dividing by zero when the quiet run has no samples.
  std::printf("  ratio during/without    p50 %.2f, p99 %.2f\n", q50 > 0 ? a50 / q50 : 0,
              q99 > 0 ? a99 / q99 : 0);
  // Passing needs every slow connection opened and then cut by the server, and no ordinary request
  // failed. Whether a 408 came first, and how far the latencies rose, is only reported.
  bool ok = opened == slow_count && slow.closed_by_server == slow_count && attack_failures == 0 &&
            quiet_failures == 0;
  return ok ? 0 : 2;
}

}  // namespace

int main() {
  // The bytes every answer's body is compared with, read from the packaged page.
  const std::string page =
      kelto::testing::ReadFile(kelto::testing::PackagedRelDir() / "failure.html");
  int rc = KeepAliveCase(page, FromEnv("KELTO_LOAD_CONNECTIONS", 10000));
  int slow_rc = SlowHeaderCase(page, FromEnv("KELTO_SLOW_CONNECTIONS", 1000));
  // The second case runs even when the first has failed, and the first non-zero status wins: 1
  // when the launcher did not serve the page, 2 when a check was missed.
  return rc != 0 ? rc : slow_rc;
}

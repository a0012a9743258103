// The failure page under load, served by the real launcher with both
// services disabled: ten thousand keep-alive connections held at once, a
// slow-header attack, and the launcher's memory afterwards; and clients
// that pipeline requests for a large page without ever reading the answers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/emulation.h"
#include "tests/support/http_load.h"
#include "tests/support/proc_stats.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

constexpr char kBothDisabled[] = R"({"frontend": {"enable": false}, "backend": {"enable": false}})";
constexpr uint16_t kPort = 8080;
// The server's limit of connections served at once.
constexpr size_t kConnections = 10000;
constexpr char kRequest[] = "GET /load HTTP/1.1\r\nHost: load\r\n\r\n";

// Starts the launcher with the usual default soft limit of open files, so
// that the page server has to raise its own to hold the connections; this
// process then raises its own to the hard limit for the client ends.
void StartServing(LauncherSandbox& sandbox) {
  WriteFile(sandbox.data() / "config.json", kBothDisabled);
  SetOpenFileSoftLimit(1024);
  sandbox.Start();
  uint64_t limit = RaiseOpenFileLimitToHard();
  ASSERT_GE(limit, kConnections + 256) << "the hard open-file limit is too low for the clients";
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.")) << sandbox.Stdout();
  ASSERT_EQ(HttpGet(sandbox, kPort).status, 502) << sandbox.Stderr();
}

// Waits until the launcher holds at most `count` descriptors: the server
// has closed its ends of the connections.
bool WaitDescriptorsAtMost(pid_t pid, long count, std::chrono::seconds timeout) {
  auto deadline = LoadClock::now() + timeout;
  for (;;) {
    long open = OpenDescriptors(pid);
    if (open >= 0 && open <= count) return true;
    if (LoadClock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Waits until no timer of the launcher is armed: at rest nothing is left
// to wake it once the longest timeout (a minute, between requests) has run
// from the last connection's coming.
bool WaitNoArmedTimers(pid_t pid) {
  auto deadline = LoadClock::now() + 90s;
  for (;;) {
    if (ArmedTimers(pid) == 0) return true;
    if (LoadClock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// The resident size that counts as back at idle: within max(1 MiB, 10%).
long IdleCeilingKiB(long idle_kib) { return idle_kib + std::max(1024L, idle_kib / 10); }

// Under a sanitizer the launcher's memory is the sanitizer allocator's,
// which holds freed blocks back on purpose: its size says nothing then.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(FailurePageLoad, TenThousandKeepAliveConnectionsAreAnsweredTwiceAndMemoryReturnsToIdle) {
  KELTO_SKIP_UNDER_EMULATION(kEmulatedBounds);
  LauncherSandbox sandbox;
  ASSERT_NO_FATAL_FAILURE(StartServing(sandbox));
  const pid_t pid = sandbox.HostPid();
  const std::string page = ReadFile(PackagedRelDir() / "failure.html");
  const long base_fds = OpenDescriptors(pid);
  ASSERT_GT(base_fds, 0);

  // Idle is the server at rest after it has served a few requests, one
  // connection at a time.
  sandbox.InNetns([&] {
    for (int i = 0; i < 50; ++i) {
      ConnectionFleet warm_up;
      std::string fault;
      ASSERT_EQ(warm_up.Open(kPort, 1, LoadClock::now() + 30s, 1, &fault), 1u) << fault;
      RoundResult round = warm_up.Round(kRequest, 502, page, false, LoadClock::now() + 30s);
      ASSERT_EQ(round.right, 1u) << round.first_fault;
    }
  });
  ASSERT_TRUE(WaitDescriptorsAtMost(pid, base_fds, 60s));
  // The count at rest: a probe connection of the start may still have been
  // closing when it was first read.
  long rest_fds = OpenDescriptors(pid);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(20ms);
    rest_fds = std::min(rest_fds, OpenDescriptors(pid));
  }
  const ProcessMemory idle_memory = ReadProcessMemory(pid);
  const long idle = idle_memory.vm_rss;
  ASSERT_GT(idle, 0);

  long peak = 0;
  sandbox.InNetns([&] {
    // Opened a hundred at a time, each hundred asking its first request at
    // once: a connection that waits for its first request longer than the
    // server's header timeout (10 s) is cut, and opening all ten thousand
    // before the first request can take longer than that on a loaded
    // machine. An answered connection waits for its next request up to the
    // idle timeout (60 s), which opening the rest may take too: a hundred
    // that has waited a while is asked again meanwhile. Neither timeout is
    // what this test is about, so none may cut a connection however slow
    // the machine.
    constexpr size_t kBatch = 100;
    constexpr auto kAskAgainAfter = 20s;
    std::vector<std::unique_ptr<ConnectionFleet>> fleets;
    std::vector<LoadClock::time_point> asked;  // each fleet's last round
    auto expect_round = [&](size_t f, int round_number) {
      ConnectionFleet& fleet = *fleets[f];
      RoundResult round = fleet.Round(kRequest, 502, page, false, LoadClock::now() + 2min);
      asked[f] = LoadClock::now();
      ASSERT_EQ(round.right, fleet.size())
          << "round " << round_number << ": " << round.wrong << " wrong, " << round.closed
          << " closed, " << round.unanswered << " unanswered; " << round.first_fault;
    };
    for (size_t opened = 0; opened < kConnections; opened += kBatch) {
      fleets.push_back(std::make_unique<ConnectionFleet>());
      asked.push_back(LoadClock::now());
      std::string fault;
      ASSERT_EQ(fleets.back()->Open(kPort, kBatch, LoadClock::now() + 2min, 500, &fault), kBatch)
          << fault;
      ASSERT_NO_FATAL_FAILURE(expect_round(fleets.size() - 1, 1));
      for (size_t f = 0; f + 1 < fleets.size(); ++f) {
        if (LoadClock::now() - asked[f] > kAskAgainAfter) {
          ASSERT_NO_FATAL_FAILURE(expect_round(f, 1));
        }
      }
    }
    // A round ends when every connection has its answer, so from the first
    // round to the end of the second all of them are open at once, at both
    // ends.
    for (size_t f = 0; f < fleets.size(); ++f) ASSERT_NO_FATAL_FAILURE(expect_round(f, 2));
    size_t still_open = 0;
    for (auto& fleet : fleets) still_open += fleet->StillOpen();
    EXPECT_EQ(still_open, kConnections);
    EXPECT_GE(OpenDescriptors(pid), rest_fds + static_cast<long>(kConnections));
    peak = ReadProcessMemory(pid).vm_rss;
    for (auto& fleet : fleets) fleet->CloseAll();
  });
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_TRUE(WaitDescriptorsAtMost(pid, rest_fds, 60s))
      << OpenDescriptors(pid) << " descriptors open, " << rest_fds << " at idle";
  // Freed memory may take a moment to be given back after the last close.
  ProcessMemory after_memory = ReadProcessMemory(pid);
  for (auto deadline = LoadClock::now() + 60s;
       !kSanitized && after_memory.vm_rss > IdleCeilingKiB(idle) && LoadClock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    after_memory = ReadProcessMemory(pid);
  }
  const long after = after_memory.vm_rss;
  if (kSanitized) {
    std::printf("sanitizer build: memory not judged (idle %ld KiB, after %ld KiB)\n", idle, after);
  } else {
    EXPECT_LE(after, IdleCeilingKiB(idle))
        << "VmRSS idle " << idle << " KiB (anonymous " << idle_memory.rss_anon << ", files "
        << idle_memory.rss_file << "), peak " << peak << " KiB, after " << after
        << " KiB (anonymous " << after_memory.rss_anon << ", files " << after_memory.rss_file
        << ")";
  }
  RecordProperty("vm_rss_idle_kib", std::to_string(idle));
  RecordProperty("vm_rss_peak_kib", std::to_string(peak));
  RecordProperty("vm_rss_after_kib", std::to_string(after));

  // And the server goes on serving, having reported nothing, and at rest
  // again has nothing left to wake it.
  EXPECT_EQ(HttpGet(sandbox, kPort).status, 502);
  EXPECT_TRUE(WaitNoArmedTimers(pid)) << ArmedTimers(pid) << " timers armed";
  EXPECT_TRUE(sandbox.Running());
  EXPECT_EQ(sandbox.Stderr(), "");
}

TEST(FailurePageLoad, SlowHeadersAreCutByTheHeaderTimeoutWhileOrdinaryRequestsAreAnswered) {
  constexpr size_t kSlow = 1000;
  // Longer than the bytes that a second each can bring in before the
  // deadline below: no slow header can end on its own.
  const std::string slow_header =
      "GET /slow HTTP/1.1\r\nHost: load\r\nX-Slow: " + std::string(64, 'a') + "\r\n\r\n";
  LauncherSandbox sandbox;
  ASSERT_NO_FATAL_FAILURE(StartServing(sandbox));
  const std::string page = ReadFile(PackagedRelDir() / "failure.html");

  std::atomic<bool> attack_started{false}, attack_over{false};
  std::mutex mu;
  std::vector<LoadClock::time_point> answered_at;  // guarded by mu
  std::vector<std::string> faults;                 // guarded by mu
  std::thread ordinary([&] {
    sandbox.InNetns([&] {
      while (!attack_started) std::this_thread::sleep_for(10ms);
      while (!attack_over) {
        TimedAnswer answer = TimedGet(kPort, 60s);
        std::lock_guard lock(mu);
        if (answer.status == 502 && answer.body == page) {
          answered_at.push_back(LoadClock::now());
        } else {
          faults.push_back(answer.fault.empty() ? "status " + std::to_string(answer.status)
                                                : answer.fault);
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  });

  SlowResult slow;
  sandbox.InNetns([&] {
    ConnectionFleet fleet;
    std::string fault;
    size_t opened = fleet.Open(kPort, kSlow, LoadClock::now() + 2min, 500, &fault);
    attack_started = true;
    EXPECT_EQ(opened, kSlow) << fault;
    // The server's header timeout is 10 s; the deadline is well beyond it,
    // and still short of the header's end at a byte a second.
    slow = fleet.SendSlowly(slow_header, 1s, LoadClock::now() + 60s);
  });
  attack_started = true;
  attack_over = true;
  ordinary.join();

  EXPECT_EQ(slow.closed_by_server, kSlow) << slow.first_fault;
  EXPECT_EQ(slow.header_completed, 0u);
  EXPECT_EQ(slow.still_open, 0u);
  // The server closes a slow connection without an answer, or with 408.
  EXPECT_EQ(slow.other_answer, 0u) << slow.first_fault;
  // Cut by the header timeout and nothing earlier: the server's clock starts
  // at its accept, which comes after the client's connect.
  ASSERT_FALSE(slow.seconds_to_close.empty());
  EXPECT_GE(*std::min_element(slow.seconds_to_close.begin(), slow.seconds_to_close.end()), 9.9);

  std::lock_guard lock(mu);
  EXPECT_TRUE(faults.empty()) << faults.size()
                              << " ordinary requests failed, first: " << faults.front();
  // Ordinary requests were answered while every slow connection was held.
  size_t during = static_cast<size_t>(
      std::count_if(answered_at.begin(), answered_at.end(),
                    [&](LoadClock::time_point at) { return at < slow.first_close; }));
  EXPECT_GE(during, 3u) << answered_at.size() << " ordinary answers in all";
  EXPECT_TRUE(WaitNoArmedTimers(sandbox.HostPid()))
      << ArmedTimers(sandbox.HostPid()) << " timers armed";
  EXPECT_TRUE(sandbox.Running());
  EXPECT_EQ(sandbox.Stderr(), "");
}

// The launcher's connections on the page's port, as its network namespace
// lists them: how many are established, and how many of those it is still
// reading requests on (bytes unread while no answer waits to be sent).
struct ServerSockets {
  size_t established = 0;
  size_t unsettled = 0;
};

ServerSockets ReadServerSockets(pid_t pid) {
  ServerSockets out;
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", kPort);
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // "  3: 0100007F:1F90 0100007F:C3D4 01 00000000:00000000 ..."
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
      if (state != "01" || local.size() < 5 || local.substr(local.size() - 5) != port) continue;
      ++out.established;
      // "tx_queue:rx_queue". While answers wait to be sent the server reads
      // no further.
      size_t colon = queues.find(':');
      if (queues.substr(colon + 1) != "00000000" && queues.substr(0, colon) == "00000000")
        ++out.unsettled;
    }
  }
  return out;
}

TEST(FailurePageLoad, PipeliningClientsThatNeverReadCostLittleMemory) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
  LauncherSandbox sandbox;
  // A page of 100 KiB: 64 answers of it waiting for each client would be
  // 6.4 MiB a client.
  const std::string page = "<!doctype html>" + std::string(100 * 1024 - 15, 'z');
  WriteFile(sandbox.rel() / "failure.html", page);
  WriteFile(sandbox.data() / "config.json", kBothDisabled);
  SandboxOptions options;
  options.packaged_rel = false;
  sandbox.Start(options);
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.")) << sandbox.Stdout();
  ASSERT_EQ(HttpGet(sandbox, kPort).status, 502) << sandbox.Stderr();
  ASSERT_GE(RaiseOpenFileLimitToHard(), 1024u);
  const pid_t pid = sandbox.HostPid();
  const long idle_kib = ReadProcessMemory(pid).vm_rss;
  ASSERT_GT(idle_kib, 0);

  std::string pipelined;
  for (int i = 0; i < 64; ++i) pipelined += kRequest;
  constexpr size_t kClients = 200;
  std::vector<int> clients;
  for (size_t i = 0; i < kClients; ++i) {
    int fd = sandbox.Connect(kPort);
    ASSERT_GE(fd, 0) << "client " << i;
    ASSERT_EQ(::send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(pipelined.size()));
    clients.push_back(fd);
  }

  // Every client's answers wait: the server has read all its requests, or
  // reads no more of them until the answers are taken.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  ServerSockets sockets;
  for (;;) {
    sockets = ReadServerSockets(pid);
    if (sockets.established >= kClients && sockets.unsettled == 0) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << sockets.established << " connections, " << sockets.unsettled << " reading requests";
    std::this_thread::sleep_for(20ms);
  }
  ProcessMemory memory = ReadProcessMemory(pid);
  std::cout << "idle " << idle_kib << " KiB, with " << kClients << " clients " << memory.vm_rss
            << " KiB, peak " << memory.vm_hwm << " KiB\n";
  // What the kernel's socket buffers hold is not the launcher's; beyond that
  // a waiting client costs a few KiB.
  EXPECT_LT(memory.vm_hwm - idle_kib, 32 * 1024) << "peak resident KiB";
  EXPECT_TRUE(sandbox.Running()) << sandbox.Stdout();

  // The answers still come, in full, to a client that reads at last.
  std::string received;
  const size_t want = 64 * static_cast<size_t>(std::count(page.begin(), page.end(), 'z'));
  char buffer[65536];
  deadline = std::chrono::steady_clock::now() + 30s;
  timeval tv{30, 0};
  ::setsockopt(clients[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t body_bytes = 0;
  while (body_bytes < want && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::recv(clients[0], buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
    body_bytes = static_cast<size_t>(std::count(received.begin(), received.end(), 'z'));
  }
  EXPECT_EQ(body_bytes, want);
  for (int fd : clients) ::close(fd);
}

}  // namespace
}  // namespace kelto::testing

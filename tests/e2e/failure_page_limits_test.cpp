// The failure page within the machine's limits, served by the real launcher
// with both services disabled: a low open-file limit that idle keep-alive
// clients would fill, and clients that pipeline requests for a large page
// without ever reading the answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_load.h"
#include "tests/support/proc_stats.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

constexpr char kBothDisabled[] = R"({"frontend": {"enable": false}, "backend": {"enable": false}})";
constexpr uint16_t kPort = 8080;
constexpr char kKeepAliveGet[] = "GET /idle HTTP/1.1\r\nHost: limits\r\n\r\n";

void StartServing(LauncherSandbox& sandbox, const SandboxOptions& options) {
  WriteFile(sandbox.data() / "config.json", kBothDisabled);
  sandbox.Start(options);
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.")) << sandbox.Stdout();
  ASSERT_EQ(HttpGet(sandbox, kPort).status, 502) << sandbox.Stderr();
}

// Sends `request` and waits until one whole answer has come (its header and
// Content-Length bytes of body); its status, or 0 when the connection ended
// or `timeout` passed first.
int ExchangeWithin(int fd, std::string_view request, std::chrono::milliseconds timeout) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return 0;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string in;
  char buffer[16384];
  for (;;) {
    size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t at = in.find("\r\nContent-Length: ");
      if (at == std::string::npos || at > end) return 0;
      size_t length = std::stoul(in.substr(at + 18));
      if (in.size() >= end + 4 + length) return std::stoi(in.substr(9, 3));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return 0;
    in.append(buffer, static_cast<size_t>(n));
  }
}

// The open-file limit the launcher is given here, hard and soft: far below
// what the page server would hold otherwise, as a container engine's
// `--ulimit nofile` or a systemd unit may set it.
constexpr unsigned kOpenFiles = 256;

TEST(FailurePageLimits, AtALowOpenFileLimitIdleClientsNeverLockOutAFreshOne) {
  LauncherSandbox sandbox;
  SandboxOptions options;
  options.nofile = kOpenFiles;
  StartServing(sandbox, options);
  ASSERT_GE(RaiseOpenFileLimitToHard(), 2 * kOpenFiles) << "too few descriptors for the clients";

  // More keep-alive clients than the launcher has descriptors, each answered
  // once and then idle: from some point on, each is let in only by closing
  // one that waits.
  const size_t clients = kOpenFiles + 64;
  std::vector<int> idle;
  size_t answered = 0;
  for (; answered < clients; ++answered) {
    int fd = sandbox.Connect(kPort);
    ASSERT_GE(fd, 0) << "connection " << answered;
    idle.push_back(fd);
    if (ExchangeWithin(idle.back(), kKeepAliveGet, 10s) != 502) break;
  }
  EXPECT_EQ(answered, clients) << "idle client " << answered << " was never answered";

  // The safety net is far below the idle timeout, which alone would free a
  // place otherwise.
  int fresh = sandbox.Connect(kPort);
  ASSERT_GE(fresh, 0);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ExchangeWithin(fresh, "GET /fresh HTTP/1.1\r\nHost: limits\r\n\r\n", 10s), 502)
      << "a fresh client was locked out";
  std::cout << "fresh client answered after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count()
            << " ms\n";
  EXPECT_TRUE(sandbox.Running()) << sandbox.Stdout();
  EXPECT_LE(OpenDescriptors(sandbox.HostPid()), static_cast<long>(kOpenFiles));
  ::close(fresh);
  for (int fd : idle) ::close(fd);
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

TEST(FailurePageLimits, PipeliningClientsThatNeverReadCostLittleMemory) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
  LauncherSandbox sandbox;
  // A page of 100 KiB: 64 answers of it waiting for each client would be
  // 6.4 MiB a client.
  const std::string page = "<!doctype html>" + std::string(100 * 1024 - 15, 'z');
  WriteFile(sandbox.rel() / "failure.html", page);
  SandboxOptions options;
  options.packaged_rel = false;
  StartServing(sandbox, options);
  ASSERT_GE(RaiseOpenFileLimitToHard(), 1024u);
  const pid_t pid = sandbox.HostPid();
  const long idle_kib = ReadProcessMemory(pid).vm_rss;
  ASSERT_GT(idle_kib, 0);

  std::string pipelined;
  for (int i = 0; i < 64; ++i) pipelined += kKeepAliveGet;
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

// The failure page within the machine's limits, served by the real launcher
// with both services disabled: a low open-file limit that idle keep-alive
// clients would fill.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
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
  const bool fresh_answered =
      ExchangeWithin(fresh, "GET /fresh HTTP/1.1\r\nHost: limits\r\n\r\n", 10s) == 502;
  EXPECT_TRUE(fresh_answered) << "a fresh client was locked out";
  if (fresh_answered) {
    std::cout << "fresh client answered after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms\n";
  }
  EXPECT_TRUE(sandbox.Running()) << sandbox.Stdout();
  // The idle clients were let in by closing others only once the table was
  // nearly full: the reserve leaves most of it to connections.
  EXPECT_GT(OpenDescriptors(sandbox.HostPid()), static_cast<long>(kOpenFiles) / 2);
  ::close(fresh);
  for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace kelto::testing

// The failure page within the machine's limits, served by the real launcher
// with both services disabled: a low open-file limit that idle keep-alive
// clients would fill, one that leaves room for a single loop, one lowered
// while the launcher serves, and a page far larger than all else it holds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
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

// Under a sanitizer the launcher's memory is the sanitizer allocator's.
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

// The address sanitizer's runtime (with the undefined-behaviour checks)
// opens descriptors of its own as it checks (a pipe for a virtual call):
// in a launcher built with it, a table with no room at all takes them
// away, and the runtime then reports a fault that is not there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerTakesDescriptors = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizerTakesDescriptors = true;
#else
constexpr bool kSanitizerTakesDescriptors = false;
#endif
#else
constexpr bool kSanitizerTakesDescriptors = false;
#endif

// The launcher's descriptors at rest: the least of a few looks, since the
// probe of the start may still be closing at the first.
long RestingDescriptors(pid_t pid) {
  long rest = OpenDescriptors(pid);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(20ms);
    rest = std::min(rest, OpenDescriptors(pid));
  }
  return rest;
}

// Waits until the launcher holds at most `count` descriptors: the server
// has closed its ends of the connections.
bool WaitDescriptorsAtMost(pid_t pid, long count) {
  auto deadline = std::chrono::steady_clock::now() + kStateDeadline;
  for (;;) {
    long open = OpenDescriptors(pid);
    if (open <= count) return open >= 0;  // -1: the launcher has ended
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool HasLineStartingWith(const std::vector<std::string>& lines, std::string_view start) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.starts_with(start); });
}

// A burst of keep-alive clients, more than the server gives the memory of
// back after; then the launcher's soft open-file limit is lowered, as a
// machine short of descriptors would leave it, to one more than it holds at
// rest, before the last of the burst closes: the loops serve on, whatever
// the end of the burst needs.
TEST(FailurePageLimits, AShortageOfDescriptorsAtABurstsEndNeverEndsThePage) {
  if (kSanitizerTakesDescriptors) {
    GTEST_SKIP()
        << "the sanitizer runtime needs descriptors of its own, which this test takes away";
  }
  LauncherSandbox sandbox;
  SandboxOptions options;
  options.nofile = 1024;
  StartServing(sandbox, options);
  ASSERT_GE(RaiseOpenFileLimitToHard(), 512u) << "too few descriptors for the clients";
  const pid_t pid = sandbox.HostPid();
  const std::string page = ReadFile(PackagedRelDir() / "failure.html");
  const long rest = RestingDescriptors(pid);
  ASSERT_GT(rest, 0);

  constexpr size_t kBurst = 200;  // beyond the 128 at once that a trim follows
  sandbox.InNetns([&] {
    ConnectionFleet burst;
    std::string fault;
    ASSERT_EQ(burst.Open(kPort, kBurst, LoadClock::now() + 60s, 50, &fault), kBurst) << fault;
    RoundResult round = burst.Round(kKeepAliveGet, 502, page, false, LoadClock::now() + 60s);
    ASSERT_EQ(round.right, kBurst) << round.first_fault;
    rlimit lowered{static_cast<rlim_t>(rest + 1), 1024};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0) << std::strerror(errno);
    burst.CloseAll();
  });
  ASSERT_FALSE(HasFatalFailure());

  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("after burst " + std::to_string(attempt + 1));
    ASSERT_TRUE(WaitDescriptorsAtMost(pid, rest)) << OpenDescriptors(pid) << " open, " << rest;
    HttpReply reply = HttpGet(sandbox, kPort);
    ASSERT_EQ(reply.status, 502) << sandbox.Stdout() << sandbox.Stderr();
    EXPECT_TRUE(reply.body == page);
  }
  EXPECT_TRUE(sandbox.Running()) << sandbox.Stdout();
  EXPECT_FALSE(HasLineStartingWith(sandbox.Lines(), "Failed Serve Failure Webpage:"))
      << sandbox.Stdout();
  EXPECT_FALSE(HasLineStartingWith(sandbox.Lines(), "Launcher Failed By Machine Fault:"))
      << sandbox.Stdout();
}

// Starts the launcher with `open_files` as its open-file limit, soft and
// hard, and has it answer one request after another, each closing before
// the next comes.
void ServesAtOpenFileLimit(LauncherSandbox& sandbox, unsigned open_files) {
  SandboxOptions options;
  options.nofile = open_files;
  WriteFile(sandbox.data() / "config.json", kBothDisabled);
  sandbox.Start(options);
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.")) << sandbox.Stdout();
  const std::string page = ReadFile(PackagedRelDir() / "failure.html");
  for (int i = 0; i < 3; ++i) {
    HttpReply reply = HttpGet(sandbox, kPort);
    ASSERT_EQ(reply.status, 502) << "limit " << open_files << ":\n"
                                 << sandbox.Stdout() << sandbox.Stderr();
    EXPECT_TRUE(reply.body == page);
  }
  EXPECT_TRUE(sandbox.Running()) << sandbox.Stdout();
  EXPECT_EQ(sandbox.Lines().back(), "All Task Stopped. Please Restart.") << sandbox.Stdout();
}

// Open-file limits at which a loop for every CPU would not fit, down to
// the least at which one loop and one connection do: what the launcher
// holds at rest serving with one loop, and one more. The page comes up with
// the loops that fit.
TEST(FailurePageLimits, ThePageComesUpAtAnyLimitThatFitsOneLoopAndOneConnection) {
  // 20 leaves room for one loop only, beside the connections.
  long one_loop = 0;
  {
    LauncherSandbox sandbox;
    ASSERT_NO_FATAL_FAILURE(ServesAtOpenFileLimit(sandbox, 20));
    one_loop = RestingDescriptors(sandbox.HostPid());
    ASSERT_GT(one_loop, 0);
    std::cout << "serving with one loop, at rest: " << one_loop << " descriptors\n";
  }
  for (unsigned open_files : {static_cast<unsigned>(one_loop) + 1, 34u, 64u}) {
    SCOPED_TRACE("open-file limit " + std::to_string(open_files));
    if (kSanitizerTakesDescriptors && open_files == static_cast<unsigned>(one_loop) + 1) {
      std::cout << "sanitizer build: the least limit is not tried\n";
      continue;
    }
    LauncherSandbox sandbox;
    ASSERT_NO_FATAL_FAILURE(ServesAtOpenFileLimit(sandbox, open_files));
  }
}

// The launcher's memory once it has answered twice with a page of `size`
// bytes. Above 16 KiB, the size up to which a page is copied beside each
// loop's headers, a page of any size is held as a large one is.
void MemoryServing(size_t size, ProcessMemory* memory) {
  LauncherSandbox sandbox;
  std::string page = "<!doctype html>";
  page.resize(size, 'z');
  WriteFile(sandbox.rel() / "failure.html", page);
  WriteFile(sandbox.data() / "config.json", kBothDisabled);
  SandboxOptions options;
  options.packaged_rel = false;
  sandbox.Start(options);
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.")) << sandbox.Stdout();
  for (const char* target : {"/", "/again"}) {
    HttpReply reply = HttpGet(sandbox, kPort, target);
    ASSERT_EQ(reply.status, 502) << sandbox.Stdout();
    EXPECT_TRUE(reply.body == page) << reply.body.size() << " bytes";
  }
  *memory = ReadProcessMemory(sandbox.HostPid());
  ASSERT_GT(memory->vm_hwm, 0);
  std::cout << "page " << size / 1024 << " KiB; launcher VmHWM " << memory->vm_hwm << " KiB, VmRSS "
            << memory->vm_rss << " KiB, RssAnon " << memory->rss_anon << " KiB\n";
  EXPECT_TRUE(sandbox.Running()) << sandbox.Stdout();
}

// A page far larger than everything else the launcher holds: from reading
// it to answering with it, the launcher's resident memory never reaches one
// and a half times its size. Under emulation the emulator's own memory (its
// translated code and its heap, some 20 MiB whatever the page) is resident
// in the launcher's process too; there the bound holds what the page adds
// to the same launcher serving a small page, which measures that memory
// (natively the two differ by as much as they do under emulation).
TEST(FailurePageLimits, APageFarLargerThanTheRestIsHeldOnce) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
  constexpr size_t kPageSize = 32 * 1024 * 1024;
  constexpr long kBound = static_cast<long>(kPageSize / 1024) * 3 / 2;
  ProcessMemory large;
  ASSERT_NO_FATAL_FAILURE(MemoryServing(kPageSize, &large));
  if (!UnderEmulation()) {
    EXPECT_LT(large.vm_hwm, kBound) << "peak resident KiB";
    return;
  }
  ProcessMemory small;
  ASSERT_NO_FATAL_FAILURE(MemoryServing(64 * 1024, &small));
  EXPECT_LT(large.vm_hwm - small.vm_hwm, kBound)
      << "peak resident KiB beyond the same launcher's with a 64 KiB page";
}

}  // namespace
}  // namespace kelto::testing

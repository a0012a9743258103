// The failure page server's memory under clients that pipeline requests and
// never read the answers, through the real launcher as PID 1 in the
// sandbox: 200 and 10,000 such clients, each sending 64 GETs at once, for
// the packaged page and for a page of 100 KiB. Reported: the launcher's
// resident memory at rest (the baseline, measured in the same run), its
// peak (VmHWM) once every client's requests have been read and its answers
// wait, and what that comes to per client.
//
// The clients offer a small receive window and segment size, so that what
// the system's socket buffers hold for them (which is not the launcher's
// memory) stays small on a shared machine.
//
// Goal: under 64 MiB peak resident for 200 clients with the 100 KiB page.
// Exit status 0 when it is met, 2 when missed, 1 on an error.
//
// Environment: KELTO_MEMORY_CLIENTS (default "200,10000"), the client counts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_load.h"
#include "tests/support/proc_stats.h"
#include "tests/support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using kelto::testing::LauncherSandbox;

constexpr uint16_t kPort = 8080;
constexpr long kGoalKiB = 64 * 1024;
constexpr size_t kGoalClients = 200;
constexpr size_t kPipelined = 64;
constexpr char kRequest[] = "GET /pipelined HTTP/1.1\r\nHost: memory\r\n\r\n";

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

// The launcher's established connections on the page's port, and how many
// of them it is still reading requests on (bytes unread while no answer
// waits to be sent).
void CountServerSockets(pid_t pid, size_t* established, size_t* unsettled) {
  *established = *unsettled = 0;
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", kPort);
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
      if (state != "01" || local.size() < 5 || local.substr(local.size() - 5) != port) continue;
      ++*established;
      // "tx_queue:rx_queue". While answers wait to be sent the server reads
      // no further.
      size_t colon = queues.find(':');
      if (queues.substr(colon + 1) != "00000000" && queues.substr(0, colon) == "00000000")
        ++*unsettled;
    }
  }
}

// Opens `count` connections (made on this thread, inside the sandbox's
// network namespace), a few hundred connecting at a time, and sends each
// the pipeline; the descriptors, or an empty list on failure.
std::vector<int> OpenPipelining(LauncherSandbox& sandbox, size_t count,
                                const std::string& pipeline) {
  std::vector<int> fds;
  bool failed = false;
  sandbox.InNetns([&] {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    constexpr size_t kInFlight = 500;
    for (size_t begun = 0; begun < count && !failed;) {
      std::vector<pollfd> batch;
      for (; begun < count && batch.size() < kInFlight; ++begun) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
          std::perror("socket");
          failed = true;
          break;
        }
        int window = 4096, segment = 536;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        fds.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
            errno != EINPROGRESS) {
          std::perror("connect");
          failed = true;
          break;
        }
        batch.push_back(pollfd{fd, POLLOUT, 0});
      }
      auto deadline = std::chrono::steady_clock::now() + 60s;
      for (pollfd& p : batch) {
        while (!failed) {
          int r = ::poll(&p, 1, 1000);
          if (r > 0) break;
          if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "a connection was not made within 60 s\n");
            failed = true;
          }
        }
        if (failed) break;
        if (::send(p.fd, pipeline.data(), pipeline.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(pipeline.size())) {
          std::perror("send");
          failed = true;
        }
      }
    }
  });
  if (failed) {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
  return fds;
}

// One case on a fresh launcher; false when it could not be measured.
bool RunCase(const char* page_name, const std::string& page, size_t clients, bool* goal_met) {
  LauncherSandbox sandbox;
  kelto::testing::WriteFile(sandbox.data() / "config.json",
                            R"({"frontend": {"enable": false}, "backend": {"enable": false}})");
  kelto::testing::WriteFile(sandbox.rel() / "failure.html", page);
  kelto::testing::SandboxOptions options;
  options.packaged_rel = false;
  sandbox.Start(options);
  if (!sandbox.WaitForLine("All Task Stopped. Please Restart.")) {
    std::fprintf(stderr, "the launcher did not start serving: %s\n", sandbox.Stdout().c_str());
    return false;
  }
  if (kelto::testing::HttpGet(sandbox, kPort).status != 502) return false;
  const pid_t pid = sandbox.HostPid();
  const long idle = kelto::testing::ReadProcessMemory(pid).vm_rss;

  std::string pipeline;
  for (size_t i = 0; i < kPipelined; ++i) pipeline += kRequest;
  auto started = std::chrono::steady_clock::now();
  std::vector<int> fds = OpenPipelining(sandbox, clients, pipeline);
  if (fds.empty()) return false;
  size_t established = 0, unsettled = 0;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    CountServerSockets(pid, &established, &unsettled);
    if (established >= clients && unsettled == 0) break;
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "after 120 s: %zu connections, %zu reading requests\n", established,
                   unsettled);
      for (int fd : fds) ::close(fd);
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  kelto::testing::ProcessMemory memory = kelto::testing::ReadProcessMemory(pid);
  long peak = memory.vm_hwm;
  std::printf("%s (%zu bytes), %zu clients x %zu pipelined GETs (all read in %.1f s):\n", page_name,
              page.size(), clients, kPipelined, seconds);
  std::printf("  resident at rest %.1f MiB, now %.1f MiB, peak %.1f MiB (peak/rest %.2f)\n",
              MiB(idle), MiB(memory.vm_rss), MiB(peak),
              idle > 0 ? static_cast<double>(peak) / static_cast<double>(idle) : 0.0);
  std::printf("  per client: %.2f KiB above rest\n",
              static_cast<double>(peak - idle) / static_cast<double>(clients));
  if (clients == kGoalClients && page.size() >= 100 * 1024) {
    bool met = peak < kGoalKiB;
    std::printf("  goal peak < %.0f MiB: %.1f MiB %s\n", MiB(kGoalKiB), MiB(peak),
                met ? "met" : "MISSED");
    *goal_met = *goal_met && met;
  }
  for (int fd : fds) ::close(fd);
  return true;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  kelto::testing::RaiseOpenFileLimitToHard();
  std::vector<size_t> counts;
  std::string list =
      std::getenv("KELTO_MEMORY_CLIENTS") ? std::getenv("KELTO_MEMORY_CLIENTS") : "200,10000";
  std::stringstream items(list);
  for (std::string item; std::getline(items, item, ',');) {
    counts.push_back(std::strtoul(item.c_str(), nullptr, 10));
  }
  const std::string packaged =
      kelto::testing::ReadFile(kelto::testing::PackagedRelDir() / "failure.html");
  const std::string large = "<!doctype html>" + std::string(100 * 1024 - 15, 'z');
  bool met = true;
  for (size_t clients : counts) {
    for (const auto& [name, page] :
         {std::pair<const char*, const std::string&>{"packaged page", packaged},
          std::pair<const char*, const std::string&>{"100 KiB page", large}}) {
      if (!RunCase(name, page, clients, &met)) {
        std::printf("\nerror\n");
        return 1;
      }
    }
  }
  std::printf("\n%s\n", met ? "every goal met" : "a goal was missed");
  return met ? 0 : 2;
}

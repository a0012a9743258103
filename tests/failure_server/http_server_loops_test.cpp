// How the page server shares its clients out among its event loops: every
// loop takes from the one queue of each address, keep-alive clients end up
// spread evenly over the loops, and a loop that waits for room at the
// connection limit sleeps. Which loop holds which connection is read from
// the loops' own readiness sets, as the system shows them
// (/proc/self/fdinfo of each epoll descriptor).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/failure_server/cpu_count.h"
#include "launcher/failure_server/http_server.h"
#include "tests/failure_server/page_test_client.h"
#include "tests/support/proc_stats.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using page_test::Client;
using page_test::FailurePageServer;
using page_test::TwoBusyConnections;

const char kPage[] = "<h1>down</h1>";
constexpr char kGetRoot[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

void Answer(ResponseWriter& w, const HttpRequest&) {
  w.WriteHeader(502);
  w.Write(kPage);
}

// The process's epoll descriptors.
std::set<int> ReadinessSets() {
  auto sets = testing::DescriptorsLinkedTo(::getpid(), "anon_inode:[eventpoll]");
  return sets ? std::set<int>(sets->begin(), sets->end()) : std::set<int>();
}

// The descriptors that the epoll set `fd` watches.
std::vector<int> Watched(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::vector<int> watched;
  std::string line;
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string key;
    int target;
    if (fields >> key >> target && key == "tfd:") watched.push_back(target);
  }
  return watched;
}

// Whether `fd` is a connected socket, not a listening one.
bool IsConnection(int fd) {
  int listening = 0;
  socklen_t len = sizeof listening;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening == 0;
}

// An HttpServer with `loops` loops (more than the machine may have CPUs),
// serving on 127.0.0.1 on a thread for the test's life; `sets`: the
// readiness sets of its loops.
class LoopedServer {
 public:
  explicit LoopedServer(int loops, ServerLimits limits = {}) : router_(Answer) {
    const std::set<int> before = ReadinessSets();
    server_ = std::make_unique<HttpServer>(router_, limits, loops);
    listened_ = server_->Listen("127.0.0.1:0");
    if (!listened_.ok()) return;
    port_ = server_->LocalEndpoints().at(0).port();
    thread_ = std::thread([this] { served_ = server_->Serve(); });
    // Each loop's set is made with the loop.
    for (int fd : ReadinessSets()) {
      if (before.count(fd) == 0) sets_.push_back(fd);
    }
  }
  ~LoopedServer() {
    if (thread_.joinable()) {
      server_->Stop();
      thread_.join();
    }
  }

  const Error& listened() const { return listened_; }
  const std::vector<int>& sets() const { return sets_; }

  std::unique_ptr<Client> Connect() const {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto client = std::make_unique<Client>(reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    EXPECT_TRUE(client->connected());
    return client;
  }

  // By loop, the connections of clients (not in `clients`, the test's own
  // ends) that its set watches.
  std::vector<size_t> ConnectionsByLoop(const std::set<int>& clients) const {
    std::vector<size_t> counts;
    for (int set : sets_) {
      size_t count = 0;
      for (int fd : Watched(set)) {
        if (clients.count(fd) == 0 && IsConnection(fd)) ++count;
      }
      counts.push_back(count);
    }
    return counts;
  }

 private:
  Router router_;
  std::unique_ptr<HttpServer> server_;
  Error listened_;
  Error served_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<int> sets_;
};

std::string Counts(const std::vector<size_t>& counts) {
  std::string out;
  for (size_t c : counts) out += (out.empty() ? "" : " ") + std::to_string(c);
  return out;
}

// Keep-alive clients that come one after another, each answered before the
// next: whichever loop the system wakes for each, no loop ends up with more
// than a few more of them than another. (A queue per loop, chosen by a hash
// of the client's address, leaves some loops with twice the clients of
// others, whose requests then wait twice as long.)
TEST(HttpServerLoops, KeepAliveClientsAreSpreadEvenlyOverTheLoops) {
  constexpr int kLoops = 6;
  constexpr size_t kClients = 300;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < 2 * kClients + 100) {
    GTEST_SKIP() << "the open-file limit (" << files.rlim_max << ") leaves no room for " << kClients
                 << " clients and their connections";
  }
  if (files.rlim_cur < 2 * kClients + 100) {
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  LoopedServer server(kLoops);
  ASSERT_TRUE(server.listened().ok()) << server.listened().text();
  ASSERT_EQ(server.sets().size(), static_cast<size_t>(kLoops));

  std::vector<std::unique_ptr<Client>> clients;
  std::set<int> ends;
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(server.Connect());
    ends.insert(clients.back()->fd());
    clients.back()->Send(kGetRoot);
    auto reply = clients.back()->Read();
    ASSERT_TRUE(reply) << "client " << i << " got no answer";
    ASSERT_EQ(reply->status, 502);
  }
  // Each connection, answered, waits in its loop's set for the next
  // request; the last may still be on its way there.
  std::vector<size_t> counts;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    counts = server.ConnectionsByLoop(ends);
    size_t total = 0;
    for (size_t c : counts) total += c;
    if (total == kClients) break;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  size_t total = 0;
  for (size_t c : counts) total += c;
  ASSERT_EQ(total, kClients) << "connections by loop: " << Counts(counts);
  auto [fewest, most] = std::minmax_element(counts.begin(), counts.end());
  EXPECT_LE(*most - *fewest, 4u) << "connections by loop: " << Counts(counts);

  // And every one of them is served on.
  for (size_t i = 0; i < kClients; i += 7) {
    clients[i]->Send(kGetRoot);
    auto reply = clients[i]->Read();
    ASSERT_TRUE(reply) << "client " << i << " got no second answer";
    EXPECT_EQ(reply->status, 502);
  }
}

// The process's CPU time, user and system.
std::chrono::microseconds CpuTime() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return std::chrono::duration_cast<std::chrono::microseconds>(us(usage.ru_utime) +
                                                               us(usage.ru_stime));
}

// At the connection limit with every place busy, clients wait in the queue
// and the loops sleep meanwhile: the queue, never empty now, must not wake
// them again and again. A place that comes free lets the first one in.
TEST(HttpServerLoops, LoopsWaitingForRoomAtTheLimitSleep) {
  ServerLimits limits;
  limits.max_connections = 2;
  limits.idle_timeout = 1h;
  limits.header_timeout = 1h;
  FailurePageServer server(kPage, limits);
  ASSERT_NE(server.port(), 0) << server.result().text();
  auto [a, b] = TwoBusyConnections(server);
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(server.Connect());
    waiting.back()->Send(kGetRoot);
  }
  EXPECT_FALSE(waiting.front()->AnythingWithin(200ms));

  // A loop that woke for the queue at every wait would spend this whole
  // second; the test's own thread sleeps through it.
  const auto before = CpuTime();
  std::this_thread::sleep_for(1s);
  const auto spent = CpuTime() - before;
  EXPECT_LT(spent, 200ms) << "CPU time spent while waiting: " << spent.count() << " us";

  b.reset();
  std::vector<pollfd> polled;
  for (auto& client : waiting) polled.push_back({client->fd(), POLLIN, 0});
  ASSERT_GT(::poll(polled.data(), polled.size(), 30'000), 0)
      << "no waiting client was let in when a place came free";
  for (size_t i = 0; i < waiting.size(); ++i) {
    if (polled[i].revents == 0) continue;
    auto reply = waiting[i]->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 502);
    break;
  }
}

// At the connection limit, a new client that a loop without an idle
// connection takes is let in by another loop closing its own: whichever
// loop holds the idle one, a fresh client is never locked out.
TEST(HttpServerLoops, AnIdleConnectionOnAnotherLoopMakesRoom) {
  ServerLimits limits;
  limits.max_connections = 1;
  limits.idle_timeout = 1h;
  LoopedServer server(2, limits);
  ASSERT_TRUE(server.listened().ok()) << server.listened().text();
  ASSERT_EQ(server.sets().size(), 2u);
  auto idle = server.Connect();
  idle->Send(kGetRoot);
  ASSERT_TRUE(idle->Read());
  // The loop that took each client goes last among those woken for the
  // queue, so the next is mostly taken by the other loop; on a loaded
  // machine not always, hence the rounds.
  int across = 0;
  for (int round = 0; round < 200 && across < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<size_t> before = server.ConnectionsByLoop({idle->fd()});
    auto fresh = server.Connect();
    fresh->Send(kGetRoot);
    auto reply = fresh->Read();
    ASSERT_TRUE(reply) << "the new client was locked out";
    EXPECT_EQ(reply->status, 502);
    EXPECT_TRUE(idle->ClosedByServer());
    const std::vector<size_t> after = server.ConnectionsByLoop({fresh->fd()});
    if (before != after) ++across;
    idle = std::move(fresh);
  }
  EXPECT_GE(across, 3) << "the new clients never came to the other loop";
}

// The first `count` CPUs this thread may run on; fewer when it has fewer.
std::vector<int> FirstCpus(size_t count) {
  std::vector<int> cpus = AffinityCpus();
  if (cpus.size() > count) cpus.resize(count);
  return cpus;
}

// Of each of this process's threads, the CPUs it may run on, as the system
// lists them ("0-3", "5").
std::vector<std::string> ThreadCpus() {
  std::vector<std::string> lists;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Cpus_allowed_list:", 0) == 0) {
        std::istringstream fields(line.substr(line.find(':') + 1));
        std::string list;
        fields >> list;
        lists.push_back(list);
      }
    }
  }
  return lists;
}

std::string Joined(const std::vector<std::string>& lists) {
  std::string out;
  for (const auto& list : lists) out += (out.empty() ? "" : " ") + list;
  return out;
}

// A server of two loops, made on this thread while it runs on `cpus` only,
// that has answered a request (so that its loops run); null, with the
// failure told, when it did not.
std::unique_ptr<LoopedServer> TwoLoopsThatServedOn(const std::vector<int>& cpus) {
  page_test::OnCpus on(cpus);
  EXPECT_TRUE(on.ok());
  if (!on.ok()) return nullptr;
  auto server = std::make_unique<LoopedServer>(2);
  EXPECT_TRUE(server->listened().ok()) << server->listened().text();
  if (!server->listened().ok()) return nullptr;
  auto client = server->Connect();
  client->Send(kGetRoot);
  auto reply = client->Read();
  EXPECT_TRUE(reply && reply->status == 502);
  if (!reply || reply->status != 502) return nullptr;
  return server;
}

// As many loops as the CPUs set aside for the server: each loop's thread
// runs on one of them, and no two on the same one.
TEST(HttpServerLoops, LoopsAsManyAsTheCpusRunOnOneEach) {
  const std::vector<int> cpus = FirstCpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "this test runs on one CPU; pinning needs two";
  auto server = TwoLoopsThatServedOn(cpus);
  ASSERT_TRUE(server);

  const std::string first = std::to_string(cpus[0]), second = std::to_string(cpus[1]);
  std::vector<std::string> lists;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    lists = ThreadCpus();
    if (std::count(lists.begin(), lists.end(), first) == 1 &&
        std::count(lists.begin(), lists.end(), second) == 1) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(std::count(lists.begin(), lists.end(), first), 1) << Joined(lists);
  EXPECT_EQ(std::count(lists.begin(), lists.end(), second), 1) << Joined(lists);
}

// Fewer loops than CPUs (a CPU quota below the mask): the loops run
// wherever the system puts them on all of those CPUs, rather than be held
// to the first few, which others may keep busy.
TEST(HttpServerLoops, FewerLoopsThanCpusAreNotHeldToAny) {
  const std::vector<int> cpus = FirstCpus(3);
  if (cpus.size() < 3) GTEST_SKIP() << "this test needs three CPUs, " << cpus.size() << " here";
  auto server = TwoLoopsThatServedOn(cpus);
  ASSERT_TRUE(server);
  for (const std::string& list : ThreadCpus()) {
    EXPECT_TRUE(list.find_first_of(",-") != std::string::npos) << Joined(ThreadCpus());
  }
}

}  // namespace
}  // namespace kelto

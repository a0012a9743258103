// The page server's return of a burst's memory: it happens only when the
// last connection of the burst has closed, and no connection is lost to it,
// however the clients come and go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "launcher/failure_server/failure_server.h"
#include "tests/support/http_load.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionFleet;
using testing::LoadClock;
using testing::RoundResult;

const char kPage[] = "<h1>down</h1>";
constexpr char kRequest[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// ServeFailurePage on a thread, on 127.0.0.1 and a port of the system's
// choosing, for the test's life.
class TrimmingServer {
 public:
  explicit TrimmingServer(ServerLimits limits) {
    std::promise<uint16_t> listening;
    auto port = listening.get_future();
    limits.trimmed = [this] { ++trims_; };
    thread_ = std::thread([this, limits, &listening] {
      bool told = false;
      result_ = ServeFailurePage(
          "127.0.0.1:0", kPage,
          [&](HttpServer& server) {
            server_.store(&server);
            told = true;
            listening.set_value(server.LocalEndpoints().at(0).port());
          },
          limits);
      server_.store(nullptr);
      if (!told) listening.set_value(0);
    });
    if (port.wait_for(30s) == std::future_status::ready) port_ = port.get();
  }
  ~TrimmingServer() {
    if (HttpServer* server = server_.load()) server->Stop();
    thread_.join();
  }

  uint16_t port() const { return port_; }
  const Error& result() const { return result_; }
  size_t Trims() const { return trims_.load(); }
  // Waits until the server has returned a burst's memory `count` times or more.
  bool WaitTrims(size_t count) const {
    auto deadline = LoadClock::now() + 20s;
    while (Trims() < count) {
      if (LoadClock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  std::thread thread_;
  std::atomic<HttpServer*> server_{nullptr};
  uint16_t port_ = 0;
  Error result_;
  std::atomic<size_t> trims_{0};
};

// `count` connections at once, each answered `rounds` times.
void Burst(uint16_t port, size_t count, int rounds, ConnectionFleet* fleet) {
  std::string fault;
  ASSERT_EQ(fleet->Open(port, count, LoadClock::now() + 20s, count, &fault), count) << fault;
  for (int i = 0; i < rounds; ++i) {
    RoundResult round = fleet->Round(kRequest, 502, kPage, false, LoadClock::now() + 20s);
    ASSERT_EQ(round.right, count) << round.first_fault;
  }
}

TEST(HttpServerBurst, ComesWhenTheLastConnectionOfABurstClosesAndServingGoesOn) {
  ServerLimits limits;
  limits.trim_after = 8;
  TrimmingServer server(limits);
  ASSERT_NE(server.port(), 0) << server.result().text();

  // Below the mark: no trim.
  {
    ConnectionFleet few;
    ASSERT_NO_FATAL_FAILURE(Burst(server.port(), 4, 1, &few));
  }
  ConnectionFleet probe;
  ASSERT_NO_FATAL_FAILURE(Burst(server.port(), 1, 1, &probe));
  probe.CloseAll();
  EXPECT_EQ(server.Trims(), 0u);

  // A burst reaches the mark; one connection stays open beyond it, so the
  // trim waits for that one.
  ConnectionFleet stays;
  ASSERT_NO_FATAL_FAILURE(Burst(server.port(), 1, 1, &stays));
  {
    ConnectionFleet burst;
    ASSERT_NO_FATAL_FAILURE(Burst(server.port(), 16, 2, &burst));
  }
  // The one left open is served as before, on the loop it came on.
  RoundResult round = stays.Round(kRequest, 502, kPage, false, LoadClock::now() + 20s);
  ASSERT_EQ(round.right, 1u) << round.first_fault;
  EXPECT_EQ(server.Trims(), 0u);
  stays.CloseAll();
  ASSERT_TRUE(server.WaitTrims(1));

  // Serving goes on, and the next burst is trimmed after too.
  {
    ConnectionFleet again;
    ASSERT_NO_FATAL_FAILURE(Burst(server.port(), 16, 2, &again));
  }
  ASSERT_TRUE(server.WaitTrims(2));
  ConnectionFleet after;
  ASSERT_NO_FATAL_FAILURE(Burst(server.port(), 4, 2, &after));
}

// A trim on every close to zero while clients keep coming (each pauses
// a little between its requests, so that the count often falls to zero
// while another is arriving): every request is answered, none is reset or
// left waiting.
TEST(HttpServerBurst, NoConnectionIsLostWhileClientsComeAndGo) {
  ServerLimits limits;
  limits.trim_after = 1;
  TrimmingServer server(limits);
  ASSERT_NE(server.port(), 0) << server.result().text();

  constexpr int kClients = 4;
  constexpr int kRequestsEach = 150;
  std::atomic<int> answered{0};
  std::vector<std::string> faults(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::minstd_rand pauses(static_cast<unsigned>(c + 1));
      for (int i = 0; i < kRequestsEach; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(pauses() % 2000));
        if (c % 2 == 0) {
          // A fresh connection closed by the server after its answer.
          testing::TimedAnswer answer = testing::TimedGet(server.port(), 20s);
          if (answer.status == 502 && answer.body == kPage) {
            ++answered;
          } else if (faults[c].empty()) {
            faults[c] = "request " + std::to_string(i) + ": " + answer.fault;
          }
        } else {
          // A few keep-alive connections at once, closed by the client.
          ConnectionFleet fleet;
          std::string fault;
          size_t opened = fleet.Open(server.port(), 3, LoadClock::now() + 20s, 3, &fault);
          RoundResult round = fleet.Round(kRequest, 502, kPage, false, LoadClock::now() + 20s);
          if (opened == 3 && round.right == 3) {
            ++answered;
          } else if (faults[c].empty()) {
            faults[c] = "burst " + std::to_string(i) + ": " + fault + round.first_fault;
          }
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  for (const std::string& fault : faults) EXPECT_EQ(fault, "");
  EXPECT_EQ(answered.load(), kClients * kRequestsEach);
  EXPECT_GT(server.Trims(), 0u);
  RecordProperty("trims", std::to_string(server.Trims()));
}

TEST(HttpServerBurst, AtTheConnectionLimitTheWaitingConnectionIsServed) {
  ServerLimits limits;
  limits.max_connections = 2;
  limits.trim_after = 2;
  TrimmingServer server(limits);
  ASSERT_NE(server.port(), 0) << server.result().text();

  ConnectionFleet held;
  ASSERT_NO_FATAL_FAILURE(Burst(server.port(), 2, 1, &held));
  // The third is queued by the system until one of the two closes.
  ConnectionFleet third;
  std::string fault;
  ASSERT_EQ(third.Open(server.port(), 1, LoadClock::now() + 20s, 1, &fault), 1u) << fault;
  held.CloseAll();
  RoundResult round = third.Round(kRequest, 502, kPage, false, LoadClock::now() + 20s);
  EXPECT_EQ(round.right, 1u) << round.first_fault;
  third.CloseAll();
  EXPECT_TRUE(server.WaitTrims(1));
  ConnectionFleet after;
  ASSERT_NO_FATAL_FAILURE(Burst(server.port(), 2, 1, &after));
}

TEST(HttpServerBurst, StopEndsServingDuringTrims) {
  ServerLimits limits;
  limits.trim_after = 1;
  auto server = std::make_unique<TrimmingServer>(limits);
  ASSERT_NE(server->port(), 0) << server->result().text();
  std::atomic<bool> done{false};
  std::thread client([&done, port = server->port()] {
    while (!done) (void)testing::TimedGet(port, 2s);
  });
  ASSERT_TRUE(server->WaitTrims(3));
  server.reset();  // stops the server and waits for Serve to return
  done = true;
  client.join();
}

}  // namespace
}  // namespace kelto

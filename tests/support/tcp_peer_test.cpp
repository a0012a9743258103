// The peer of a loopback connection as the socket diagnostics tell it (or,
// without them, its line in /proc/net/tcp): what the tests that wait for a
// server to have read, or ask whether it still holds a connection, rely on.
#include "tests/support/tcp_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tests/support/emulation.h"

namespace kelto::tcp_peer {
namespace {

using namespace std::chrono_literals;

// A connected pair on loopback: `client` and the `server` end accepted
// from the listener, or left in its queue when `accept` is false.
struct Pair {
  int listener = -1, client = -1, server = -1;
  ~Pair() {
    for (int fd : {listener, client, server}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

void Connect(int family, bool accept, Pair* pair) {
  sockaddr_storage addr{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  pair->listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(pair->listener, 0);
  ASSERT_EQ(::bind(pair->listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(pair->listener, 4), 0);
  ASSERT_EQ(::getsockname(pair->listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  pair->client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(pair->client, reinterpret_cast<sockaddr*>(&addr), len), 0);
  if (accept) {
    pair->server = ::accept4(pair->listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(pair->server, 0);
  }
}

class TcpPeer : public ::testing::TestWithParam<int> {};

TEST_P(TcpPeer, CountsWhatThePeerReceivedAndHasNotReadYet) {
  KELTO_SKIP_UNDER_EMULATION(kEmulatedSocketDiagnostics);
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(Connect(GetParam(), true, &pair));
  Peer peer = Query(pair.client);
  ASSERT_EQ(peer.error, "");
  EXPECT_TRUE(peer.open);
  ASSERT_TRUE(peer.received_counted);
  EXPECT_EQ(peer.received, 0u);

  ASSERT_EQ(::send(pair.client, "hello", 5, 0), 5);
  // The bytes reach the peer's queue by themselves, soon or late.
  for (auto until = std::chrono::steady_clock::now() + 2min;
       peer.received < 5 && std::chrono::steady_clock::now() < until;) {
    peer = Query(pair.client);
  }
  EXPECT_EQ(peer.received, 5u);
  EXPECT_EQ(peer.unread, 5u);
  EXPECT_NE(WaitUntilRead(pair.client, 5, 50ms), "") << "read before anyone read";

  char buf[8];
  ASSERT_EQ(::recv(pair.server, buf, 3, 0), 3);
  peer = Query(pair.client);
  EXPECT_EQ(peer.unread, 2u);
  ASSERT_EQ(::recv(pair.server, buf, sizeof buf, 0), 2);
  EXPECT_EQ(WaitUntilRead(pair.client, 5), "");
  peer = Query(pair.client);
  EXPECT_EQ(peer.received, 5u);
  EXPECT_EQ(peer.unread, 0u);
}

// Under emulation too, where the peer's line in /proc/net/tcp tells it.
TEST_P(TcpPeer, ASocketNotAcceptedYetIsOpenAndOneClosedByItsOwnerIsNot) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(Connect(GetParam(), false, &pair));
  ASSERT_EQ(::send(pair.client, "x", 1, 0), 1);
  Peer peer = Query(pair.client);
  ASSERT_EQ(peer.error, "");
  EXPECT_TRUE(peer.open) << "waiting in the listener's queue";

  pair.server = ::accept4(pair.listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(pair.server, 0);
  char c;
  ASSERT_EQ(::recv(pair.server, &c, 1, 0), 1);
  ::close(pair.server);
  pair.server = -1;
  peer = Query(pair.client);
  ASSERT_EQ(peer.error, "");
  EXPECT_FALSE(peer.open);
  // A closed peer reads nothing more, and the wait does not hold on to it.
  ASSERT_EQ(::send(pair.client, "more", 4, MSG_NOSIGNAL), 4);
  EXPECT_EQ(WaitUntilRead(pair.client, 5), "");
}

INSTANTIATE_TEST_SUITE_P(Families, TcpPeer, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == AF_INET ? std::string("IPv4") : std::string("IPv6");
                         });

}  // namespace
}  // namespace kelto::tcp_peer

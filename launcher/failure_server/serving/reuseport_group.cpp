#include "launcher/failure_server/serving/reuseport_group.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace kelto {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// How long a probe's connection may take to reach a listener.
constexpr int kProbeMillis = 2000;

bool Attach(int fd, sock_filter* code, unsigned short length) {
  sock_fprog program{length, code};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0;
}

// Where a probe connects: the listener's own address, or a loopback address
// for an every-address listener (IPv4 for one that takes both families).
tcp::endpoint ProbeTarget(const tcp::endpoint& local, bool v6_only) {
  if (!local.address().is_unspecified()) return local;
  if (local.address().is_v6() && v6_only) {
    return tcp::endpoint(asio::ip::address_v6::loopback(), local.port());
  }
  return tcp::endpoint(asio::ip::address_v4::loopback(), local.port());
}

// A connection to `target`; -1 when none could be made (which tells
// nothing about the group).
int Connect(const tcp::endpoint& target) {
  int fd = ::socket(target.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, target.data(), static_cast<socklen_t>(target.size())) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, kProbeMillis) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// The connections waiting to be accepted on the listening sockets `fds`,
// all together (the system tells a listener's queue length in its TCP_INFO).
size_t Queued(const std::vector<int>& fds) {
  size_t queued = 0;
  for (int fd : fds) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) queued += info.tcpi_unacked;
  }
  return queued;
}

// Whether a connection made after `before` were queued has reached one of
// `fds`. It stays queued there: the server takes it as any other, and finds
// it ended. (A client that connects meanwhile may be counted for it; it
// can only make a foreign socket go unnoticed, never ours seem foreign.)
bool ReachedOurs(const std::vector<int>& fds, size_t before) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProbeMillis);
  while (Queued(fds) <= before) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

GroupClaim ClaimReusePortGroup(const std::vector<int>& fds, const tcp::endpoint& local,
                               std::vector<uint16_t>* probe_ports) {
  if (fds.empty()) return GroupClaim::kOwned;
  int v6_only = 0;
  socklen_t len = sizeof v6_only;
  if (local.address().is_v6()) {
    (void)::getsockopt(fds[0], IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, &len);
  }
  const tcp::endpoint target = ProbeTarget(local, v6_only != 0);

  // The group lists its sockets in the order they began to listen, ours
  // first unless another joined between the first of ours and the last.
  for (size_t place = 0; place < fds.size(); ++place) {
    sock_filter to_place[] = {BPF_STMT(BPF_RET | BPF_K, static_cast<uint32_t>(place))};
    if (!Attach(fds[0], to_place, 1)) return GroupClaim::kUnguarded;
    size_t before = Queued(fds);
    int probe = Connect(target);
    if (probe < 0) continue;
    sockaddr_storage self{};
    socklen_t self_len = sizeof self;
    if (::getsockname(probe, reinterpret_cast<sockaddr*>(&self), &self_len) == 0) {
      // The port field lies at the same place in both families.
      probe_ports->push_back(ntohs(reinterpret_cast<sockaddr_in*>(&self)->sin_port));
    }
    bool ours = ReachedOurs(fds, before);
    ::close(probe);
    if (!ours) return GroupClaim::kForeign;
  }
  return SpreadReusePortGroup(fds[0], fds.size()) ? GroupClaim::kOwned : GroupClaim::kUnguarded;
}

bool SpreadReusePortGroup(int fd, size_t count) {
  // A place among ours, at random, as the system's own choice by the
  // connection's addresses would be.
  sock_filter spread[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM)),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, static_cast<uint32_t>(count)),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  return Attach(fd, spread, 3);
}

}  // namespace kelto

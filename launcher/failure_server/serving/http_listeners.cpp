// The listening sockets of HttpServer: opening them (one per endpoint, or
// one per loop and endpoint sharing the address), claiming a reuse-port
// group for the server alone, and what they are bound to.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "launcher/failure_server/http_server.h"
#include "launcher/failure_server/serving/reuseport_group.h"

namespace kelto {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string EndpointText(const tcp::endpoint& endpoint) {
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

// Whether the accepted connection `fd` is one of the listener claim's
// probes, made from this host from one of `probe_ports` to an address of
// its own (a probe's source address is the address it reached).
bool IsProbe(int fd, const std::vector<uint16_t>& probe_ports) {
  sockaddr_storage peer{}, self{};
  socklen_t peer_len = sizeof peer, self_len = sizeof self;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0) {
    return true;  // gone already: nothing to serve
  }
  if (peer.ss_family != self.ss_family) return false;
  // The port field lies at the same place in both families.
  uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
  if (std::find(probe_ports.begin(), probe_ports.end(), port) == probe_ports.end()) return false;
  if (peer.ss_family == AF_INET) {
    return reinterpret_cast<sockaddr_in*>(&peer)->sin_addr.s_addr ==
           reinterpret_cast<sockaddr_in*>(&self)->sin_addr.s_addr;
  }
  return std::memcmp(&reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr,
                     &reinterpret_cast<sockaddr_in6*>(&self)->sin6_addr, 16) == 0;
}

}  // namespace

HttpServer::Listener::Listener(HttpServer* server_in, int fd_in, tcp::endpoint local_in,
                               size_t loop_in, bool shared_in)
    : server(server_in),
      fd(fd_in),
      local(local_in),
      where(EndpointText(local_in)),
      loop(loop_in),
      shared(shared_in) {}

HttpServer::Listener::~Listener() {
  if (paused_on) paused_on->Remove(pause);
  if (held >= 0) ::close(held);
  ::close(fd);
}

Error HttpServer::OpenListener(asio::io_context& setup, std::string_view address,
                               const tcp::endpoint& endpoint, bool dual_stack, size_t loop,
                               Sharing sharing, int* failed_errno) {
  // Made on a context of its own, so that no loop gets a reactor.
  tcp::acceptor acceptor(setup);
  error_code ec;
  auto fail = [&](const char* op) {
    *failed_errno = ec.value();
    return Error::Make("listen tcp " + PrintableAddress(address) + ": " + op + ": " +
                       ErrnoText(ec.value()));
  };
  auto reuse_port = [&] {
    int one = 1;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      ec = error_code(errno, boost::system::system_category());
      return false;
    }
    return true;
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  if (sharing == Sharing::kJoin && !reuse_port()) return fail("setsockopt");
  if (endpoint.address().is_v6()) {
    acceptor.set_option(asio::ip::v6_only(!dual_stack), ec);
    if (ec) return fail("setsockopt");
  }
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  // Bound while no other socket may share the address: the others of the
  // server's loops may join from now on.
  if (sharing == Sharing::kOpenAfterBind && !reuse_port()) return fail("setsockopt");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) return fail("getsockname");
  // From here on the loop's readiness set watches the socket, and its accept
  // loop never waits in a call.
  int fd = acceptor.release(ec);
  if (ec) return fail("listen");
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    ec = error_code(errno, boost::system::system_category());
    ::close(fd);
    return fail("fcntl");
  }
  listeners_.push_back(
      std::make_unique<Listener>(this, fd, local, loop, sharing == Sharing::kAlone));
  return Error();
}

Error HttpServer::ListenOn(asio::io_context& setup, std::string_view address,
                           const ListenEndpoint& where, int* failed_errno) {
  tcp::endpoint endpoint = where.endpoint;
  bool dual_stack = where.dual_stack;
  Sharing first = pool_.size() > 1 ? Sharing::kOpenAfterBind : Sharing::kAlone;
  Error err = OpenListener(setup, address, endpoint, dual_stack, 0, first, failed_errno);
  if (!err.ok() && dual_stack &&
      (*failed_errno == EAFNOSUPPORT || *failed_errno == EPROTONOSUPPORT ||
       *failed_errno == EADDRNOTAVAIL)) {
    // No IPv6 here: every address is every IPv4 address.
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), endpoint.port());
    dual_stack = false;
    err = OpenListener(setup, address, endpoint, dual_stack, 0, first, failed_errno);
  }
  if (!err.ok() && first == Sharing::kOpenAfterBind && *failed_errno == ENOPROTOOPT) {
    first = Sharing::kAlone;
    err = OpenListener(setup, address, endpoint, dual_stack, 0, first, failed_errno);
  }
  if (!err.ok() || first == Sharing::kAlone) return err;

  // The other loops' sockets join the first one's port (the one the system
  // chose, when port 0 was asked for).
  const size_t first_index = listeners_.size() - 1;
  endpoint.port(listeners_.back()->local.port());
  for (size_t loop = 1; loop < pool_.size(); ++loop) {
    err = OpenListener(setup, address, endpoint, dual_stack, loop, Sharing::kJoin, failed_errno);
    if (!err.ok()) return err;
  }
  std::vector<int> group;
  for (size_t i = first_index; i < listeners_.size(); ++i) {
    group.push_back(listeners_[i]->fd);
  }
  tcp::endpoint local = listeners_[first_index]->local;
  std::vector<uint16_t> probe_ports;
  GroupClaim claim = ClaimReusePortGroup(group, local, &probe_ports);
  // The claim's probes wait in the queues: taken and closed here, so that
  // they do not count as a burst. A client that came meanwhile is kept, to
  // be served when serving starts.
  for (size_t i = first_index; i < listeners_.size(); ++i) {
    for (;;) {
      int fd = ::accept4(listeners_[i]->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      if (IsProbe(fd, probe_ports)) {
        ::close(fd);
      } else {
        early_.push_back({listeners_[i]->loop, fd});
      }
    }
  }
  if (claim == GroupClaim::kForeign) {
    *failed_errno = EADDRINUSE;
    return Error::Make("listen tcp " + PrintableAddress(address) +
                       ": bind: " + ErrnoText(EADDRINUSE));
  }
  return Error();
}

Error HttpServer::Listen(std::string_view address) {
  std::vector<ListenEndpoint> endpoints;
  if (Error err = ResolveListenAddress(address, &endpoints); !err.ok()) return err;
  // A host name may name an address that this host cannot take (one it
  // does not have, or of a family it lacks, such as "::1" for "localhost"
  // where IPv6 is off): that one is left out while another is listened on.
  // An address in use is taken, whichever it is.
  Error skipped;
  asio::io_context setup(1);
  for (const ListenEndpoint& where : endpoints) {
    size_t before = listeners_.size();
    int failed_errno = 0;
    Error err = ListenOn(setup, address, where, &failed_errno);
    if (err.ok()) continue;
    listeners_.resize(before);
    bool unavailable = failed_errno == EADDRNOTAVAIL || failed_errno == EAFNOSUPPORT ||
                       failed_errno == EPROTONOSUPPORT;
    if (endpoints.size() > 1 && unavailable) {
      if (skipped.ok()) skipped = std::move(err);
      continue;
    }
    listeners_.clear();
    return err;
  }
  if (listeners_.empty()) return skipped;
  return Error();
}

std::vector<tcp::endpoint> HttpServer::LocalEndpoints() const {
  std::vector<tcp::endpoint> out;
  for (const auto& listener : listeners_) {
    if (std::find(out.begin(), out.end(), listener->local) == out.end()) {
      out.push_back(listener->local);
    }
  }
  return out;
}

}  // namespace kelto

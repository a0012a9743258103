// The listening sockets of HttpServer: opening them (one per endpoint, with
// a descriptor of it for each loop) and what they are bound to.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "launcher/failure_server/http_server.h"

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

}  // namespace

HttpServer::Listener::Listener(HttpServer* server_in, int fd_in, tcp::endpoint local_in,
                               size_t loop_in)
    : server(server_in), fd(fd_in), local(local_in), where(EndpointText(local_in)), loop(loop_in) {}

HttpServer::Listener::~Listener() {
  if (paused_on) paused_on->Remove(pause);
  if (held >= 0) ::close(held);
  ::close(fd);
}

Error HttpServer::OpenListener(asio::io_context& setup, std::string_view address,
                               const tcp::endpoint& endpoint, bool dual_stack, int* failed_errno) {
  // Made on a context of its own, so that no loop gets a reactor.
  tcp::acceptor acceptor(setup);
  error_code ec;
  auto fail = [&](const char* op) {
    *failed_errno = ec.value();
    return Error::Make("listen tcp " + PrintableAddress(address) + ": " + op + ": " +
                       ErrnoText(ec.value()));
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  if (endpoint.address().is_v6()) {
    acceptor.set_option(asio::ip::v6_only(!dual_stack), ec);
    if (ec) return fail("setsockopt");
  }
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) return fail("getsockname");
  // From here on the loops' readiness sets watch the socket, and no accept
  // loop waits in a call.
  int fd = acceptor.release(ec);
  if (ec) return fail("listen");
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    ec = error_code(errno, boost::system::system_category());
    ::close(fd);
    return fail("fcntl");
  }
  listeners_.push_back(std::make_unique<Listener>(this, fd, local, 0));
  // Every other loop takes from the same queue through a descriptor of its
  // own (the readiness sets tell of a descriptor, and each loop's watch of
  // it is its own).
  for (size_t loop = 1; loop < pool_.size(); ++loop) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      ec = error_code(errno, boost::system::system_category());
      return fail("listen");
    }
    listeners_.push_back(std::make_unique<Listener>(this, copy, local, loop));
  }
  return Error();
}

Error HttpServer::ListenOn(asio::io_context& setup, std::string_view address,
                           const ListenEndpoint& where, int* failed_errno) {
  Error err = OpenListener(setup, address, where.endpoint, where.dual_stack, failed_errno);
  if (!err.ok() && where.dual_stack &&
      (*failed_errno == EAFNOSUPPORT || *failed_errno == EPROTONOSUPPORT ||
       *failed_errno == EADDRNOTAVAIL)) {
    // No IPv6 here: every address is every IPv4 address.
    tcp::endpoint any(asio::ip::address_v4::any(), where.endpoint.port());
    err = OpenListener(setup, address, any, false, failed_errno);
  }
  return err;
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

// The listening sockets of HttpServer: opening them (one per endpoint, with
// a descriptor of it for each loop) and what they are bound to.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "launcher/failure_server/http_server.h"

namespace kelto {

namespace asio = boost::asio;
using asio::ip::tcp;

Error HttpServer::OpenListener(std::string_view address, const tcp::endpoint& endpoint,
                               bool dual_stack, int* failed_errno) {
  auto fail = [&](const char* op) {
    *failed_errno = errno;
    return Error::Make("listen tcp " + std::string(address) + ": " + op + ": " +
                       ErrnoText(*failed_errno));
  };
  // Non-blocking from the start: the loops' readiness sets watch it, and no
  // accept loop waits in a call.
  fsops::UniqueFd socket(
      ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return fail("socket");
  const int fd = socket.get();
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return fail("setsockopt");
  }
  const int v6_only = dual_stack ? 0 : 1;
  if (endpoint.address().is_v6() &&
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only) != 0) {
    return fail("setsockopt");
  }
  if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    return fail("bind");
  }
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen");
  tcp::endpoint local;
  socklen_t size = static_cast<socklen_t>(local.capacity());
  if (::getsockname(fd, local.data(), &size) != 0) return fail("getsockname");
  local.resize(size);
  listeners_.push_back(std::make_unique<AcceptLoop>(*this, std::move(socket), local, 0));
  // Every other loop takes from the same queue through a descriptor of its
  // own (the readiness sets tell of a descriptor, and each loop's watch of
  // it is its own).
  for (size_t loop = 1; loop < pool_.size(); ++loop) {
    fsops::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return fail("listen");
    listeners_.push_back(std::make_unique<AcceptLoop>(*this, std::move(copy), local, loop));
  }
  return Error();
}

Error HttpServer::ListenOn(std::string_view address, const ListenEndpoint& where,
                           int* failed_errno) {
  Error err = OpenListener(address, where.endpoint, where.dual_stack, failed_errno);
  if (!err.ok() && where.dual_stack &&
      (*failed_errno == EAFNOSUPPORT || *failed_errno == EPROTONOSUPPORT ||
       *failed_errno == EADDRNOTAVAIL)) {
    // No IPv6 here: every address is every IPv4 address.
    tcp::endpoint any(asio::ip::address_v4::any(), where.endpoint.port());
    err = OpenListener(address, any, false, failed_errno);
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
  for (const ListenEndpoint& where : endpoints) {
    size_t before = listeners_.size();
    int failed_errno = 0;
    Error err = ListenOn(address, where, &failed_errno);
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
    if (std::find(out.begin(), out.end(), listener->local()) == out.end()) {
      out.push_back(listener->local());
    }
  }
  return out;
}

}  // namespace kelto

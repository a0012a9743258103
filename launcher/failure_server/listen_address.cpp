#include "launcher/failure_server/listen_address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "fsops/path_check.h"

namespace kelto {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct HostPort {
  std::string host;  // without brackets; empty: every local address
  std::string port;
};

// Splits the address at its last colon.
Error SplitHostPort(std::string_view address, HostPort* out) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error::Make("missing port in address");
  std::string_view host;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return Error::Make("missing ']' in address");
    if (close + 1 == address.size()) return Error::Make("missing port in address");
    if (close + 1 != colon) {
      // "[::1]x:80" or "[::1]:80:90": the closing bracket must come right
      // before the one colon that opens the port.
      if (address[close + 1] == ':') return Error::Make("too many colons in address");
      return Error::Make("missing port in address");
    }
    host = address.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos) return Error::Make("unexpected '[' in address");
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return Error::Make("too many colons in address");
    if (host.find('[') != std::string_view::npos) return Error::Make("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return Error::Make("unexpected ']' in address");
  }
  std::string_view port = address.substr(colon + 1);
  if (port.find('[') != std::string_view::npos) return Error::Make("unexpected '[' in address");
  if (port.find(']') != std::string_view::npos) return Error::Make("unexpected ']' in address");
  out->host = std::string(host);
  out->port = std::string(port);
  return Error();
}

// Decimal 0 to 65535, a TCP service name of the system's services database
// ("http"), or empty for 0.
Error ResolvePort(const std::string& port, uint16_t* out) {
  if (port.find_first_not_of("0123456789") == std::string::npos) {
    unsigned value = 0;
    // All digits: only a number too large fails to parse.
    if (!port.empty() &&
        (std::from_chars(port.data(), port.data() + port.size(), value).ec != std::errc() ||
         value > 65535)) {
      return Error::Make("invalid port");
    }
    *out = static_cast<uint16_t>(value);
    return Error();
  }
  servent entry;
  servent* found = nullptr;
  char buf[1024];
  if (::getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || !found) {
    return Error::Make("unknown port");
  }
  *out = ntohs(static_cast<uint16_t>(found->s_port));
  return Error();
}

// The host's addresses by the system's resolver (hosts file, DNS).
Error LookupHost(const std::string& host, std::vector<asio::ip::address>* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc);
    if (!reason.empty())
      reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return Error::Make("lookup " + host + ": " + reason);
  }
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    asio::ip::address address;
    if (ai->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &sin->sin_addr, bytes.size());
      address = asio::ip::address_v4(bytes);
    } else if (ai->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
      address = asio::ip::address_v6(bytes, sin6->sin6_scope_id);
    } else {
      continue;
    }
    if (std::find(out->begin(), out->end(), address) == out->end()) out->push_back(address);
  }
  ::freeaddrinfo(list);
  if (out->empty()) return Error::Make("lookup " + host + ": no suitable address");
  return Error();
}

}  // namespace

Error ResolveListenAddress(std::string_view address, std::vector<ListenEndpoint>* out) {
  auto fail = [&](const Error& why) {
    return Error::Make("listen tcp " + std::string(address) + ": " + why.text());
  };
  if (Error err = fsops::CheckPath("listen tcp", address); !err.ok()) return err;
  HostPort parts;
  if (Error err = SplitHostPort(address, &parts); !err.ok()) return fail(err);
  uint16_t port = 0;
  if (Error err = ResolvePort(parts.port, &port); !err.ok()) return fail(err);

  out->clear();
  if (parts.host.empty()) {
    out->push_back(ListenEndpoint{tcp::endpoint(asio::ip::address_v6::any(), port), true});
    return Error();
  }
  boost::system::error_code ec;
  asio::ip::address literal = asio::ip::make_address(parts.host, ec);
  std::vector<asio::ip::address> addresses;
  if (!ec) {
    addresses.push_back(literal);
  } else if (Error err = LookupHost(parts.host, &addresses); !err.ok()) {
    return fail(err);
  }
  for (const asio::ip::address& a : addresses) {
    // "::" alone takes IPv4 too, as the empty host does; beside other
    // addresses each socket keeps to its own family so that they do not
    // collide.
    bool dual = addresses.size() == 1 && a.is_v6() && a.is_unspecified();
    out->push_back(ListenEndpoint{tcp::endpoint(a, port), dual});
  }
  return Error();
}

}  // namespace kelto

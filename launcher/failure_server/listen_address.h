// TCP listen addresses of the form host:port.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fsops/error.h"

namespace kelto {

struct HostPort {
  std::string host;  // without brackets; empty: every local address
  std::string port;  // a number or a service name; empty: chosen by the system
};

// Splits "host:port", "[v6-host]:port" or ":port" at its last colon. Errors:
// "missing port in address", "too many colons in address", "missing ']' in
// address", "unexpected '[' in address", "unexpected ']' in address".
Error SplitHostPort(std::string_view address, HostPort* out);

// The port number of `port`: decimal 0 to 65535, or a TCP service name of
// the system's services database ("http"); empty is 0. Errors: "invalid
// port", "unknown port".
Error ResolvePort(std::string_view port, uint16_t* out);

// Where a listener goes: an endpoint, and whether an IPv6 socket for it must
// also take IPv4 connections (the every-address listener).
struct ListenEndpoint {
  boost::asio::ip::tcp::endpoint endpoint;
  bool dual_stack = false;
};

// The endpoints to listen on for `address`. An empty host, "::" alone, gives
// one dual-stack endpoint (on a system without IPv6 the caller falls back to
// "0.0.0.0"); an IP literal gives itself; a host name gives every address it
// resolves to, without duplicates. Errors name the address:
// "listen tcp ADDRESS: REASON"; an address holding a NUL byte, which the
// system would see cut short, is fsops::InvalidPath's "invalid argument".
Error ResolveListenAddress(std::string_view address, std::vector<ListenEndpoint>* out);

}  // namespace kelto

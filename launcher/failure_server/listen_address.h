// TCP listen addresses of the form host:port, "[v6-host]:port" or ":port".
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fsops/error.h"

namespace kelto {

// Where a listener goes: an endpoint, and whether an IPv6 socket for it must
// also take IPv4 connections (the every-address listener).
struct ListenEndpoint {
  boost::asio::ip::tcp::endpoint endpoint;
  bool dual_stack = false;
};

// The endpoints to listen on for `address`. An empty host, "::" alone, gives
// one dual-stack endpoint (on a system without IPv6 the caller falls back to
// "0.0.0.0"); an IP literal gives itself; a host name gives every address it
// resolves to, without duplicates. The port is decimal 0 to 65535, a TCP
// service name of the system's services database ("http"), or empty for 0.
// Errors name the address: "listen tcp ADDRESS: REASON", the reason one of
// "missing port in address", "too many colons in address", "missing ']' in
// address", "unexpected '[' in address", "unexpected ']' in address",
// "invalid port", "unknown port", "lookup HOST: ..."; an address holding a
// NUL byte, which the system would see cut short, is fsops::InvalidPath's
// "invalid argument".
Error ResolveListenAddress(std::string_view address, std::vector<ListenEndpoint>* out);

}  // namespace kelto

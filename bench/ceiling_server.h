// The least a server can do to answer HTTP requests with a canned answer:
// the ceiling that the failure page server is measured against.
//
// One thread per CPU given, each with its own SO_REUSEPORT listener and
// epoll loop: accept4, read until the blank line that ends a request, write
// the fixed answer, close when the request asked for it. Nothing is parsed
// beyond that, nothing is timed out, nothing is limited: it is not a server
// to put on a network, only a measure of what the system allows.
#pragma once

#include <cstdint>
#include <string>

namespace kelto::bench {

// Serves `page` with status 502 on 127.0.0.1:`port` on `threads` threads;
// never returns. Prints a line to stderr and exits with status 1 when it
// cannot listen. REQUIRES: called in a process of its own (a fork child).
[[noreturn]] void RunCeilingServer(uint16_t port, int threads, const std::string& page);

}  // namespace kelto::bench

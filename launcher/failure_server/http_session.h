// One HTTP/1.0 and 1.1 connection of the failure page server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "fsops/unique_fd.h"
#include "launcher/failure_server/answer.h"
#include "launcher/failure_server/event_loop.h"
#include "launcher/failure_server/router.h"

namespace kelto {

// The bounds that keep one client from holding the server.
struct ServerLimits {
  // Request line and fields together; beyond: 431 and close.
  size_t header_limit = 16 * 1024;
  // A body is read and dropped up to this size; beyond, the answer goes
  // with "Connection: close".
  uint64_t body_limit = 1024 * 1024;
  // From a connection's start, or from the first byte of a later request,
  // to the end of its header.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(10);
  // From the end of an answer to the first byte of the next request.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  // From the end of a header to the end of its body.
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(30);
  // From the last write the client took any of a waiting answer: a slow
  // reader gets it whole, one that takes nothing is closed.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(60);
  // After the last answer the server reads and drops what the client still
  // sends, for at most this long: a close with unread input would reset the
  // connection and could discard the answer.
  std::chrono::steady_clock::duration linger_timeout = std::chrono::seconds(2);
  // Open connections, lowered to what the open-file limit leaves room for.
  // At the limit a new connection is admitted by closing the keep-alive
  // connection idle longest on the loop that accepts it, or with none idle
  // there on another loop; when none is idle, accepting pauses until one
  // closes or becomes idle (and is closed then).
  size_t max_connections = 10000;
  // Once this many were open at once, the server gives the burst's memory
  // back when the last has closed (http_server.h); 0: never.
  size_t trim_after = 128;
  // Called, when set, on the loop where the last connection of such a burst
  // closed, once it has asked every loop to give its memory back.
  std::function<void()> trimmed;
};

// What every session reads; immutable while sessions run.
struct SessionContext {
  SessionContext(const Router& router, const ServerLimits& limits);

  const Router& router;
  ServerLimits limits;
  CannedResponse answer;            // the router's handler's
  CannedResponse bad_request;       // 400, then close
  CannedResponse header_too_large;  // 431, then close
  CannedResponse not_implemented;   // 501, then close
  // Called on a connection's loop once the connection has ended and its
  // descriptor is closed; set before serving starts.
  std::function<void()> connection_closed;
  // Evictions owed to accept loops that wait for room: a connection that
  // becomes idle while one is owed closes when `claim_eviction` says true
  // (it has taken the eviction). None owed when null.
  const std::atomic<size_t>* evictions_owed = nullptr;
  std::function<bool()> claim_eviction;
};

// Serves requests on `fd`, which the session owns from now on, until the
// client closes, a timeout passes, a read or write fails, or an answer ends
// the connection: malformed requests get 400, over-large headers 431,
// codings other than chunked 501, each then a close. Pipelined requests are
// answered in order, those of one read with one write. Returns once the
// input there is has been answered; the loop serves the rest and calls
// `context.connection_closed` at the end. `load`, when given, has counted
// this one in and is counted down before `connection_closed`. Never throws:
// without memory the connection is closed.
// REQUIRES: `fd` is non-blocking; called on `loop`'s thread; `context`
// outlives the loop's connections (they end unannounced with the loop).
void ServeHttpConnection(EventLoop& loop, fsops::UniqueFd fd, const SessionContext& context,
                         std::atomic<size_t>* load = nullptr);

}  // namespace kelto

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
  // Request line and header fields together; beyond: 431 and close.
  size_t header_limit = 16 * 1024;
  // A request body is read and dropped up to this size; beyond, the answer
  // is sent with "Connection: close" and the connection closed.
  uint64_t body_limit = 1024 * 1024;
  // From a connection's start, or from the first byte of a later request,
  // to the end of its header.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(10);
  // From the end of an answer to the first byte of the next request.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  // From the end of a header to the end of its body.
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(30);
  // While an answer waits to be written: from the last write the client
  // took any of it, so that a client that goes on taking it slowly gets it
  // whole and one that takes nothing for this long is closed.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(60);
  // After the last answer on a connection the server stops sending and
  // reads what the client still sends, for at most this long, so that the
  // client receives the answer before the close (a close with unread input
  // would reset the connection and could discard the answer).
  std::chrono::steady_clock::duration linger_timeout = std::chrono::seconds(2);
  // Open connections; the server lowers it to what its open-file limit
  // leaves room for. At the limit a new connection is admitted by closing
  // the keep-alive connection that has waited longest between requests;
  // when none waits so, accepting pauses until a connection closes or one
  // begins to wait between requests (it is closed then).
  size_t max_connections = 10000;
  // Once this many connections have been open at once, the server gives the
  // memory of that burst back when the last of them has closed, by
  // rebuilding its event loops (HttpServer says why); 0: never. Below this
  // many, what a burst leaves behind is small.
  size_t recycle_after = 128;
  // When set, called on Serve's thread after each rebuild: nothing else
  // shows one for sure (the fresh loops' descriptors may take the old
  // numbers, and with one loop no thread is replaced).
  std::function<void()> rebuilt;
};

// What every session reads. Built before serving starts and immutable while
// sessions run.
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
  // Evictions owed to clients that wait for room (at the connection limit,
  // or with the process out of descriptors) when no connection was idle to
  // make it: a keep-alive connection that begins to wait between requests
  // while one is owed claims it (`claim_eviction`, true when it did) and
  // closes at once, unless another connection waits between requests
  // already, on any loop: that one has waited longer, and the one idle
  // longest is looked for and closed instead (false then). `evictions_owed`
  // tells cheaply whether any is. Set before serving starts; none owed
  // when null.
  const std::atomic<size_t>* evictions_owed = nullptr;
  std::function<bool()> claim_eviction;
};

// Serves requests on the connected socket `fd`, which the session owns
// from now on, until the client closes it, a timeout passes, a read or
// write fails, or an answer ends the connection: malformed requests get
// 400, over-large headers 431 and transfer codings other than chunked 501,
// each followed by a close. Pipelined requests are answered in order (those
// that came in one read, with one write). Returns once the input there is
// has been answered; the loop serves the rest, calling
// `context.connection_closed` at the end. `load`, when given, counts the
// loop's connections: the caller has counted this one in, and it is
// counted out as it ends (on the loop, before `connection_closed`). Never
// throws: when memory runs out, the connection is closed.
// REQUIRES: `fd` is non-blocking; called on the thread that runs `loop`
// (run by that one thread), which keeps the connection's readiness
// and deadlines; `context` outlives the
// loop's connections (they end when the loop is destroyed, unannounced).
void ServeHttpConnection(EventLoop& loop, fsops::UniqueFd fd, const SessionContext& context,
                         std::atomic<size_t>* load = nullptr);

}  // namespace kelto

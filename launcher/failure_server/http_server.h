// The HTTP server under the failure page: listeners, a pool of threads each
// with its own event loop, and one session per connection.
//
// Each endpoint has one listening socket, so one queue that every loop takes
// from through a descriptor of its own, watched for exclusive wake-ups: the
// system wakes one free loop per connection, so none waits behind a busy
// loop while another is free (SO_REUSEPORT's hash would allow that). A
// connection stays on the loop that accepted it unless that loop is loaded
// well above the least loaded one (kBalanceFrom, kLoadSpread).
//
// Memory after a burst: a loop thread's heap keeps its connections' freed
// memory, giving its top back only past 64 KiB, and the free pages between
// blocks in use stay resident. So once ServerLimits::trim_after
// connections were open at once, the loop where the last one closes has
// every loop give its heap's free top back and the process its free pages
// (ReturnBurstMemory).
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fsops/error.h"
#include "fsops/unique_fd.h"
#include "launcher/failure_server/accept_loop.h"
#include "launcher/failure_server/event_loop.h"
#include "launcher/failure_server/http_session.h"
#include "launcher/failure_server/listen_address.h"
#include "launcher/failure_server/loop_pool.h"
#include "launcher/failure_server/router.h"

namespace kelto {

// Thread-safety: Stop from any thread at any time; everything else from the
// thread that made the server, Serve excepted while it runs.
class HttpServer {
 public:
  // `router` must outlive the server; its handler is rendered here, once.
  // `threads` (the caller of Serve among them) run the connections, or
  // fewer, one at least, where the open-file limit leaves room for fewer
  // loops beside the connections. Raises the soft open-file limit and tunes
  // the allocator for the whole process (PrepareProcessForServing).
  HttpServer(const Router& router, const ServerLimits& limits, int threads);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on every endpoint of `address` (ResolveListenAddress), with
  // SO_REUSEADDR and without SO_REUSEPORT: an address that any other socket
  // holds is taken, and no other socket can share it.
  // The every-address listener is a dual-stack IPv6 socket, or "0.0.0.0"
  // where the system has no IPv6. Of a host name's addresses, one that this
  // host cannot assign is skipped while another is listened on. On failure
  // nothing stays open and the error names the address and the failed
  // step: "listen tcp :8080: bind: address already in use".
  Error Listen(std::string_view address);

  // The endpoints listened on, with the ports the system chose for port 0.
  std::vector<boost::asio::ip::tcp::endpoint> LocalEndpoints() const;

  // Serves on the calling thread and on the server's other threads until
  // Stop is called (empty result) or a listener fails for good ("accept tcp
  // ENDPOINT: REASON"). Errors of single connections skip them; a passing
  // shortage of memory pauses accepting, one of descriptors (too many open
  // files) closes an idle keep-alive connection, as the connection limit
  // does, and pauses until a connection closes. Lowers the connection
  // limit to what the open-file limit leaves room for. When the system
  // gives fewer threads than loops, serves with the loops it got a thread
  // for (the caller's at least). REQUIRES: Listen succeeded; called once.
  Error Serve();

  // Makes Serve return soon; connections still open are dropped.
  void Stop();

 private:
  friend class AcceptLoop;

  // The listeners (http_listeners.cpp): an endpoint's socket, and a
  // descriptor of it for each loop.
  Error ListenOn(std::string_view address, const ListenEndpoint& where, int* failed_errno);
  Error OpenListener(std::string_view address, const boost::asio::ip::tcp::endpoint& endpoint,
                     bool dual_stack, int* failed_errno);

  // Serves with the first `count` loops only, those that got a thread: the
  // others' descriptors of the listening sockets close.
  void KeepLoops(size_t count);
  void Fail(Error err);

  // Admission, from the accept loops.
  // Counts a connection in when a place is free (*open_now: the count with
  // it); false at the limit.
  bool TakePlace(size_t* open_now);
  // Serves the connection on loop `accepting`, or on the least loaded one
  // (kBalanceFrom, kLoadSpread).
  void ServeAccepted(size_t accepting, fsops::UniqueFd fd, size_t open_now);
  size_t LoopFor(size_t accepting);
  void ConnectionOpened(size_t open_now);
  void ConnectionClosed();
  // Takes an eviction owed to a waiting accept loop; false when none is.
  bool ClaimEviction();
  // While an eviction is owed, loop `own` (the caller's) closes its
  // keep-alive connection idle longest at once; when it has none, every
  // other loop is asked to close its own.
  void DrainIdle(size_t own);

  // Every loop gives its free heap top back, the process its free pages.
  void ReturnBurstMemory();

  SessionContext context_;
  std::atomic<size_t> open_connections_{0};
  // Accept loops waiting for room, and the evictions owed to them (never
  // fewer than the accept loops whose eviction is owed).
  std::atomic<size_t> rooms_awaited_{0};
  std::atomic<size_t> evictions_owed_{0};
  std::mutex mu_;
  Error failure_;  // guarded by mu_
  // By loop: its connections, counted up by the loop that gives it one and
  // down by its own; a cache line each, as each loop writes its own at every
  // connection's start and end.
  struct alignas(64) LoopLoad {
    std::atomic<size_t> count{0};
  };
  std::unique_ptr<LoopLoad[]> loads_;
  // The most open at once since none were.
  std::atomic<size_t> peak_connections_{0};
  // The loops still to give their heap's top back after a burst's end.
  std::atomic<size_t> trims_left_{0};

  // Last, so that the loops and their sessions go first, and before them
  // the accept loops, whose pauses are deadlines on the loops.
  LoopPool pool_;
  std::vector<std::unique_ptr<AcceptLoop>> listeners_;
};

}  // namespace kelto

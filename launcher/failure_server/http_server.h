// The HTTP server under the failure page: listeners, a pool of threads each
// with its own event loop, and one session per connection.
//
// Each loop has its own listening socket on each endpoint (SO_REUSEPORT), so
// the system hands every new connection straight to one loop and no
// connection crosses threads. Where the system refuses SO_REUSEPORT, one
// socket per endpoint on the first loop deals connections out in turn.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fsops/error.h"
#include "launcher/failure_server/http_session.h"
#include "launcher/failure_server/listen_address.h"
#include "launcher/failure_server/router.h"

namespace kelto {

// Thread-safety: Stop may be called from any thread at any time; everything
// else from the thread that made the server, Serve excepted while it runs.
class HttpServer {
 public:
  // `router` must outlive the server; its handlers are rendered here, once.
  // `threads` (at least 1, the caller of Serve among them) run the
  // connections.
  HttpServer(const Router& router, const ServerLimits& limits, int threads);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on every endpoint of `address` (ResolveListenAddress), with
  // SO_REUSEADDR (and SO_REUSEPORT among the server's own sockets). The every-address listener is a
  // dual-stack IPv6 socket, or "0.0.0.0" where the system has no IPv6. On failure nothing stays
  // open and the error names the address and the failed step: "listen tcp :8080: bind: address
  // already in use".
  Error Listen(std::string_view address);

  // The endpoints listened on, with the ports the system chose for port 0.
  std::vector<boost::asio::ip::tcp::endpoint> LocalEndpoints() const;

  // Serves on the calling thread and on the server's other threads until
  // Stop is called (empty result) or a listener fails for good ("accept tcp
  // ENDPOINT: REASON"). Passing resource shortages (too many open files) and
  // errors of single connections only pause or skip accepting. Raises the
  // process's soft open-file limit towards the connection limit when the
  // hard limit allows. REQUIRES: Listen succeeded; called once.
  Error Serve();

  // Makes Serve return soon; connections still open are dropped.
  void Stop();

 private:
  // A listening socket, run by loops_[loop]. A shared one (one per
  // endpoint) deals its connections out to all loops in turn; an own one
  // keeps them on its loop.
  struct Listener {
    boost::asio::ip::tcp::acceptor acceptor;
    size_t loop;
    bool shared;
  };

  Error ListenOn(std::string_view address, const ListenEndpoint& where);
  Error OpenListener(std::string_view address, const boost::asio::ip::tcp::endpoint& endpoint,
                     bool dual_stack, size_t loop, bool reuse_port, int* failed_errno);
  boost::asio::awaitable<void> AcceptLoop(Listener& listener);
  void ConnectionClosed();
  void Fail(Error err);

  SessionContext context_;
  std::atomic<size_t> open_connections_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  Error failure_;  // guarded by mu_

  // Declared after what sessions and handlers use, so that the loops, and
  // with them every session, go first.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;  // [0]: the caller's
  std::vector<std::unique_ptr<Listener>> listeners_;
  // One per loop, waited on by that loop's accept loops while the connection
  // limit is reached, and cancelled on its loop when a connection closes.
  // Never expires.
  std::vector<std::unique_ptr<boost::asio::steady_timer>> below_limit_;
  std::atomic<size_t> next_loop_{0};
};

}  // namespace kelto

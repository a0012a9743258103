#include "launcher/failure_server/http_server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

namespace kelto {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string EndpointText(const tcp::endpoint& endpoint) {
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

// Accept errors after which the listener itself is unusable. Every other
// error concerns one connection or a passing shortage and is retried.
bool IsListenerFailure(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

// Runs `loop` until it is stopped. A handler that throws (only an allocation
// can) loses its own connection, not the loop.
void RunLoop(asio::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (...) {
    }
  }
}

// Lets the process hold the connections that the limit allows.
void RaiseOpenFileLimit(size_t wanted) {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return;
  if (limit.rlim_cur == RLIM_INFINITY) return;
  rlim_t target = static_cast<rlim_t>(wanted);
  if (limit.rlim_max != RLIM_INFINITY && target > limit.rlim_max) target = limit.rlim_max;
  if (target <= limit.rlim_cur) return;
  limit.rlim_cur = target;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

HttpServer::HttpServer(const Router& router, const ServerLimits& limits, int threads)
    : context_(router, limits) {
  threads = std::max(threads, 1);
  for (int i = 0; i < threads; ++i) {
    // One thread per loop: the hint lets the loop skip its own locking.
    loops_.push_back(std::make_unique<asio::io_context>(1));
    below_limit_.push_back(std::make_unique<asio::steady_timer>(*loops_.back()));
    below_limit_.back()->expires_at(asio::steady_timer::time_point::max());
  }
}

HttpServer::~HttpServer() {
  Stop();
  below_limit_.clear();
  listeners_.clear();
  loops_.clear();
}

Error HttpServer::OpenListener(std::string_view address, const tcp::endpoint& endpoint,
                               bool dual_stack, size_t loop, bool reuse_port, int* failed_errno) {
  tcp::acceptor acceptor(*loops_[loop]);
  error_code ec;
  auto fail = [&](const char* op) {
    *failed_errno = ec.value();
    return Error::Make("listen tcp " + std::string(address) + ": " + op + ": " +
                       ErrnoText(ec.value()));
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  if (reuse_port) {
    int one = 1;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      ec = error_code(errno, boost::system::system_category());
      return fail("setsockopt");
    }
  }
  if (endpoint.address().is_v6()) {
    acceptor.set_option(asio::ip::v6_only(!dual_stack), ec);
    if (ec) return fail("setsockopt");
  }
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  listeners_.push_back(
      std::make_unique<Listener>(Listener{std::move(acceptor), loop, !reuse_port}));
  return Error();
}

Error HttpServer::ListenOn(std::string_view address, const ListenEndpoint& where) {
  int failed_errno = 0;
  tcp::endpoint endpoint = where.endpoint;
  bool dual_stack = where.dual_stack;
  bool reuse_port = loops_.size() > 1;
  Error err = OpenListener(address, endpoint, dual_stack, 0, reuse_port, &failed_errno);
  if (!err.ok() && dual_stack &&
      (failed_errno == EAFNOSUPPORT || failed_errno == EPROTONOSUPPORT ||
       failed_errno == EADDRNOTAVAIL)) {
    // No IPv6 here: every address is every IPv4 address.
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), endpoint.port());
    dual_stack = false;
    err = OpenListener(address, endpoint, dual_stack, 0, reuse_port, &failed_errno);
  }
  if (!err.ok() && reuse_port && failed_errno == ENOPROTOOPT) {
    reuse_port = false;
    err = OpenListener(address, endpoint, dual_stack, 0, reuse_port, &failed_errno);
  }
  if (!err.ok() || !reuse_port) return err;

  // The other loops' sockets join the first one's port (the one the system
  // chose, when port 0 was asked for).
  error_code ec;
  endpoint.port(listeners_.back()->acceptor.local_endpoint(ec).port());
  for (size_t loop = 1; loop < loops_.size(); ++loop) {
    err = OpenListener(address, endpoint, dual_stack, loop, true, &failed_errno);
    if (!err.ok()) return err;
  }
  return Error();
}

Error HttpServer::Listen(std::string_view address) {
  std::vector<ListenEndpoint> endpoints;
  if (Error err = ResolveListenAddress(address, &endpoints); !err.ok()) return err;
  for (const ListenEndpoint& where : endpoints) {
    if (Error err = ListenOn(address, where); !err.ok()) {
      listeners_.clear();
      return err;
    }
  }
  return Error();
}

std::vector<tcp::endpoint> HttpServer::LocalEndpoints() const {
  std::vector<tcp::endpoint> out;
  for (const auto& listener : listeners_) {
    error_code ec;
    tcp::endpoint endpoint = listener->acceptor.local_endpoint(ec);
    if (!ec && std::find(out.begin(), out.end(), endpoint) == out.end()) out.push_back(endpoint);
  }
  return out;
}

Error HttpServer::Serve() {
  if (listeners_.empty()) return Error::Make("serve: not listening");
  RaiseOpenFileLimit(context_.limits.max_connections + listeners_.size() + 64);

  for (auto& listener : listeners_) {
    asio::co_spawn(*loops_[listener->loop], AcceptLoop(*listener), asio::detached);
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  for (auto& loop : loops_) keep_running.push_back(asio::make_work_guard(*loop));

  std::vector<std::thread> workers;
  for (size_t i = 1; i < loops_.size(); ++i) {
    workers.emplace_back([loop = loops_[i].get()] { RunLoop(*loop); });
  }
  RunLoop(*loops_[0]);
  for (std::thread& worker : workers) worker.join();

  std::lock_guard<std::mutex> lock(mu_);
  return failure_;
}

void HttpServer::Stop() {
  stopping_ = true;
  for (auto& loop : loops_) loop->stop();
}

void HttpServer::Fail(Error err) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (failure_.ok()) failure_ = std::move(err);
  }
  Stop();
}

void HttpServer::ConnectionClosed() {
  size_t before = open_connections_.fetch_sub(1);
  if (before >= context_.limits.max_connections) {
    // Wakes the accept loops, each on its own loop as its timer is.
    for (size_t i = 0; i < loops_.size(); ++i) {
      asio::post(*loops_[i], [timer = below_limit_[i].get()] { timer->cancel(); });
    }
  }
}

asio::awaitable<void> HttpServer::AcceptLoop(Listener& listener) {
  using std::chrono::milliseconds;
  asio::io_context& own_loop = *loops_[listener.loop];
  asio::steady_timer pause(own_loop);
  milliseconds backoff(0);
  error_code endpoint_ec;
  std::string where = EndpointText(listener.acceptor.local_endpoint(endpoint_ec));

  for (;;) {
    // At the limit, taking more connections waits; the system queues them.
    while (open_connections_.load() >= context_.limits.max_connections) {
      (void)co_await below_limit_[listener.loop]->async_wait(kAwait);
      if (stopping_) co_return;
    }

    asio::io_context& loop = listener.shared ? *loops_[next_loop_++ % loops_.size()] : own_loop;
    auto [ec, socket] = co_await listener.acceptor.async_accept(loop, kAwait);
    if (stopping_) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted || IsListenerFailure(ec)) {
        Fail(Error::Make("accept tcp " + where + ": " + ErrnoText(ec.value())));
        co_return;
      }
      // Out of descriptors or memory, or a connection that died before it
      // was taken: wait a little (longer while it lasts) and go on.
      backoff = backoff.count() == 0 ? milliseconds(5) : std::min(backoff * 2, milliseconds(1000));
      pause.expires_after(backoff);
      (void)co_await pause.async_wait(kAwait);
      continue;
    }
    backoff = milliseconds(0);

    // Other loops may have filled the last places while this accept was
    // pending: the connection is then held, unserved, until one is free, so
    // that no more than the limit are ever served.
    for (;;) {
      size_t open = open_connections_.load();
      if (open < context_.limits.max_connections) {
        if (open_connections_.compare_exchange_weak(open, open + 1)) break;
        continue;
      }
      (void)co_await below_limit_[listener.loop]->async_wait(kAwait);
      if (stopping_) co_return;
    }

    asio::co_spawn(loop, ServeHttpConnection(std::move(socket), context_),
                   [this](std::exception_ptr) { ConnectionClosed(); });
  }
}

}  // namespace kelto

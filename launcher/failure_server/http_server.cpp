#include "launcher/failure_server/http_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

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
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "launcher/failure_server/deadline_watch.h"
#include "launcher/failure_server/idle_connections.h"
#include "launcher/failure_server/reuseport_group.h"

namespace kelto {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Descriptors that one event loop keeps open, connections aside.
constexpr size_t kDescriptorsPerLoop = 4;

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

// Whether the accepted connection `fd` is one of the listener claim's
// probes, made from this host from one of `probe_ports` to an address of
// its own (a probe's source address is the address it reached).
bool IsProbe(int fd, const std::vector<uint16_t>& probe_ports) {
  sockaddr_storage peer{}, self{};
  socklen_t peer_len = sizeof peer, self_len = sizeof self;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0) {
    return true;  // gone already: nothing to serve
  }
  if (peer.ss_family != self.ss_family) return false;
  // The port field lies at the same place in both families.
  uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
  if (std::find(probe_ports.begin(), probe_ports.end(), port) == probe_ports.end()) return false;
  if (peer.ss_family == AF_INET) {
    return reinterpret_cast<sockaddr_in*>(&peer)->sin_addr.s_addr ==
           reinterpret_cast<sockaddr_in*>(&self)->sin_addr.s_addr;
  }
  return std::memcmp(&reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr,
                     &reinterpret_cast<sockaddr_in6*>(&self)->sin6_addr, 16) == 0;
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
    : context_(router, limits), threads_(static_cast<size_t>(std::max(threads, 1))) {
  MakeLoops(&loops_, &below_limit_);
}

HttpServer::~HttpServer() {
  Stop();
  below_limit_.clear();
  listeners_.clear();
  loops_.clear();
}

void HttpServer::MakeLoops(std::vector<std::unique_ptr<asio::io_context>>* loops,
                           std::vector<std::unique_ptr<asio::steady_timer>>* below_limit) const {
  for (size_t i = 0; i < threads_; ++i) {
    // One thread per loop: the hint lets the loop skip its own locking.
    loops->push_back(std::make_unique<asio::io_context>(1));
    // Made now, while descriptors are to be had, rather than by the first
    // connection; and before other loops look at the idle lists.
    (void)asio::use_service<DeadlineWatch>(*loops->back());
    (void)asio::use_service<IdleConnections>(*loops->back());
    below_limit->push_back(std::make_unique<asio::steady_timer>(*loops->back()));
    below_limit->back()->expires_at(asio::steady_timer::time_point::max());
  }
}

Error HttpServer::OpenListener(std::string_view address, const tcp::endpoint& endpoint,
                               bool dual_stack, size_t loop, Sharing sharing, int* failed_errno) {
  tcp::acceptor acceptor(*loops_[loop]);
  error_code ec;
  auto fail = [&](const char* op) {
    *failed_errno = ec.value();
    return Error::Make("listen tcp " + PrintableAddress(address) + ": " + op + ": " +
                       ErrnoText(ec.value()));
  };
  auto reuse_port = [&] {
    int one = 1;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      ec = error_code(errno, boost::system::system_category());
      return false;
    }
    return true;
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  if (sharing == Sharing::kJoin && !reuse_port()) return fail("setsockopt");
  if (endpoint.address().is_v6()) {
    acceptor.set_option(asio::ip::v6_only(!dual_stack), ec);
    if (ec) return fail("setsockopt");
  }
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  // Bound while no other socket may share the address: the others of the
  // server's loops may join from now on.
  if (sharing == Sharing::kOpenAfterBind && !reuse_port()) return fail("setsockopt");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  listeners_.push_back(
      std::make_unique<Listener>(Listener{std::move(acceptor), loop, sharing == Sharing::kAlone}));
  return Error();
}

Error HttpServer::ListenOn(std::string_view address, const ListenEndpoint& where,
                           int* failed_errno) {
  tcp::endpoint endpoint = where.endpoint;
  bool dual_stack = where.dual_stack;
  Sharing first = loops_.size() > 1 ? Sharing::kOpenAfterBind : Sharing::kAlone;
  Error err = OpenListener(address, endpoint, dual_stack, 0, first, failed_errno);
  if (!err.ok() && dual_stack &&
      (*failed_errno == EAFNOSUPPORT || *failed_errno == EPROTONOSUPPORT ||
       *failed_errno == EADDRNOTAVAIL)) {
    // No IPv6 here: every address is every IPv4 address.
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), endpoint.port());
    dual_stack = false;
    err = OpenListener(address, endpoint, dual_stack, 0, first, failed_errno);
  }
  if (!err.ok() && first == Sharing::kOpenAfterBind && *failed_errno == ENOPROTOOPT) {
    first = Sharing::kAlone;
    err = OpenListener(address, endpoint, dual_stack, 0, first, failed_errno);
  }
  if (!err.ok() || first == Sharing::kAlone) return err;

  // The other loops' sockets join the first one's port (the one the system
  // chose, when port 0 was asked for).
  const size_t first_index = listeners_.size() - 1;
  error_code ec;
  endpoint.port(listeners_.back()->acceptor.local_endpoint(ec).port());
  for (size_t loop = 1; loop < loops_.size(); ++loop) {
    err = OpenListener(address, endpoint, dual_stack, loop, Sharing::kJoin, failed_errno);
    if (!err.ok()) return err;
  }
  std::vector<int> group;
  for (size_t i = first_index; i < listeners_.size(); ++i) {
    group.push_back(listeners_[i]->acceptor.native_handle());
  }
  tcp::endpoint local = listeners_[first_index]->acceptor.local_endpoint(ec);
  std::vector<uint16_t> probe_ports;
  GroupClaim claim = ClaimReusePortGroup(group, local, &probe_ports);
  // The claim's probes wait in the queues: taken and closed here, so that
  // they do not count as a burst. A client that came meanwhile is kept, to
  // be served when serving starts.
  for (size_t i = first_index; i < listeners_.size(); ++i) {
    for (;;) {
      // The listener blocks still: taken only while one is queued.
      pollfd queued{listeners_[i]->acceptor.native_handle(), POLLIN, 0};
      if (::poll(&queued, 1, 0) != 1) break;
      int fd = ::accept4(listeners_[i]->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      if (IsProbe(fd, probe_ports)) {
        ::close(fd);
      } else {
        early_.push_back({listeners_[i]->loop, fd});
      }
    }
  }
  if (claim == GroupClaim::kForeign) {
    *failed_errno = EADDRINUSE;
    return Error::Make("listen tcp " + PrintableAddress(address) +
                       ": bind: " + ErrnoText(EADDRINUSE));
  }
  return Error();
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
    error_code ec;
    tcp::endpoint endpoint = listener->acceptor.local_endpoint(ec);
    if (!ec && std::find(out.begin(), out.end(), endpoint) == out.end()) out.push_back(endpoint);
  }
  return out;
}

Error HttpServer::Serve() {
  if (listeners_.empty()) return Error::Make("serve: not listening");
  // Beside the connections: the listeners, what each loop holds open (its
  // reactor's epoll, wake-up and timer descriptors, and its deadline timer),
  // and a margin for the rest of the process.
  RaiseOpenFileLimit(context_.limits.max_connections + listeners_.size() +
                     kDescriptorsPerLoop * loops_.size() + 64);
#ifdef __GLIBC__
  // How the C library's allocator gives memory back, for the whole process
  // (serving is its last work). A thread's heap shrinks only in free(), when
  // the free space at its top exceeds the trim threshold (malloc_trim
  // shrinks only the main heap), so: no fast bins, so that a freed small
  // block merges with its free neighbours at once rather than at a later
  // consolidation that shrinks nothing; a low threshold, and no padding kept
  // above a heap that shrinks, or else every thread that served a burst
  // would keep up to 256 KiB of it.
  ::mallopt(M_MXFAST, 0);
  ::mallopt(M_TRIM_THRESHOLD, 32 * 1024);
  ::mallopt(M_TOP_PAD, 0);
#endif

  workers_.resize(loops_.size() - 1);
  size_t started = 0;
  for (; started < workers_.size() && !stopping_; ++started) {
    try {
      workers_[started].thread = std::thread(&HttpServer::RunWorker, this, started + 1, 0, 0);
    } catch (const std::exception&) {
      break;
    }
  }
  // Short of threads (a process limit, or a service's orphans using it up):
  // serve with the loops that have one, the caller's own at least.
  if (started < workers_.size()) KeepLoops(started + 1);
  StartAccepting();
  while (!stopping_) {
    RunLoops();
    if (stopping_ || !rebuild_) continue;
    rebuild_ = false;
    if (Error err = RebuildLoops(); !err.ok()) {
      Fail(std::move(err));
      break;
    }
    StartAccepting();
  }

  {
    std::lock_guard<std::mutex> lock(run_mu_);
    quit_ = true;
  }
  round_cv_.notify_all();
  for (Worker& worker : workers_) {
    if (worker.thread.joinable()) worker.thread.join();
  }
  workers_.clear();
  std::lock_guard<std::mutex> lock(mu_);
  return failure_;
}

void HttpServer::KeepLoops(size_t count) {
  // A loop without its thread would leave the connections that the system
  // hands to its listener unanswered: those listeners move to the first
  // loop, with the connections already queued on them.
  for (auto& listener : listeners_) {
    if (listener->loop < count) continue;
    error_code ec;
    tcp::endpoint local = listener->acceptor.local_endpoint(ec);
    tcp::acceptor moved(*loops_[0]);
    if (!ec) {
      tcp::acceptor::native_handle_type fd = listener->acceptor.release(ec);
      if (!ec) {
        moved.assign(local.protocol(), fd, ec);
        if (ec) ::close(fd);
      }
    }
    listener->acceptor = std::move(moved);
    listener->loop = 0;
  }
  // So do the clients that came while the listeners were claimed.
  for (auto& [loop, fd] : early_) {
    if (loop >= count) loop = 0;
  }
  std::lock_guard<std::mutex> lock(run_mu_);
  workers_.resize(count - 1);
  below_limit_.resize(count);
  loops_.resize(count);
  threads_ = count;
}

void HttpServer::RunLoops() {
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    // Checked under the lock that Stop takes, so that the restart below
    // cannot undo a Stop.
    if (stopping_) return;
    for (auto& loop : loops_) {
      loop->restart();
      keep_running.push_back(asio::make_work_guard(*loop));
    }
    ++round_;
    finished_ = 0;
  }
  round_cv_.notify_all();
  RunLoop(*loops_[0]);
  std::unique_lock<std::mutex> lock(run_mu_);
  done_cv_.wait(lock, [this] { return finished_ == workers_.size(); });
}

void HttpServer::RunWorker(size_t loop, size_t generation, size_t done_round) {
  for (;;) {
    asio::io_context* context;
    {
      std::unique_lock<std::mutex> lock(run_mu_);
      auto replaced = [&] { return workers_[loop - 1].generation > generation; };
      round_cv_.wait(lock, [&] { return quit_ || replaced() || round_ != done_round; });
      if (quit_ || replaced()) return;
      done_round = round_;
      context = loops_[loop].get();
    }
    RunLoop(*context);
    {
      std::lock_guard<std::mutex> lock(run_mu_);
      ++finished_;
    }
    done_cv_.notify_all();
  }
}

void HttpServer::ReplaceWorkers() {
  for (size_t i = 0; i < workers_.size(); ++i) {
    size_t generation, round;
    {
      std::lock_guard<std::mutex> lock(run_mu_);
      generation = workers_[i].generation + 1;
      round = round_;
    }
    std::thread fresh;
    try {
      fresh = std::thread(&HttpServer::RunWorker, this, i + 1, generation, round);
    } catch (const std::system_error&) {
      continue;  // the old thread serves on, with what it caches
    }
    std::thread old;
    {
      std::lock_guard<std::mutex> lock(run_mu_);
      workers_[i].generation = generation;
      old = std::move(workers_[i].thread);
      workers_[i].thread = std::move(fresh);
    }
    round_cv_.notify_all();
    old.join();
  }
}

void HttpServer::Stop() {
  std::lock_guard<std::mutex> lock(run_mu_);
  stopping_ = true;
  for (auto& loop : loops_) loop->stop();
}

void HttpServer::StopLoops() {
  std::lock_guard<std::mutex> lock(run_mu_);
  for (auto& loop : loops_) loop->stop();
}

void HttpServer::Fail(Error err) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (failure_.ok()) failure_ = std::move(err);
  }
  Stop();
}

void HttpServer::StartAccepting() {
  // Counted and cleared before the first can end.
  accept_loops_ = listeners_.size();
  recycling_ = false;
  for (auto [loop, fd] : early_) {
    tcp::socket socket(*loops_[loop]);
    error_code ec;
    sockaddr_storage self{};
    socklen_t len = sizeof self;
    bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 &&
              self.ss_family == AF_INET6;
    socket.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    ConnectionOpened(++open_connections_);
    asio::co_spawn(*loops_[loop], ServeHttpConnection(std::move(socket), context_),
                   [this](std::exception_ptr) { ConnectionClosed(); });
  }
  early_.clear();
  for (auto& listener : listeners_) {
    asio::co_spawn(*loops_[listener->loop], AcceptLoop(*listener),
                   [this](std::exception_ptr) { AcceptLoopEnded(); });
  }
}

void HttpServer::ConnectionOpened(size_t open_now) {
  size_t peak = peak_connections_.load();
  while (open_now > peak && !peak_connections_.compare_exchange_weak(peak, open_now)) {
  }
}

void HttpServer::ConnectionClosed() {
  size_t before = open_connections_.fetch_sub(1);
  if (before >= context_.limits.max_connections) {
    // Wakes the accept loops, each on its own loop as its timer is.
    for (size_t i = 0; i < loops_.size(); ++i) {
      asio::post(*loops_[i], [timer = below_limit_[i].get()] { timer->cancel(); });
    }
  }
  if (before == 1 && context_.limits.recycle_after > 0 &&
      peak_connections_.load() >= context_.limits.recycle_after) {
    BeginRecycle();
  }
}

void HttpServer::CloseAnIdleConnection(size_t tried) {
  // The loop whose idle connection has waited longest; each loop says when
  // its own began to wait.
  size_t oldest = loops_.size();
  auto oldest_since = std::chrono::steady_clock::time_point::max();
  for (size_t i = 0; i < loops_.size(); ++i) {
    auto since = asio::use_service<IdleConnections>(*loops_[i]).OldestSince();
    if (since < oldest_since) {
      oldest = i;
      oldest_since = since;
    }
  }
  if (oldest == loops_.size()) return;  // none: a connection that ends makes room
  asio::post(*loops_[oldest], [this, oldest, tried] {
    if (asio::use_service<IdleConnections>(*loops_[oldest]).CloseOldest()) return;
    // It became busy meanwhile, or closed: look again.
    if (tried + 1 < loops_.size() + 1) CloseAnIdleConnection(tried + 1);
  });
}

void HttpServer::BeginRecycle() {
  if (stopping_ || recycling_.exchange(true)) return;
  size_t epoch = ++recycle_epoch_;
  // Each loop takes its own accept loops out of their waits; each then ends.
  for (size_t i = 0; i < loops_.size(); ++i) {
    asio::post(*loops_[i], [this, i, epoch] {
      // A step of an earlier try, late: the accept loops it would cancel
      // belong to a later one.
      if (!recycling_ || recycle_epoch_ != epoch) return;
      for (auto& listener : listeners_) {
        error_code ignored;
        if (listener->loop == i) listener->acceptor.cancel(ignored);
      }
      below_limit_[i]->cancel();
    });
  }
}

void HttpServer::AcceptLoopEnded() {
  if (accept_loops_.fetch_sub(1) != 1) return;
  if (stopping_ || !recycling_) return;
  // No accept is under way and none can start: a connection is either
  // counted in a session or still waiting in the system's queue.
  if (open_connections_.load() == 0) {
    rebuild_ = true;
    StopLoops();
    return;
  }
  // A connection came in meanwhile: accept again. Its session's close tries
  // anew; so does this, should that close have come before recycling_ was
  // cleared.
  StartAccepting();
  if (open_connections_.load() == 0) BeginRecycle();
}

Error HttpServer::RebuildLoops() {
  std::vector<std::unique_ptr<asio::io_context>> fresh_loops;
  std::vector<std::unique_ptr<asio::steady_timer>> fresh_timers;
  try {
    MakeLoops(&fresh_loops, &fresh_timers);
  } catch (const std::exception&) {
    // No memory for fresh loops: the old ones serve on as they are.
    return Error();
  }
  std::vector<std::unique_ptr<asio::io_context>> old_loops;
  std::vector<std::unique_ptr<asio::steady_timer>> old_timers;
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    old_loops.swap(loops_);
    old_timers.swap(below_limit_);
    loops_.swap(fresh_loops);
    below_limit_.swap(fresh_timers);
  }

  // The listening sockets move over as they are, with the connections the
  // system has queued on them.
  Error err;
  for (auto& listener : listeners_) {
    error_code ec;
    tcp::endpoint local = listener->acceptor.local_endpoint(ec);
    tcp::acceptor moved(*loops_[listener->loop]);
    if (!ec) {
      tcp::acceptor::native_handle_type fd = listener->acceptor.release(ec);
      if (!ec) {
        moved.assign(local.protocol(), fd, ec);
        if (ec) ::close(fd);
      }
    }
    if (ec && err.ok()) {
      err = Error::Make("accept tcp " + EndpointText(local) + ": " + ErrnoText(ec.value()));
    }
    listener->acceptor = std::move(moved);
  }

  // Destroys what the old loops still hold: the ended accept loops, handlers
  // that were queued when they stopped, and the reactor's per-socket state.
  old_timers.clear();
  old_loops.clear();
  ReplaceWorkers();
  peak_connections_ = 0;
  ++rebuilds_;
#ifdef __GLIBC__
  // Freeing leaves resident the whole pages inside free blocks that lie
  // between blocks in use, and the top of the main heap below the trim
  // threshold; this gives those back too.
  ::malloc_trim(0);
#endif
  return err;
}

asio::awaitable<void> HttpServer::AcceptLoop(Listener& listener) {
  using std::chrono::milliseconds;
  asio::io_context& own_loop = *loops_[listener.loop];
  asio::steady_timer pause(own_loop);
  milliseconds backoff(0);
  error_code endpoint_ec;
  std::string where = EndpointText(listener.acceptor.local_endpoint(endpoint_ec));

  for (;;) {
    // A rebuild waits for every accept loop to end.
    if (recycling_) co_return;

    asio::io_context& loop = listener.shared ? *loops_[next_loop_++ % loops_.size()] : own_loop;
    auto [ec, socket] = co_await listener.acceptor.async_accept(loop, kAwait);
    if (stopping_) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted && recycling_) co_return;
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

    // At the limit, the keep-alive connection that has waited longest
    // between requests, on any loop, is closed to make room; until a place is free the new
    // connection is held, unserved, and the system queues those behind it. No more than the limit
    // are ever served. (A rebuild cannot begin meanwhile: it needs the count at zero.)
    size_t open = open_connections_.load();
    for (;;) {
      if (open < context_.limits.max_connections) {
        if (open_connections_.compare_exchange_weak(open, open + 1)) break;
        continue;
      }
      CloseAnIdleConnection(0);
      (void)co_await below_limit_[listener.loop]->async_wait(kAwait);
      if (stopping_) co_return;
      open = open_connections_.load();
    }
    ConnectionOpened(open + 1);

    asio::co_spawn(loop, ServeHttpConnection(std::move(socket), context_),
                   [this](std::exception_ptr) { ConnectionClosed(); });
  }
}

}  // namespace kelto

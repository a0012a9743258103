#include "launcher/failure_server/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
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

// Descriptors that one event loop keeps open, connections aside: its
// readiness set, its wake-up descriptor and its deadline timer.
constexpr size_t kDescriptorsPerLoop = 3;

// Connections an accept loop takes before it lets the loop's other work go
// first.
constexpr size_t kAcceptBatch = 64;

// An accepted connection on its way to another loop; closed if it never
// gets there (the loop is destroyed first).
class AcceptedSocket {
 public:
  explicit AcceptedSocket(int fd) : fd_(fd) {}
  AcceptedSocket(AcceptedSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  AcceptedSocket& operator=(AcceptedSocket&&) = delete;
  ~AcceptedSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string EndpointText(const tcp::endpoint& endpoint) {
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

// Accept errors after which the listener itself is unusable. Every other
// error concerns one connection or a passing shortage and is retried.
bool IsListenerFailure(int error) {
  switch (error) {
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
  SocketEvents& events = asio::use_service<SocketEvents>(loop);
  for (;;) {
    try {
      events.Run();
      return;
    } catch (...) {
    }
  }
}

// Makes `loop` stop soon.
void StopLoop(asio::io_context& loop) {
  loop.stop();
  asio::use_service<SocketEvents>(loop).Wake();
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

HttpServer::Listener::Listener(HttpServer* server_in, int fd_in, tcp::endpoint local_in,
                               size_t loop_in, bool shared_in)
    : server(server_in),
      fd(fd_in),
      local(local_in),
      where(EndpointText(local_in)),
      loop(loop_in),
      shared(shared_in) {}

void HttpServer::Listener::OnSocketReady(uint32_t) {
  try {
    server->Accept(*this);
  } catch (const std::exception&) {
    // Out of memory for a pause or a message to another loop: the accept
    // loop goes on with the next connection that comes.
  }
}

void HttpServer::Listener::OnDeadline() {
  paused_on = nullptr;
  OnSocketReady(0);
}

HttpServer::Listener::~Listener() {
  if (paused_on) paused_on->Remove(pause);
  if (held >= 0) ::close(held);
  ::close(fd);
}

HttpServer::HttpServer(const Router& router, const ServerLimits& limits, int threads)
    : context_(router, limits), threads_(static_cast<size_t>(std::max(threads, 1))) {
  context_.connection_closed = [this] { ConnectionClosed(); };
  MakeLoops(&loops_);
}

HttpServer::~HttpServer() {
  Stop();
  // The listeners' pauses leave their loops' watches before the loops go.
  listeners_.clear();
  loops_.clear();
}

void HttpServer::MakeLoops(std::vector<std::unique_ptr<asio::io_context>>* loops) const {
  for (size_t i = 0; i < threads_; ++i) {
    // One thread per loop: the hint lets the loop skip its own locking.
    loops->push_back(std::make_unique<asio::io_context>(1));
    // Made now, while descriptors are to be had, rather than by the first
    // connection; and before other loops look at the idle lists.
    (void)asio::use_service<DeadlineWatch>(*loops->back());
    (void)asio::use_service<IdleConnections>(*loops->back());
    (void)asio::use_service<SocketEvents>(*loops->back());
  }
}

Error HttpServer::OpenListener(asio::io_context& setup, std::string_view address,
                               const tcp::endpoint& endpoint, bool dual_stack, size_t loop,
                               Sharing sharing, int* failed_errno) {
  // Made on a context of its own, so that no loop gets a reactor.
  tcp::acceptor acceptor(setup);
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
  tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) return fail("getsockname");
  // From here on the loop's readiness set watches the socket, and its accept
  // loop never waits in a call.
  int fd = acceptor.release(ec);
  if (ec) return fail("listen");
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    ec = error_code(errno, boost::system::system_category());
    ::close(fd);
    return fail("fcntl");
  }
  listeners_.push_back(
      std::make_unique<Listener>(this, fd, local, loop, sharing == Sharing::kAlone));
  return Error();
}

Error HttpServer::ListenOn(asio::io_context& setup, std::string_view address,
                           const ListenEndpoint& where, int* failed_errno) {
  tcp::endpoint endpoint = where.endpoint;
  bool dual_stack = where.dual_stack;
  Sharing first = loops_.size() > 1 ? Sharing::kOpenAfterBind : Sharing::kAlone;
  Error err = OpenListener(setup, address, endpoint, dual_stack, 0, first, failed_errno);
  if (!err.ok() && dual_stack &&
      (*failed_errno == EAFNOSUPPORT || *failed_errno == EPROTONOSUPPORT ||
       *failed_errno == EADDRNOTAVAIL)) {
    // No IPv6 here: every address is every IPv4 address.
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), endpoint.port());
    dual_stack = false;
    err = OpenListener(setup, address, endpoint, dual_stack, 0, first, failed_errno);
  }
  if (!err.ok() && first == Sharing::kOpenAfterBind && *failed_errno == ENOPROTOOPT) {
    first = Sharing::kAlone;
    err = OpenListener(setup, address, endpoint, dual_stack, 0, first, failed_errno);
  }
  if (!err.ok() || first == Sharing::kAlone) return err;

  // The other loops' sockets join the first one's port (the one the system
  // chose, when port 0 was asked for).
  const size_t first_index = listeners_.size() - 1;
  endpoint.port(listeners_.back()->local.port());
  for (size_t loop = 1; loop < loops_.size(); ++loop) {
    err = OpenListener(setup, address, endpoint, dual_stack, loop, Sharing::kJoin, failed_errno);
    if (!err.ok()) return err;
  }
  std::vector<int> group;
  for (size_t i = first_index; i < listeners_.size(); ++i) {
    group.push_back(listeners_[i]->fd);
  }
  tcp::endpoint local = listeners_[first_index]->local;
  std::vector<uint16_t> probe_ports;
  GroupClaim claim = ClaimReusePortGroup(group, local, &probe_ports);
  // The claim's probes wait in the queues: taken and closed here, so that
  // they do not count as a burst. A client that came meanwhile is kept, to
  // be served when serving starts.
  for (size_t i = first_index; i < listeners_.size(); ++i) {
    for (;;) {
      int fd = ::accept4(listeners_[i]->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
  asio::io_context setup(1);
  for (const ListenEndpoint& where : endpoints) {
    size_t before = listeners_.size();
    int failed_errno = 0;
    Error err = ListenOn(setup, address, where, &failed_errno);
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
    if (std::find(out.begin(), out.end(), listener->local) == out.end()) {
      out.push_back(listener->local);
    }
  }
  return out;
}

Error HttpServer::Serve() {
  if (listeners_.empty()) return Error::Make("serve: not listening");
  // Beside the connections: the listeners, what each loop holds open, and a
  // margin for the rest of the process.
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
    if (listener->loop >= count) listener->loop = 0;
  }
  // So do the clients that came while the listeners were claimed.
  for (auto& [loop, fd] : early_) {
    if (loop >= count) loop = 0;
  }
  std::lock_guard<std::mutex> lock(run_mu_);
  workers_.resize(count - 1);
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
  for (auto& loop : loops_) StopLoop(*loop);
}

void HttpServer::StopLoops() {
  std::lock_guard<std::mutex> lock(run_mu_);
  for (auto& loop : loops_) StopLoop(*loop);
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
    ConnectionOpened(++open_connections_);
    PostTo(*loops_[loop], [this, loop = loop, socket = AcceptedSocket(fd)]() mutable {
      ServeHttpConnection(*loops_[loop], socket.Release(), context_);
    });
  }
  early_.clear();
  for (auto& listener : listeners_) {
    Listener* started = listener.get();
    PostTo(*loops_[started->loop], [this, started] { StartListener(*started); });
  }
}

void HttpServer::StartListener(Listener& listener) {
  if (listener.running) return;
  listener.running = true;
  listener.for_room = false;
  EndPause(listener);
  listener.backoff = std::chrono::milliseconds(0);
  // A rebuild waits for every accept loop to end.
  if (recycling_) {
    EndListener(listener);
    return;
  }
  if (!listener.watched) {
    if (int err = asio::use_service<SocketEvents>(*loops_[listener.loop])
                      .Watch(listener.fd, &listener, SocketEvents::Interest::kEdges)) {
      Fail(Error::Make("accept tcp " + listener.where + ": " + ErrnoText(err)));
      return;
    }
    listener.watched = true;
  }
  // What was queued before: no edge tells of it.
  Accept(listener);
}

void HttpServer::Accept(Listener& listener) {
  for (size_t taken = 0; taken < kAcceptBatch; ++taken) {
    if (!listener.running || listener.for_room || listener.paused_on || stopping_) return;
    if (recycling_) {
      EndListener(listener);
      return;
    }
    int fd = std::exchange(listener.held, -1);
    if (fd < 0) {
      fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        // A connection that died before it was taken.
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        AcceptFailed(listener, err);
        return;
      }
    }
    listener.backoff = std::chrono::milliseconds(0);

    // At the limit, the keep-alive connection that has waited longest
    // between requests, on any loop, is closed to make room; until a place is
    // free the new connection is held, unserved, and the system queues those
    // behind it. No more than the limit are ever served. (A rebuild cannot
    // begin meanwhile: it needs the count at zero.)
    size_t open_now;
    if (!TakePlace(&open_now)) {
      listener.held = fd;
      listener.for_room = true;
      CloseAnIdleConnection(0);
      return;
    }
    ServeAccepted(listener, fd, open_now);
  }
  // More may be queued, of which no new edge will tell: taken once the
  // loop's other work has had its turn.
  try {
    PostTo(*loops_[listener.loop], [this, &listener] { Accept(listener); });
  } catch (const std::bad_alloc&) {
    // Taken with the next connection that comes.
  }
}

void HttpServer::AcceptFailed(Listener& listener, int error) {
  if (IsListenerFailure(error)) {
    Fail(Error::Make("accept tcp " + listener.where + ": " + ErrnoText(error)));
    return;
  }
  // Out of descriptors or memory: wait a little (longer while it lasts) and
  // go on.
  using std::chrono::milliseconds;
  listener.backoff = listener.backoff.count() == 0
                         ? milliseconds(5)
                         : std::min(listener.backoff * 2, milliseconds(1000));
  DeadlineWatch& watch = asio::use_service<DeadlineWatch>(*loops_[listener.loop]);
  listener.pause = watch.Add(std::chrono::steady_clock::now() + listener.backoff, &listener);
  listener.paused_on = &watch;
}

void HttpServer::EndPause(Listener& listener) {
  if (!listener.paused_on) return;
  listener.paused_on->Remove(listener.pause);
  listener.paused_on = nullptr;
}

bool HttpServer::TakePlace(size_t* open_now) {
  size_t open = open_connections_.load();
  for (;;) {
    if (open >= context_.limits.max_connections) return false;
    if (open_connections_.compare_exchange_weak(open, open + 1)) {
      *open_now = open + 1;
      return true;
    }
  }
}

void HttpServer::ServeAccepted(Listener& listener, int fd, size_t open_now) {
  ConnectionOpened(open_now);
  size_t loop = listener.loop;
  if (listener.shared && loops_.size() > 1) loop = next_loop_++ % loops_.size();
  if (loop == listener.loop) {
    ServeHttpConnection(*loops_[loop], fd, context_);
    return;
  }
  try {
    PostTo(*loops_[loop], [this, loop, socket = AcceptedSocket(fd)]() mutable {
      ServeHttpConnection(*loops_[loop], socket.Release(), context_);
    });
  } catch (const std::bad_alloc&) {
    // The handler, and with it the socket, is gone.
    ConnectionClosed();
  }
}

void HttpServer::EndListener(Listener& listener) {
  if (!listener.running) return;
  listener.running = false;
  listener.for_room = false;
  EndPause(listener);
  // A connection held at the limit is served: a rebuild begins with the
  // count at zero, so there is a place for it now, or a later start of
  // this accept loop serves it.
  size_t open_now;
  if (listener.held >= 0 && TakePlace(&open_now)) {
    ServeAccepted(listener, std::exchange(listener.held, -1), open_now);
  }
  AcceptLoopEnded();
}

void HttpServer::ConnectionOpened(size_t open_now) {
  size_t peak = peak_connections_.load();
  while (open_now > peak && !peak_connections_.compare_exchange_weak(peak, open_now)) {
  }
}

void HttpServer::ConnectionClosed() {
  size_t before = open_connections_.fetch_sub(1);
  if (before >= context_.limits.max_connections) {
    // Wakes the accept loops that wait for a place, each on its own loop.
    for (size_t i = 0; i < loops_.size(); ++i) {
      try {
        PostTo(*loops_[i], [this, i] {
          for (auto& listener : listeners_) {
            if (listener->loop != i || !listener->for_room) continue;
            listener->for_room = false;
            Accept(*listener);
          }
        });
      } catch (const std::bad_alloc&) {
        // That loop's accept loops wait for the next close.
      }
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
  PostTo(*loops_[oldest], [this, oldest, tried] {
    if (asio::use_service<IdleConnections>(*loops_[oldest]).CloseOldest()) return;
    // It became busy meanwhile, or closed: look again.
    if (tried + 1 < loops_.size() + 1) CloseAnIdleConnection(tried + 1);
  });
}

void HttpServer::BeginRecycle() {
  if (stopping_ || recycling_.exchange(true)) return;
  size_t epoch = ++recycle_epoch_;
  // Each loop ends its own accept loops.
  for (size_t i = 0; i < loops_.size(); ++i) {
    PostTo(*loops_[i], [this, i, epoch] {
      // A step of an earlier try, late: the accept loops it would end
      // belong to a later one.
      if (!recycling_ || recycle_epoch_ != epoch) return;
      for (auto& listener : listeners_) {
        if (listener->loop == i) EndListener(*listener);
      }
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
  try {
    MakeLoops(&fresh_loops);
  } catch (const std::exception&) {
    // No memory for fresh loops: the old ones serve on as they are.
    return Error();
  }
  std::vector<std::unique_ptr<asio::io_context>> old_loops;
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    old_loops.swap(loops_);
    loops_.swap(fresh_loops);
  }

  // The listening sockets move over as they are, with the connections the
  // system has queued on them (their accept loops have ended, and with them
  // their pauses).
  for (auto& listener : listeners_) listener->watched = false;

  // Destroys what the old loops still hold: handlers that were queued when
  // they stopped, their readiness sets, and the reactor's per-descriptor
  // state.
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
  return Error();
}

}  // namespace kelto

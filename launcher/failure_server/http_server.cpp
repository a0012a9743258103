#include "launcher/failure_server/http_server.h"

#include <algorithm>
#include <new>
#include <utility>

#include "launcher/failure_server/serving_process.h"
#include "launcher/failure_server/session_loop.h"

namespace kelto {

namespace {

// Descriptors the rest of the launcher may open while the page is served
// (a log writer's housekeeping, the console).
constexpr size_t kLauncherDescriptors = 16;
// The listening sockets (of the address's endpoints), beside the loops'
// descriptors of them.
constexpr size_t kListenDescriptors = 4;
// Descriptors of one loop: its own, and its descriptor of a listening
// socket.
constexpr size_t kLoopDescriptors = LoopPool::kDescriptorsPerLoop + 1;

// How many more connections than the least loaded loop a loop may have
// before it hands those it accepts to that one, once it has kBalanceFrom.
// Below that, a loop keeps what it accepts: its connections then are mostly
// short ones on their way through, which the queue spreads already, and a
// hand-over would only add the other loop's wake-up to their wait.
constexpr size_t kLoadSpread = 2;
constexpr size_t kBalanceFrom = 8;

size_t Loops(int threads) { return static_cast<size_t>(std::max(threads, 1)); }

// Readies the process for serving (PrepareProcessForServing), with the
// open-file limit raised for `max_connections` on `wanted` loops, and
// returns the loops, `wanted` at most and one at least, that the limit
// leaves room for beside the descriptors open now, listening and the rest
// of the launcher: the loops take half of what is left at most, the
// connections the rest. Else a small limit on a machine of many CPUs would
// go to loops that no connection could reach.
size_t LoopsThatFit(size_t wanted, size_t max_connections) {
  const size_t taken = OpenDescriptorCount() + kListenDescriptors + kLauncherDescriptors;
  const size_t open_files =
      PrepareProcessForServing(max_connections + taken + wanted * kLoopDescriptors);
  const size_t left = open_files > taken ? open_files - taken : 0;
  return std::clamp(left / 2 / kLoopDescriptors, size_t{1}, wanted);
}

}  // namespace

HttpServer::HttpServer(const Router& router, const ServerLimits& limits, int threads)
    : context_(router, limits),
      loads_(std::make_unique<LoopLoad[]>(Loops(threads))),
      pool_(LoopsThatFit(Loops(threads), limits.max_connections)) {
  context_.connection_closed = [this] { ConnectionClosed(); };
  context_.evictions_owed = &evictions_owed_;
  context_.claim_eviction = [this] { return ClaimEviction(); };
}

HttpServer::~HttpServer() {
  Stop();
  // The listeners' pauses leave their loops' watches before the loops go.
  listeners_.clear();
}

Error HttpServer::Serve() {
  if (listeners_.empty()) return Error::Make("serve: not listening");
  // The connections fit the descriptors the process may have: beside those
  // open now (the listeners and the loops' among them), each accept loop
  // may hold a connection at the limit, and the rest of the launcher opens
  // a few. Else idle clients would fill the table and the limit, which
  // closes an idle one to admit a new one, would never be reached.
  const size_t in_use = OpenDescriptorCount();
  const size_t reserve = listeners_.size() + kLauncherDescriptors;
  const size_t open_files = RaiseOpenFileLimit(context_.limits.max_connections + in_use + reserve);
  size_t fit = open_files > in_use + reserve ? open_files - in_use - reserve : 1;
  context_.limits.max_connections = std::min(context_.limits.max_connections, fit);

  // Short of threads (a process limit, or a service's orphans using it up):
  // serve with the loops that have one, the caller's own at least.
  if (size_t running = pool_.StartWorkers(); running < pool_.size()) KeepLoops(running);
  for (auto& listener : listeners_) {
    AcceptLoop* started = listener.get();
    pool_.loop(started->loop()).Post([started] { started->Start(); });
  }
  pool_.Run();
  std::lock_guard<std::mutex> lock(mu_);
  return failure_;
}

void HttpServer::KeepLoops(size_t count) {
  // A loop without its thread takes nothing from the queues, which the
  // kept loops take from as well: its descriptors of them are closed.
  std::erase_if(listeners_, [count](const auto& listener) { return listener->loop() >= count; });
  pool_.Keep(count);
}

void HttpServer::Stop() { pool_.Stop(); }

void HttpServer::Fail(Error err) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (failure_.ok()) failure_ = std::move(err);
  }
  Stop();
}

void HttpServer::ReturnBurstMemory() {
  // Each loop lets go of what its connections shared, when it has none
  // open, and gives its own heap's top back; the last to do so has the
  // process give its free pages back, once: the allocator's trim walks
  // every heap, and is not made to run on every loop at once.
  trims_left_.fetch_add(pool_.size());
  auto done = [this] {
    if (trims_left_.fetch_sub(1) == 1) ReturnFreeMemory();
  };
  for (size_t i = 0; i < pool_.size(); ++i) {
    try {
      pool_.loop(i).Post([this, i, done] {
        // What the loop's connections shared goes with the last of them;
        // the next connection makes it anew.
        std::unique_ptr<session::SessionLoop>& sessions = pool_.loop(i).sessions;
        if (sessions && sessions->empty()) sessions.reset();
        ReturnThreadHeapTop();
        done();
      });
    } catch (const std::bad_alloc&) {
      // That loop keeps its heap's top until the next burst's end.
      done();
    }
  }
  if (context_.limits.trimmed) context_.limits.trimmed();
}

bool HttpServer::ClaimEviction() {
  if (evictions_owed_.load() == 0) return false;
  for (auto& listener : listeners_) {
    if (listener->ClaimOwedEviction()) {
      --evictions_owed_;
      return true;
    }
  }
  return false;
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

void HttpServer::ServeAccepted(size_t accepting, fsops::UniqueFd fd, size_t open_now) {
  ConnectionOpened(open_now);
  const size_t loop = LoopFor(accepting);
  std::atomic<size_t>* load = &loads_[loop].count;
  load->fetch_add(1, std::memory_order_relaxed);
  if (loop == accepting) {
    ServeHttpConnection(pool_.loop(loop), std::move(fd), context_, load);
    return;
  }
  try {
    // Closed with the work if the loop is destroyed before it runs.
    pool_.loop(loop).Post([this, loop, load, socket = std::move(fd)]() mutable {
      ServeHttpConnection(pool_.loop(loop), std::move(socket), context_, load);
    });
  } catch (const std::bad_alloc&) {
    // The work, and with it the socket, is gone.
    load->fetch_sub(1, std::memory_order_relaxed);
    ConnectionClosed();
  }
}

size_t HttpServer::LoopFor(size_t accepting) {
  const size_t own = loads_[accepting].count.load(std::memory_order_relaxed);
  if (own < kBalanceFrom) return accepting;
  size_t least = accepting;
  size_t least_load = own;
  for (size_t i = 0; i < pool_.size(); ++i) {
    size_t load = loads_[i].count.load(std::memory_order_relaxed);
    if (load < least_load) {
      least = i;
      least_load = load;
    }
  }
  return own > least_load + kLoadSpread ? least : accepting;
}

void HttpServer::ConnectionOpened(size_t open_now) {
  size_t peak = peak_connections_.load();
  while (open_now > peak && !peak_connections_.compare_exchange_weak(peak, open_now)) {
  }
}

void HttpServer::ConnectionClosed() {
  size_t before = open_connections_.fetch_sub(1);
  if (rooms_awaited_.load() > 0) {
    // Wakes the accept loops that wait for room, each on its own loop.
    for (size_t i = 0; i < pool_.size(); ++i) {
      try {
        pool_.loop(i).Post([this, i] {
          for (auto& listener : listeners_) {
            if (listener->loop() == i) listener->RoomMade();
          }
        });
      } catch (const std::bad_alloc&) {
        // That loop's accept loops wait for the next close.
      }
    }
  }
  if (before == 1 && context_.limits.trim_after > 0 &&
      peak_connections_.exchange(0) >= context_.limits.trim_after) {
    ReturnBurstMemory();
  }
}

void HttpServer::DrainIdle(size_t own) {
  auto claim = [this] { return ClaimEviction(); };
  if (pool_.loop(own).idle.CloseOldest(claim)) return;
  // None idle here: each other loop closes its own idle longest while the
  // eviction is still owed; else the first to become idle, on any loop,
  // makes the room (claim_eviction), or a connection that ends.
  for (size_t i = 0; i < pool_.size() && evictions_owed_.load() > 0; ++i) {
    if (i == own) continue;
    pool_.loop(i).Post([this, i, claim] { pool_.loop(i).idle.CloseOldest(claim); });
  }
}

}  // namespace kelto

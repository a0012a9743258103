#include "launcher/failure_server/http_server.h"

#include <algorithm>
#include <new>
#include <utility>

#include "launcher/failure_server/serving_process.h"

namespace kelto {

namespace {

// Descriptors the rest of the launcher may open while the page is served
// (a log writer's housekeeping, the console).
constexpr size_t kLauncherDescriptors = 16;
// The listening sockets (of the address's endpoints), beside the loops'
// descriptors of them.
constexpr size_t kListenDescriptors = 4;
// Descriptors of one loop: its own, a fresh loop's while a rebuild replaces
// it, and its descriptor of a listening socket.
constexpr size_t kLoopDescriptors = 2 * LoopPool::kDescriptorsPerLoop + 1;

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
  context_.claim_eviction = [this] {
    // A connection that has waited longer, on any loop, goes first: the one
    // idle longest is looked for (this one, listed from now on, among
    // them).
    try {
      if (CloseAnIdleConnection(0)) return false;
    } catch (const std::bad_alloc&) {
      // Looked for again at the next wait for room, or the next close.
      return false;
    }
    return ClaimEviction();
  };
}

HttpServer::~HttpServer() {
  Stop();
  // The listeners' pauses leave their loops' watches before the loops go.
  listeners_.clear();
}

Error HttpServer::Serve() {
  if (listeners_.empty()) return Error::Make("serve: not listening");
  // The connections fit the descriptors the process may have: beside those
  // open now (the listeners and the loops' among them), a rebuild's fresh
  // loops open theirs before the old ones close, each accept loop may hold
  // a connection at the limit, and the rest of the launcher opens a few.
  // Else idle clients would fill the table and the limit, which closes an
  // idle one to admit a new one, would never be reached.
  const size_t in_use = OpenDescriptorCount();
  const size_t reserve =
      LoopPool::kDescriptorsPerLoop * pool_.size() + listeners_.size() + kLauncherDescriptors;
  const size_t open_files = RaiseOpenFileLimit(context_.limits.max_connections + in_use + reserve);
  size_t fit = open_files > in_use + reserve ? open_files - in_use - reserve : 1;
  context_.limits.max_connections = std::min(context_.limits.max_connections, fit);

  // Short of threads (a process limit, or a service's orphans using it up):
  // serve with the loops that have one, the caller's own at least.
  if (size_t running = pool_.StartWorkers(); running < pool_.size()) KeepLoops(running);
  StartAccepting();
  while (!pool_.stopping()) {
    pool_.RunRound();
    if (pool_.stopping() || !rebuild_) continue;
    rebuild_ = false;
    RebuildLoops();
    StartAccepting();
  }

  pool_.EndWorkers();
  std::lock_guard<std::mutex> lock(mu_);
  return failure_;
}

void HttpServer::KeepLoops(size_t count) {
  // A loop without its thread takes nothing from the queues, which the
  // kept loops take from as well: its descriptors of them are closed.
  std::erase_if(listeners_, [count](const auto& listener) { return listener->loop >= count; });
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

void HttpServer::BeginRecycle() {
  if (pool_.stopping() || recycling_.exchange(true)) return;
  size_t epoch = ++recycle_epoch_;
  // Each loop ends its own accept loops.
  for (size_t i = 0; i < pool_.size(); ++i) {
    pool_.loop(i).Post([this, i, epoch] {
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
  if (pool_.stopping() || !recycling_) return;
  // No accept is under way and none can start: a connection is either
  // counted in a session or still waiting in the system's queue.
  if (open_connections_.load() == 0) {
    rebuild_ = true;
    pool_.EndRound();
    return;
  }
  // A connection came in meanwhile: accept again. Its session's close tries
  // anew; so does this, should that close have come before recycling_ was
  // cleared.
  StartAccepting();
  if (open_connections_.load() == 0) BeginRecycle();
}

void HttpServer::RebuildLoops() {
  // Without memory for fresh loops, the old ones serve on as they are.
  if (!pool_.Renew()) return;
  // The listening sockets have moved over as they are, with the connections
  // the system has queued on them (their accept loops have ended, and with
  // them their pauses).
  for (auto& listener : listeners_) listener->watched = false;
  peak_connections_ = 0;
  ReturnFreeMemory();
  if (context_.limits.rebuilt) context_.limits.rebuilt();
}

}  // namespace kelto

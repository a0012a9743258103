// The rebuild of HttpServer's loops after a burst: the draining of the
// accept loops, the rebuild itself, and the way back to serving. The states
// and which thread moves each are listed in http_server.h.
#include "launcher/failure_server/http_server.h"
#include "launcher/failure_server/serving_process.h"

namespace kelto {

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

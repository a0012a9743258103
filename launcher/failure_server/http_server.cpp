#include "launcher/failure_server/http_server.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "launcher/failure_server/serving_process.h"

namespace kelto {

HttpServer::HttpServer(const Router& router, const ServerLimits& limits, int threads)
    : context_(router, limits), pool_(static_cast<size_t>(std::max(threads, 1))) {
  context_.connection_closed = [this] { ConnectionClosed(); };
}

HttpServer::~HttpServer() {
  Stop();
  // Clients that came while the listeners were claimed, when serving never
  // began.
  for (const auto& client : early_) ::close(client.second);
  // The listeners' pauses leave their loops' watches before the loops go.
  listeners_.clear();
}

Error HttpServer::Serve() {
  if (listeners_.empty()) return Error::Make("serve: not listening");
  // Beside the connections: the listeners, what each loop holds open, and a
  // margin for the rest of the process.
  PrepareProcessForServing(context_.limits.max_connections + listeners_.size() +
                           LoopPool::kDescriptorsPerLoop * pool_.size() + 64);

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

}  // namespace kelto

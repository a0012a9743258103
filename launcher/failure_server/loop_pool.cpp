#include "launcher/failure_server/loop_pool.h"

#include <sched.h>

#include <exception>
#include <system_error>

#include "launcher/failure_server/cpu_count.h"

namespace kelto {

LoopPool::LoopPool(size_t count) : cpus_(AffinityCpus()) {
  try {
    for (size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<EventLoop>());
  } catch (const std::exception&) {
    // Short of descriptors or memory: the loops made serve.
    if (loops_.empty()) throw;
  }
}

LoopPool::~LoopPool() {
  Stop();
  EndWorkers();
}

int LoopPool::CpuOf(size_t loop) const {
  return loops_.size() > 1 && cpus_.size() == loops_.size() ? cpus_[loop] : -1;
}

size_t LoopPool::StartWorkers() {
  for (size_t loop = 1; loop < loops_.size() && !stopping_; ++loop) {
    try {
      // The worker is handed its loop and CPU, and never reads loops_,
      // which Keep may shrink while it runs.
      workers_.emplace_back(&LoopPool::RunLoop, loops_[loop].get(), CpuOf(loop));
    } catch (const std::system_error&) {
      break;
    }
  }
  return workers_.size() + 1;
}

void LoopPool::Keep(size_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  loops_.resize(count);
}

void LoopPool::RunLoop(EventLoop* loop, int cpu) {
  // Where the system refuses (the container's CPUs changed meanwhile), the
  // thread runs where it did.
  if (cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)::sched_setaffinity(0, sizeof one, &one);
  }
  loop->Run();
}

void LoopPool::Run() {
  // The owner's thread runs loop 0 on its CPU, and then where it ran before.
  cpu_set_t before;
  const bool saved = ::sched_getaffinity(0, sizeof before, &before) == 0;
  RunLoop(loops_[0].get(), CpuOf(0));
  if (saved) (void)::sched_setaffinity(0, sizeof before, &before);
  EndWorkers();
}

void LoopPool::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  for (auto& loop : loops_) loop->Stop();
}

void LoopPool::EndWorkers() {
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

}  // namespace kelto

// The page server's event loops and the threads that run them: loop 0 on
// the thread that calls Run, every other loop on a worker thread of its own.
//
// Where the loops are as many as the owner's CPUs (its affinity mask), loop
// i runs on the i-th CPU, so two loops never share one while another is
// free and a woken loop finds its caches warm; fewer loops run where the
// system puts them (but for workers already started on their CPU when a
// later thread was refused). Every loop is made up front, while descriptors
// are to be had.
//
// Thread-safety: Stop and stopping() from any thread at any time; size()
// and loop() from any thread once StartWorkers and Keep are done (the loops
// do not change afterwards); everything else on the owner's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "launcher/failure_server/event_loop.h"

namespace kelto {

class LoopPool {
 public:
  // Descriptors that one loop keeps open, connections aside: its readiness
  // set, its wake-up descriptor and its deadline timer.
  static constexpr size_t kDescriptorsPerLoop = 3;

  // Makes `count` loops, or as many as the system has descriptors and
  // memory for, one at least (else it throws what the system refused).
  explicit LoopPool(size_t count);
  // Stops the loops and ends the workers.
  ~LoopPool();
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  size_t size() const { return loops_.size(); }
  EventLoop& loop(size_t i) const { return *loops_[i]; }

  // Starts a worker for each loop but the first, until the system refuses a
  // thread or Stop is called. Returns how many loops have a thread, the
  // owner's counted.
  size_t StartWorkers();
  // Keeps the first `count` loops, those with a thread. REQUIRES: before
  // Run; `count` at most what StartWorkers returned.
  void Keep(size_t count);

  // Runs loop 0 on the calling thread until Stop, then waits for the
  // workers to end.
  void Run();
  // Makes every loop return soon, for good. Thread-safe.
  void Stop();
  bool stopping() const { return stopping_; }

 private:
  // The CPU loop `loop` is pinned to: its own where the loops are as many
  // as the CPUs, else none (-1).
  int CpuOf(size_t loop) const;
  static void RunLoop(EventLoop* loop, int cpu);
  void EndWorkers();

  std::atomic<bool> stopping_{false};
  // Guards the vector loops_ (not the loops) against Stop while Keep
  // changes it.
  std::mutex mu_;
  std::vector<std::thread> workers_;  // [i] runs loops_[i + 1]
  // The owner's CPUs when the pool was made (AffinityCpus).
  const std::vector<int> cpus_;
  // Last, so that the loops go before what their work may use here.
  std::vector<std::unique_ptr<EventLoop>> loops_;  // [0]: the owner's
};

}  // namespace kelto

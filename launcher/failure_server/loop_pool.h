// The page server's event loops and the threads that run them: loop 0 on
// the thread that runs the rounds (Serve's caller), every other loop on a
// worker thread of its own.
//
// Serving goes in rounds: a round runs every loop on its thread until all
// have stopped (EndRound, or Stop for good). Between rounds no loop runs and
// the loops may be replaced (Renew).
//
// Where the loops are as many as the owner's CPUs (its affinity mask), loop
// i runs on the i-th CPU, so two loops never share one while another is
// free and a woken loop finds its caches warm; fewer loops run where the
// system puts them. Every loop is made up front, while descriptors are to
// be had.
//
// Thread-safety: Stop, EndRound and stopping() from any thread at any time;
// size() and loop() on the loops' threads while a round runs and on the
// owner's between rounds (the loops change only then); everything else on
// the owner's thread (which made the pool and runs the rounds).
#pragma once

#include <atomic>
#include <condition_variable>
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
  // REQUIRES: no round runs, and the workers have ended (EndWorkers) or
  // never started.
  ~LoopPool() = default;
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  size_t size() const { return loops_.size(); }
  EventLoop& loop(size_t i) const { return *loops_[i]; }

  // Starts a worker for each loop but the first, until the system refuses a
  // thread or Stop is called. Returns how many loops have a thread, the
  // owner's counted.
  size_t StartWorkers();
  // Keeps the first `count` loops, those with a thread. REQUIRES: before
  // the first round; `count` at most what StartWorkers returned.
  void Keep(size_t count);

  // Loop 0 runs on the calling thread. Returns at once after Stop.
  void RunRound();
  void EndRound();
  // Ends the round, and every later one returns at once.
  void Stop();
  bool stopping() const { return stopping_; }

  // Between rounds: replaces the loops by fresh ones (the old go with what
  // they hold) and each worker by a fresh thread, since a thread's
  // allocator cache pins freed blocks too. False, the old loops kept, when
  // there is no memory or descriptor for every fresh one. A worker whose
  // fresh thread the system refuses runs on.
  bool Renew();

  // REQUIRES: no round runs.
  void EndWorkers();

 private:
  void RunWorker(size_t loop, size_t generation, size_t done_round);
  // The CPU loop `loop` runs on, or -1 when the loops are not pinned.
  // REQUIRES: mu_ held, or called by the owner.
  int CpuOf(size_t loop) const;
  void ReplaceWorkers();

  std::atomic<bool> stopping_{false};
  // Guards the vector loops_ (not the loops) against Stop and EndRound
  // while it changes, and the rounds' bookkeeping below.
  std::mutex mu_;
  std::condition_variable round_cv_;  // a round begins, a worker is replaced, or quit_
  std::condition_variable done_cv_;   // a worker has finished its round
  size_t round_ = 0;                  // guarded by mu_
  size_t finished_ = 0;               // workers done with the current round; guarded by mu_
  bool quit_ = false;                 // guarded by mu_
  struct Worker {
    std::thread thread;
    size_t generation = 0;  // guarded by mu_; a later one replaces the thread
  };
  std::vector<Worker> workers_;  // [i] runs loops_[i + 1]
  // The owner's CPUs when the pool was made (AffinityCpus).
  const std::vector<int> cpus_;
  // Last, so that the loops go before what their work may use here.
  std::vector<std::unique_ptr<EventLoop>> loops_;  // [0]: the owner's
};

}  // namespace kelto

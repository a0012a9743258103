// The page server's event loops and the threads that run them: loop 0 on
// the thread that runs the rounds (Serve's caller), every other loop on a
// worker thread of its own.
//
// Serving goes in rounds. A round runs every loop on its thread until all of
// them have been stopped (EndRound, or Stop for good). Between two rounds no
// loop runs, the workers wait for the next round, and the loops may be
// replaced by fresh ones (Renew).
//
// Where the loops are as many as the CPUs the owner's thread may run on
// (its affinity mask: CPUs set aside for the container), each loop's thread
// runs on one of them, loop i on the i-th, while a round runs: two loops
// never share a CPU while another is free, and a loop woken for a
// connection finds its caches warm. Fewer loops than CPUs (a CPU quota
// below the mask, threads refused) run where the system puts them.
//
// Each loop is made up front, while descriptors are to be had, rather than
// by its first connection.
//
// Thread-safety: Stop, EndRound and stopping() may be called from any thread
// at any time. size() and loop() may be called on the loops' threads while a
// round runs, and on the owner's thread between rounds; the loops change only
// between rounds. Everything else is for the owner's thread (the one that
// made the pool and runs the rounds).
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

  // Makes `count` loops (at least 1), or as many as the system has
  // descriptors and memory for, one at least (else it throws what the
  // system refused); no thread is started yet.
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
  // owner's counted: less than size() when short of threads.
  size_t StartWorkers();
  // Keeps the first `count` loops, those with a thread; the others are
  // destroyed. REQUIRES: before the first round; `count` is at most what
  // StartWorkers returned.
  void Keep(size_t count);

  // Runs one round: every loop on its thread, loop 0 on the calling one,
  // until all of them have stopped. Returns at once after Stop.
  void RunRound();
  // Makes every loop stop soon, which ends the round.
  void EndRound();
  // Ends the round, and makes every later one return at once: serving is
  // over.
  void Stop();
  bool stopping() const { return stopping_; }

  // Between rounds: replaces the loops by fresh ones, destroying the old
  // ones with what they still hold (work posted and not run,
  // their readiness sets, their sessions), and each worker by a fresh
  // thread, since a thread's allocator cache pins freed blocks too. False,
  // with the old loops kept, when there is no memory or no descriptor for
  // every fresh one. A worker whose fresh thread the system refuses runs on.
  bool Renew();

  // Ends the workers and waits for them. REQUIRES: no round runs.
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

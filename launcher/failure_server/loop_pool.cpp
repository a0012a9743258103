#include "launcher/failure_server/loop_pool.h"

#include <sched.h>

#include <exception>
#include <system_error>
#include <utility>

#include "launcher/failure_server/cpu_count.h"
#include "launcher/failure_server/serving_process.h"

namespace kelto {

namespace {

// Makes `count` loops. Throws (std::system_error: too many open files; or
// std::bad_alloc) at the first loop that cannot be made whole, with those
// made before it in `loops`.
void MakeLoops(size_t count, std::vector<std::unique_ptr<EventLoop>>* loops) {
  for (size_t i = 0; i < count; ++i) loops->push_back(std::make_unique<EventLoop>());
}

// Runs the calling thread on `cpu` alone. Where the system refuses (the
// container's CPUs changed meanwhile), the thread runs where it did.
void RunOn(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  (void)::sched_setaffinity(0, sizeof one, &one);
}

}  // namespace

LoopPool::LoopPool(size_t count) : cpus_(AffinityCpus()) {
  try {
    MakeLoops(count, &loops_);
  } catch (const std::exception&) {
    // Short of descriptors or memory: the loops made serve.
    if (loops_.empty()) throw;
  }
}

int LoopPool::CpuOf(size_t loop) const {
  if (loops_.size() < 2 || cpus_.size() != loops_.size()) return -1;
  return cpus_[loop];
}

size_t LoopPool::StartWorkers() {
  workers_.resize(loops_.size() - 1);
  size_t started = 0;
  for (; started < workers_.size() && !stopping_; ++started) {
    try {
      workers_[started].thread = std::thread(&LoopPool::RunWorker, this, started + 1, 0, 0);
    } catch (const std::system_error&) {
      break;
    }
  }
  return started + 1;
}

void LoopPool::Keep(size_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  workers_.resize(count - 1);
  loops_.resize(count);
}

void LoopPool::RunRound() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Checked under the lock that Stop takes, so that the restart below
    // cannot undo a Stop.
    if (stopping_) return;
    for (auto& loop : loops_) loop->Restart();
    ++round_;
    finished_ = 0;
  }
  round_cv_.notify_all();
  // The owner's thread runs loop 0 on its CPU for the round, and then
  // where it ran before.
  cpu_set_t before;
  const int cpu = CpuOf(0);
  const bool pinned = cpu >= 0 && ::sched_getaffinity(0, sizeof before, &before) == 0;
  if (pinned) RunOn(cpu);
  loops_[0]->Run();
  if (pinned) (void)::sched_setaffinity(0, sizeof before, &before);
  std::unique_lock<std::mutex> lock(mu_);
  done_cv_.wait(lock, [this] { return finished_ == workers_.size(); });
}

void LoopPool::RunWorker(size_t loop, size_t generation, size_t done_round) {
  for (;;) {
    EventLoop* context;
    int cpu;
    {
      std::unique_lock<std::mutex> lock(mu_);
      auto replaced = [&] { return workers_[loop - 1].generation > generation; };
      round_cv_.wait(lock, [&] { return quit_ || replaced() || round_ != done_round; });
      if (replaced()) {
        // A fresh thread runs the loop from now on: what this one's heap
        // keeps free would stay resident.
        lock.unlock();
        ReturnThreadHeapTop();
        return;
      }
      if (quit_) return;
      done_round = round_;
      context = loops_[loop].get();
      cpu = CpuOf(loop);
    }
    if (cpu >= 0) RunOn(cpu);
    context->Run();
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++finished_;
    }
    done_cv_.notify_all();
  }
}

void LoopPool::EndRound() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& loop : loops_) loop->Stop();
}

void LoopPool::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  for (auto& loop : loops_) loop->Stop();
}

bool LoopPool::Renew() {
  std::vector<std::unique_ptr<EventLoop>> fresh_loops;
  try {
    MakeLoops(loops_.size(), &fresh_loops);
  } catch (const std::exception&) {
    return false;
  }
  std::vector<std::unique_ptr<EventLoop>> old_loops;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old_loops.swap(loops_);
    loops_.swap(fresh_loops);
  }
  old_loops.clear();
  ReplaceWorkers();
  return true;
}

void LoopPool::ReplaceWorkers() {
  for (size_t i = 0; i < workers_.size(); ++i) {
    size_t generation, round;
    {
      std::lock_guard<std::mutex> lock(mu_);
      generation = workers_[i].generation + 1;
      round = round_;
    }
    std::thread fresh;
    try {
      fresh = std::thread(&LoopPool::RunWorker, this, i + 1, generation, round);
    } catch (const std::system_error&) {
      continue;  // the old thread serves on, with what it caches
    }
    std::thread old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      workers_[i].generation = generation;
      old = std::move(workers_[i].thread);
      workers_[i].thread = std::move(fresh);
    }
    round_cv_.notify_all();
    old.join();
  }
}

void LoopPool::EndWorkers() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  round_cv_.notify_all();
  for (Worker& worker : workers_) {
    if (worker.thread.joinable()) worker.thread.join();
  }
  workers_.clear();
}

}  // namespace kelto

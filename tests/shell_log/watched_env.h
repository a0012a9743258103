// The real system as the log writer takes it (shell_log::Env::Default()),
// with a window on the housekeeping of the writers given it: how often a run
// was asked for, and a wait until every run asked for so far has been
// performed. For the tests and the benchmarks, which need to see what the
// runs did; nothing of the launcher ever waits for housekeeping.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "launcher/shell_log/env.h"

namespace kelto::testing {

class WatchedEnv : public shell_log::Env {
 public:
  // Each run that begins notes how many requests had been made; a run that
  // begins after a request has returned performs all that request asked
  // for. Requests are counted under the same lock as they are handed on, so
  // a run never counts a request that it came too early to serve.
  std::unique_ptr<shell_log::Task> NewTask(std::function<void()> run) override {
    auto state = state_;
    return std::make_unique<Watched>(
        state, shell_log::Env::Default().NewTask([state, run = std::move(run)] {
          uint64_t serves = 0;
          {
            std::lock_guard lock(state->mu);
            serves = state->requested;
          }
          // Noted also when the run throws: the task takes that as one run.
          struct Done {
            State& s;
            uint64_t serves;
            ~Done() {
              std::lock_guard lock(s.mu);
              s.served = std::max(s.served, serves);
              s.cv.notify_all();
            }
          } done{*state, serves};
          run();
        }));
  }

  // How many runs the writers asked for (merged or not).
  uint64_t Requests() const {
    std::lock_guard lock(state_->mu);
    return state_->requested;
  }

  // Waits until a run that began after the latest request has ended. A task
  // that was ended drops its requests: never wait for one of those.
  void WaitIdle() {
    std::unique_lock lock(state_->mu);
    const uint64_t target = state_->requested;
    state_->cv.wait(lock, [&] { return state_->served >= target; });
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    uint64_t requested = 0;  // GUARDED_BY(mu)
    uint64_t served = 0;     // GUARDED_BY(mu): requests served by a run that has ended
  };

  class Watched : public shell_log::Task {
   public:
    Watched(std::shared_ptr<State> state, std::unique_ptr<shell_log::Task> real)
        : state_(std::move(state)), real_(std::move(real)) {}
    void Request() override {
      std::lock_guard lock(state_->mu);
      ++state_->requested;
      real_->Request();
    }
    void End() override { real_->End(); }
    bool Started() const override { return real_->Started(); }

   private:
    const std::shared_ptr<State> state_;
    const std::unique_ptr<shell_log::Task> real_;
  };

  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kelto::testing

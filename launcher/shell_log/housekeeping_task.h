// The task that performs a log writer's housekeeping runs on request.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "launcher/shell_log/env.h"

namespace kelto::shell_log {

// The housekeeping task of one writer: a thread, started by the first
// request, that performs one run per token taken from a one-slot request
// slot. Requests made while a token is pending merge into it.
//
// Thread-safe. The destructor lets a run in progress finish, then ends the
// thread (the launcher itself never destroys its writers).
class HousekeepingTask : public Task {
 public:
  // `run` performs one run; its outcome is the task's to discard.
  explicit HousekeepingTask(std::function<void()> run);
  ~HousekeepingTask() override;
  HousekeepingTask(const HousekeepingTask&) = delete;
  HousekeepingTask& operator=(const HousekeepingTask&) = delete;

  // Puts a token into the slot unless one is there, starting the thread at
  // the first request. If the thread cannot be started, the request is
  // dropped and the next one tries again.
  void Request() override;
  // For the launcher's end (and the destructor).
  void End() override;
  // Whether the thread has been started.
  bool Started() const override;

 private:
  // The thread's body: Serve, with nothing thrown escaping the thread.
  void Loop();
  void Serve();

  const std::function<void()> run_;
  mutable std::mutex mu_;
  std::condition_variable wake_;  // a token arrived, or stopping
  bool pending_ = false;          // GUARDED_BY(mu_): the one-slot slot
  bool stopping_ = false;         // GUARDED_BY(mu_)
  std::thread thread_;            // GUARDED_BY(mu_) until started
};

}  // namespace kelto::shell_log

#include "launcher/shell_log/housekeeping_task.h"

#include <system_error>
#include <utility>

namespace kelto::shell_log {

HousekeepingTask::HousekeepingTask(std::function<void()> run) : run_(std::move(run)) {}

HousekeepingTask::~HousekeepingTask() { End(); }

void HousekeepingTask::End() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

void HousekeepingTask::Request() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // ended: no run any more
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Loop(); });
      } catch (const std::system_error&) {
        return;  // no thread, no token: the next request tries again
      }
    }
    if (pending_) return;  // the pending run will serve this request too
    pending_ = true;
  }
  wake_.notify_one();
}

bool HousekeepingTask::Started() const {
  std::lock_guard lock(mu_);
  return thread_.joinable();
}

void HousekeepingTask::Loop() {
  try {
    Serve();
  } catch (...) {
    // Only the lock and the waits of Serve could get here, and on Linux
    // they do not fail; should one ever throw, the task ends and later
    // requests go unserved, rather than the exception ending the launcher.
  }
}

void HousekeepingTask::Serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return pending_ || stopping_; });
    if (stopping_) break;
    pending_ = false;
    lock.unlock();
    try {
      run_();
    } catch (...) {
      // A run that could not even allocate is one failed run; the launcher
      // (PID 1) must outlive it, and the next request tries again.
    }
    lock.lock();
  }
}

}  // namespace kelto::shell_log

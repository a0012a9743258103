#include "launcher/shell_log/env.h"

#include <fcntl.h>
#include <time.h>

#include <utility>

#include "launcher/shell_log/housekeeping_task.h"

namespace kelto::shell_log {

Env& Env::Default() {
  // Never destroyed, so that it outlives every writer however late that is
  // destroyed.
  static Env* const env = new Env;
  return *env;
}

std::unique_ptr<Task> Env::NewTask(std::function<void()> run) {
  return std::make_unique<HousekeepingTask>(std::move(run));
}

int Env::OpenUnnamed(const std::string& dir, mode_t mode) {
  return ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}

std::chrono::system_clock::time_point Env::WallNow() { return std::chrono::system_clock::now(); }

// The coarse monotonic clock is read from the vDSO without a system call
// on every clock source, so a write while backing off costs none; its few
// milliseconds of resolution are nothing against the retry interval.
std::chrono::steady_clock::time_point Env::SteadyNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) +
                                               std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace kelto::shell_log

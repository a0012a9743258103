#include "launcher/shell_log/env.h"

#include <fcntl.h>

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

}  // namespace kelto::shell_log

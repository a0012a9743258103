// What the log writer and its housekeeping take from the system beyond plain
// file calls: the task that housekeeping runs on, unnamed files for a gzip,
// and the two clocks. Env::Default() is the real system; a test passes an
// Env of its own (most often one that wraps the default) to see a moment of
// the housekeeping, to take away what the file system offers, or to set the
// time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kelto::shell_log {

// Performs runs on request, in the background: HousekeepingTask is the one
// the real system gives. Thread-safe.
class Task {
 public:
  virtual ~Task() = default;
  // Asks for a run; requests made while one is pending merge into it. Never
  // waits for a run.
  virtual void Request() = 0;
  // Lets a run in progress finish, then ends the task; later requests are
  // dropped. Idempotent.
  virtual void End() = 0;
  // Whether the task runs, having been asked at least once.
  virtual bool Started() const = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  // The real system; never destroyed, safe to use from several threads.
  static Env& Default();

  // A task that performs `run` on request on a thread of its own, started
  // at the first request (HousekeepingTask).
  virtual std::unique_ptr<Task> NewTask(std::function<void()> run);

  // Opens a new unnamed file in the directory `dir` for writing
  // (O_TMPFILE), close-on-exec, with `mode` reduced by the umask. -1 with
  // errno on failure, also where the file system has no unnamed files.
  virtual int OpenUnnamed(const std::string& dir, mode_t mode);

  // The wall clock: the stamps of backups and the "now" of the age limit.
  // Read from the writing task and from the housekeeping thread, so an
  // override must be thread-safe.
  virtual std::chrono::system_clock::time_point WallNow();

  // The monotonic clock that paces the tries of a failing file and the
  // looks at the path, read on every write (under the writer's lock). The
  // real one is coarse, a few milliseconds, and costs no system call.
  virtual std::chrono::steady_clock::time_point SteadyNow();
};

}  // namespace kelto::shell_log

// What the log writer and its housekeeping take from the system beyond plain
// file calls: the task that housekeeping runs on, and unnamed files for a
// gzip. Env::Default() is the real system; a test passes an Env of its own
// (most often one that wraps the default) to see a moment of the
// housekeeping or to take away what the file system offers.
#pragma once

#include <sys/types.h>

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
};

}  // namespace kelto::shell_log

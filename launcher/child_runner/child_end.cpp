/*
 * Turns a raw wait status into an error text. ChildEndError takes the status apart with the wait
 * macros and, for an ending signal, gets the words from SignalDescription, which reads a constant
 * table.
 */
#include "launcher/child_runner/child_end.h"

#include <sys/wait.h>

#include <array>

namespace kelto {

namespace {

// Indexed by signal number in Linux order, so an entry's position is its meaning; slot 0 is null
// only to keep 9 at "killed".
constexpr std::array<const char*, 32> kSignalDescriptions = {
    nullptr,
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

}  // namespace

std::string SignalDescription(int signo) {
  // The lower bound keeps 0 off the null entry, from which no std::string may be built, and
  // negatives from becoming huge indexes.
  if (signo > 0 && signo < static_cast<int>(kSignalDescriptions.size())) {
    return kSignalDescriptions[static_cast<size_t>(signo)];
  }
  return "signal " + std::to_string(signo);
}

Error ChildEndError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    return Error::Make("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  // On Linux, status 139 is 11 plus the core flag 128, giving "signal: segmentation fault (core
  // dumped)".
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalDescription(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error::Make(std::move(text));
  }
  // waitpid without WUNTRACED or WCONTINUED reports nothing else.
  return Error::Make("wait status " + std::to_string(status));
}

}  // namespace kelto

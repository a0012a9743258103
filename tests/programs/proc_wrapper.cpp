// A service that is a wrapper: it starts a worker, which shares its output
// and catches SIGTERM (it says so and ends), and then, as "backend_prefix"
// tells, either ends at once ("exits": the orphaned worker holds the output
// on) or waits for the worker ("waits", with SIGTERM's default effect on
// itself). "setsid" and "setsid_exits" do the same after the worker has left
// the wrapper's process group for a session of its own. With "daemon" the
// worker does that too, away from the output, and the wrapper ends at once:
// on SIGTERM the daemon takes a while to finish its work before it ends.
// Markers: "worker-ready" once the worker's handler is in place, "ready"
// (holding the wrapper's PID) once the wrapper has seen that, "worker-term" when the worker got the
// signal (for the daemon: once its work is finished).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "proc_marker.h"

namespace {
volatile sig_atomic_t got_term = 0;
void OnTerm(int) { got_term = 1; }

[[noreturn]] void Worker(int ready_fd, bool own_session, bool daemon) {
  if (own_session && ::setsid() < 0) ::_exit(1);
  if (daemon) {
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  }
  proc_marker::Catch(SIGTERM, OnTerm);
  proc_marker::Touch("worker-ready");
  char byte = 1;
  (void)!::write(ready_fd, &byte, 1);
  ::close(ready_fd);
  proc_marker::WaitUntil(got_term);
  proc_marker::Say("worker got SIGTERM\n");
  // Its last writes: long enough that an end without grace cuts them off.
  if (daemon) ::usleep(300 * 1000);
  proc_marker::Touch("worker-term");
  ::_exit(0);
}
}  // namespace

int main() {
  const char* mode = std::getenv("backend_prefix");
  const std::string how = mode != nullptr ? mode : "";
  const bool daemon = how == "daemon";
  const bool own_session = how.rfind("setsid", 0) == 0 || daemon;
  const bool waits = how == "waits" || how == "setsid";
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  pid_t worker = ::fork();
  if (worker < 0) return 1;
  if (worker == 0) {
    ::close(ready[0]);
    Worker(ready[1], own_session, daemon);
  }
  ::close(ready[1]);
  char byte;
  while (::read(ready[0], &byte, 1) < 0) {
  }
  ::close(ready[0]);
  proc_marker::Say("wrapper started its worker\n");
  proc_marker::Write("ready", std::to_string(::getpid()));
  if (!waits) return 0;
  int status;
  while (::waitpid(worker, &status, 0) < 0) {
  }
  return 0;
}

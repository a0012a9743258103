// A service that catches every signal a stop may send it (SIGQUIT, SIGTERM,
// SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGWINCH): it writes "got SIGNAME" for
// each one it gets, and after the first it runs on until the marker "end"
// appears (then ends with status 0), or, when the marker "runs_on" exists as
// it starts (a backend gets no variable to tell it by), until it is killed. Marker "ready" once the
// handlers are in place, "got" once the first signal came (after its line is written).
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "proc_marker.h"

namespace {

constexpr int kSignals[] = {SIGQUIT, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGWINCH};

}  // namespace

int main() {
  const bool runs_on = proc_marker::Exists("runs_on");
  sigset_t set;
  sigemptyset(&set);
  for (int signo : kSignals) sigaddset(&set, signo);
  // Taken one by one with sigtimedwait: none is lost, and none ends the
  // program.
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  proc_marker::Say("waiting for a stop signal\n");
  proc_marker::Touch("ready");
  bool first = true;
  for (;;) {
    const timespec look{0, 20 * 1000 * 1000};
    const int signo = ::sigtimedwait(&set, nullptr, &look);
    if (signo > 0) {
      proc_marker::Say(("got SIG" + std::string(::sigabbrev_np(signo)) + "\n").c_str());
      if (first) proc_marker::Touch("got");
      first = false;
    } else if (!first && !runs_on && proc_marker::Exists("end")) {
      return 0;
    }
  }
}

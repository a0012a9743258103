// A service that catches SIGTERM, says so and runs on until it is killed.
// Marker "ready" once the handler is in place, "term" when the signal came
// (after its line is written).
#include <signal.h>
#include <unistd.h>

#include "proc_marker.h"

namespace {
volatile sig_atomic_t got_term = 0;
void OnTerm(int) { got_term = 1; }
}  // namespace

int main() {
  proc_marker::Catch(SIGTERM, OnTerm);
  proc_marker::Say("waiting for SIGTERM\n");
  proc_marker::Touch("ready");
  proc_marker::WaitUntil(got_term);
  proc_marker::Say("got SIGTERM, running on\n");
  proc_marker::Touch("term");
  for (;;) ::pause();
}

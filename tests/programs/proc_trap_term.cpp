// A service that catches SIGTERM: on it, it says so and ends with status 0,
// or, when "backend_prefix" is "runs_on", runs on until it is killed.
// Marker "ready" once the handler is in place, "term" when the signal came
// (after its line is written).
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "proc_marker.h"

namespace {
volatile sig_atomic_t got_term = 0;
void OnTerm(int) { got_term = 1; }
}  // namespace

int main() {
  const char* mode = std::getenv("backend_prefix");
  const bool runs_on = mode != nullptr && std::strcmp(mode, "runs_on") == 0;
  proc_marker::Catch(SIGTERM, OnTerm);
  proc_marker::Say("waiting for SIGTERM\n");
  proc_marker::Touch("ready");
  proc_marker::WaitUntil(got_term);
  proc_marker::Say(runs_on ? "got SIGTERM, running on\n" : "got SIGTERM\n");
  proc_marker::Touch("term");
  if (!runs_on) return 0;
  for (;;) ::pause();
}

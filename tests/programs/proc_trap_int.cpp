// A service that cleans up on SIGINT: when the first one comes it takes a
// second for its clean-up (counting any further SIGINT meanwhile), then says
// how many it got, and ends with status 0. Marker "ready" once the handler
// is in place, "cleaned" when the clean-up is done.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <string>

#include "proc_marker.h"

namespace {
volatile sig_atomic_t interrupts = 0;
void OnInt(int) { interrupts = interrupts + 1; }
}  // namespace

int main() {
  proc_marker::Catch(SIGINT, OnInt);
  proc_marker::Say("waiting for SIGINT\n");
  proc_marker::Touch("ready");
  proc_marker::WaitUntil(interrupts);
  // Those that come during the clean-up are counted too.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  ::sigprocmask(SIG_UNBLOCK, &block, nullptr);
  timespec left{1, 0};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  std::string line = "cleaned up after " + std::to_string(interrupts) + " SIGINT\n";
  proc_marker::Say(line.c_str());
  proc_marker::Touch("cleaned");
  return 0;
}

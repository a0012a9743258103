// A service that ignores SIGTERM and runs until it is killed. Marker
// "ready" once SIGTERM is ignored.
#include <signal.h>

#include "proc_marker.h"

int main() {
  ::signal(SIGTERM, SIG_IGN);
  proc_marker::Say("ignoring SIGTERM\n");
  proc_marker::Touch("ready");
  for (;;) ::pause();
}

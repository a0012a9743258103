// The launcher: the container's start command and main process.
#include <csignal>

#include "launcher/config.h"
#include "launcher/console.h"
#include "launcher/init.h"
#include "launcher/lifecycle.h"
#include "launcher/pid1.h"
#include "launcher/services.h"

int main() {
  using namespace kelto;
  // Before any thread: the signal mask set here is inherited by all of them.
  InitPid1(runningServices);
  // A peer that goes away must not end the main process; children get the
  // default disposition back when they start.
  std::signal(SIGPIPE, SIG_IGN);

  PrintLine("Kelto Launcher Start.");
  CheckInit();
  LoadJSON();
  StartFrontend();
  StartBackend();
  PrintLine("Launcher Sleeping.");
  RoutineSleep();
  EndLauncher(0);
}

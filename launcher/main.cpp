// The launcher: the container's start command and main process.
#include <exception>

#include "launcher/console.h"
#include "launcher/exception_text.h"
#include "launcher/inherited_state.h"
#include "launcher/init.h"
#include "launcher/lifecycle.h"
#include "launcher/load_config.h"
#include "launcher/pid1.h"
#include "launcher/services.h"

int main() {
  using namespace kelto;
  // First of all, before any thread or child exists.
  ResetInheritedState();
  try {
    // Before the first line and before any thread that prints: from here on
    // no line waits for the console. The mask that ResetInheritedState set
    // is the one the console's thread inherits.
    StartConsole();
    // Before any thread: the signal mask set here is inherited by all of
    // them. The thread that takes the signals is made later (TakeSignals).
    Error pid1 = InitPid1(runningServices);
    PrintLine("Kelto Launcher Start.");
    if (!pid1.ok()) PrintLine("Failed Take Signals As PID 1: ", pid1.text());
    if (Error orphans = CheckFindingOrphans(); !orphans.ok()) {
      PrintLine("Launcher Needs /proc To Stop Orphans: ", orphans.text());
    }
    // Before every step that a stop could race with.
    BeginStopPendingAtStart();
    CheckInit();
    LoadJSON();
    StartFrontend();
    StartBackend();
    TakeSignals();
    PrintLine("Launcher Sleeping.");
    RoutineSleep();
  } catch (const std::exception& e) {
    // Only a fault of the machine gets here (no memory, no descriptor for the
    // page server's event loops): end in a defined way rather than abort.
    PrintLine("Launcher Failed By Machine Fault: ", ExceptionText(e));
    EndLauncher(1);
  } catch (...) {
    PrintLine("Launcher Failed By Machine Fault: ", "unknown exception");
    EndLauncher(1);
  }
  EndLauncher(0);
}

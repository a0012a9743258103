#include "launcher/lifecycle.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "launcher/console.h"
#include "launcher/failure_page.h"
#include "launcher/pid1.h"
#include "launcher/services.h"

namespace kelto {

RunningServices runningServices;

void RoutineSleep() {
  EndStopsOnMainThread();
  runningServices.WaitZero();
  ParkIfStopping();
  PrintLine("All Task Stopped. Please Restart.");
  Error err = FailureServer();
  if (!err.ok()) EndLauncher(1);
  // Serving stops without an error only for the end of a stop.
  ParkIfStopping();
}

void Dead() {
  TakeSignals();
  EndStopsOnMainThread();
  PrintLine("Program Dead By Fatal Error. Please Restart.");
  (void)FailureServer();
  ParkIfStopping();
  EndLauncher(1);
}

void EndOtherThreads() {
  EndServiceThreads();
  EndConsoleTeller();
}

void EndLauncher(int status) {
  // Service and housekeeping threads may still run and use the
  // globals; _exit ends the process without destroying anything under them.
  // Every log write has already reached the system, and every console line
  // that the console took; a count of lost lines is told if it can be.
  EndConsole();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace kelto

#include "launcher/lifecycle.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "launcher/config/config.h"
#include "launcher/console.h"
#include "launcher/failure_server/failure_server.h"
#include "launcher/pid1.h"
#include "launcher/services.h"

namespace kelto {

RunningServices runningServices;

namespace {

// The enabled frontend's non-empty address, else ":8080": a disabled
// frontend's address is never used, nor the backend's.
std::string FailurePageAddress() {
  if (ConfigData.Frontend.Enable && !ConfigData.Frontend.ListenAddr.empty()) {
    return ConfigData.Frontend.ListenAddr;
  }
  return ":8080";
}

}  // namespace

void RoutineSleep() {
  EndStopsOnMainThread();
  runningServices.WaitZero();
  ParkIfStopping();
  PrintLine("All Task Stopped. Please Restart.");
  Error err = FailureServer(FailurePageAddress());
  if (!err.ok()) EndLauncher(1);
  // Serving stops without an error only for the end of a stop.
  ParkIfStopping();
}

void Dead() {
  TakeSignals();
  EndStopsOnMainThread();
  PrintLine("Program Dead By Fatal Error. Please Restart.");
  (void)FailureServer(FailurePageAddress());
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

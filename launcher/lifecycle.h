// The launcher's main sequence ends here: RoutineSleep when every service
// task has ended, Dead on a fatal configuration error.
#pragma once

#include "launcher/running_services.h"

namespace kelto {

// The number of running service tasks.
extern RunningServices runningServices;

// Waits until runningServices is zero, prints "All Task Stopped. Please
// Restart." and serves the failure page; returns when serving has stopped.
void RoutineSleep();

// Prints "Program Dead By Fatal Error. Please Restart.", serves the failure
// page, and ends the launcher when serving stops. Never returns.
[[noreturn]] void Dead();

// Ends every thread of the launcher but the caller's and the signal
// thread: the service tasks (which have ended), the log writers'
// housekeeping (a gzip in progress given up), the console's teller. For the
// main thread at the end of a stop, when every service task has ended and
// the page server's threads have ended with serving.
void EndOtherThreads();

// Ends the launcher's process with `status` at once, without running the
// destructors of globals that service and housekeeping threads may
// still be using.
[[noreturn]] void EndLauncher(int status);

}  // namespace kelto

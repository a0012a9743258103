// The duties of a container's main process, and the whole of a stop.
//
// When the launcher runs as PID 1 of its PID namespace, the kernel ignores
// every signal it has no handler for, and orphans of the services are
// re-parented to it. So as PID 1 the launcher blocks SIGCHLD, SIGTERM, SIGINT
// and SIGHUP in every thread and takes them on one signal thread, which
//  - on SIGCHLD reaps every child that has ended: the status of a service
//    child goes to the run that waits for it, an orphan is dropped (see
//    ChildTable, the one place that waits for children);
//  - on the first SIGTERM, SIGINT or SIGHUP stops the launcher:
//    1. passes the signal on to the process group of each running service,
//       and from then on to each service as it is started (a later stop
//       signal is passed on as well), and prints "Launcher Stopping By
//       Signal: DESCRIPTION.";
//    2. gives the service tasks kGracePeriod to end (a task ends once its
//       child has ended and the last of its output is in the log);
//    3. then sends SIGKILL to what is left of the services' groups and gives
//       their last output kKillPeriod to reach the logs;
//    4. ends the launcher (EndLauncher) with status 128 plus the signal's
//       number as soon as every service task has ended, or when kKillPeriod
//       is over, whatever is left.
//    Meanwhile the main thread, when it sees the last service end, must not
//    put the failure page up: it waits in ParkIfStopping for step 4. A stop
//    while the failure page is up ends at step 4 at once.
//
// The stop is bounded so that it is over before a container engine gives up
// on it (engines send SIGKILL 10 s after their stop signal): 5 s of grace and
// at most 2 for the last output.
//
// As any other PID nothing here changes a signal: ResetInheritedState has put
// every stop signal back to its default effect, so one ends the launcher at
// once, and the services, which then stay in the launcher's process group,
// get a terminal's Ctrl-C as the launcher does.
#pragma once

#include <chrono>

#include "fsops/error.h"
#include "launcher/running_services.h"

namespace kelto {

inline constexpr std::chrono::seconds kGracePeriod{5};
inline constexpr std::chrono::seconds kKillPeriod{2};

// Sets up the duties above. REQUIRES: called first in main, before any other
// thread exists (the signal mask it sets is inherited by every thread).
// `services` is the counter whose reaching zero tells that every service
// task, its output relayed, has ended. Fails only as PID 1 when the system
// gives no thread to take the signals; the launcher then reaps nothing but
// its service children and a termination signal ends it at once.
Error InitPid1(RunningServices& services);

// For the main thread once every service task has ended, before it puts the
// failure page up: returns at once, unless a stop is under way; then it
// never returns, and the signal thread ends the process.
void ParkIfStopping();

}  // namespace kelto

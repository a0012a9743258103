// The duties of a container's main process.
//
// When the launcher runs as PID 1 of its PID namespace, the kernel ignores
// every signal it has no handler for, and orphans of the services are
// re-parented to it. So as PID 1 the launcher reaps every child that is not
// a service child as soon as it ends, and on SIGTERM, SIGINT or SIGHUP
// prints "Launcher Stopping By Signal: DESCRIPTION.", passes the signal on to
// the process group of each running service, and ends with status 128 plus
// the signal's number once the services have ended.
//
// The stop is bounded so that it is over before a container engine gives up
// on it (engines send SIGKILL 10 s after their stop signal): the services
// get kGracePeriod to end, then their process groups are killed and their
// last output gets kKillPeriod to reach the logs, and then the launcher ends
// whatever is left. As any other PID nothing here changes a signal.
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

// True once a termination signal is being handled: the launcher is ending and
// must not put up the failure page.
bool ShutdownRequested();

}  // namespace kelto

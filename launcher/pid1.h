// The duties of a container's main process.
//
// When the launcher runs as PID 1 of its PID namespace, the kernel ignores
// every signal it has no handler for, and orphans of the services are
// re-parented to it. So as PID 1 the launcher reaps every child that is not
// a service child as soon as it ends, and on SIGTERM, SIGINT or SIGHUP passes
// the signal on to its running service children and ends with status 128
// plus the signal's number once the services have ended (SIGKILL after a
// grace period of 10 seconds). As any other PID nothing here changes a signal.
#pragma once

#include "launcher/running_services.h"

namespace kelto {

// Sets up the duties above. REQUIRES: called first in main, before any other
// thread exists (the signal mask it sets is inherited by every thread).
// `services` is the counter whose reaching zero tells that every service
// task, its output relayed, has ended.
void InitPid1(RunningServices& services);

// True once a termination signal is being handled: the launcher is ending and
// must not put up the failure page.
bool ShutdownRequested();

}  // namespace kelto

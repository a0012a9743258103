// The duties of a container's main process, and the whole of a stop.
//
// Whether the launcher is PID 1 of its PID namespace or the child of an
// engine's init (`--init`, a pod's shared process namespace), it blocks
// SIGCHLD, SIGTERM, SIGINT and SIGHUP in every thread and takes them on one
// signal thread. As PID 1 the kernel would ignore every signal it has no
// handler for, and orphans of the services are re-parented to it; as any
// other PID it makes itself the reaper of its descendants
// (PR_SET_CHILD_SUBREAPER), so that their orphans come to it all the same.
// The signal thread
//  - on SIGCHLD reaps every child that has ended: the status of a service
//    child goes to the run that waits for it, an orphan is dropped (see
//    ChildTable, the one place that waits for children);
//  - on the first SIGTERM, SIGINT or SIGHUP stops the launcher:
//    1. prints "Launcher Stopping By Signal: DESCRIPTION." (which never
//       waits for the console) and passes the signal on: as PID 1 to every
//       process of the namespace, so that workers that left their service's
//       group and orphans whose service has ended get it too; otherwise to
//       the process group of each running service and to each orphan it has
//       taken in, never further (the rest of the namespace belongs to the
//       init above it), also to those it takes in later during the stop. A
//       service configured with a stop signal of its own gets that one
//       instead, its group and its orphaned workers, and nothing else. From
//       then on the signal also goes to each service as it is started, and a
//       later stop signal is passed on as well;
//    2. gives the service tasks a grace period to end (a task ends once its
//       child has ended and the last of its output is in the log): the
//       longest stop grace of the services still running, kGracePeriod for
//       one without its own, kGracePeriod when none runs;
//    3. then sends SIGKILL to what is left of the same processes (also to
//       what is orphaned by it) and gives their last output kKillPeriod to
//       reach the logs;
//    4. ends the launcher (EndLauncher) with status 128 plus the signal's
//       number as soon as every service task has ended and no child of the
//       launcher is left (the orphans it took in have their grace too; as
//       PID 1 that means no other process is left in the namespace), or
//       when kKillPeriod is over, whatever is left. In the first case, when
//       the main thread waits (EndStopsOnMainThread), the main thread ends
//       it: the page, if it is up, is taken down, the main thread ends
//       every other thread (EndOtherThreads) and joins the signal thread,
//       so that the process ends with no thread but the main one. Should
//       the main thread not have done so by the time step 4 would have come
//       at the latest, the signal thread ends the launcher itself.
//    Meanwhile the main thread, when it sees the last service end, must not
//    put the failure page up: it waits in ParkIfStopping for step 4. A stop
//    while the failure page is up ends at step 4 at once, unless orphans
//    are left.
//
// The stop is bounded so that it is over before a container engine gives up
// on it (engines send SIGKILL 10 s after their stop signal): 5 s of grace and
// at most 2 for the last output, unless a service is given a longer grace,
// for which the engine's timeout must be raised too.
//
// A stop signal that came before the launcher could take it (pending through
// the exec; ResetInheritedState keeps the four blocked) is taken by InitPid1
// and begun by BeginStopPendingAtStart, right after the start line and
// before any step that it could race with (the lay-out, the configuration,
// the services, the page): a stop like any other.
#pragma once

#include <chrono>

#include "fsops/error.h"
#include "launcher/running_services.h"

namespace kelto {

inline constexpr std::chrono::seconds kGracePeriod{5};
inline constexpr std::chrono::seconds kKillPeriod{2};

// Readies the duties above: blocks the collected signals, takes a stop
// signal pending since the start, makes the launcher the reaper of its
// descendants when it is not PID 1, and has the children reaped from now on.
// REQUIRES: called in main after ResetInheritedState and StartConsole,
// before any other thread exists (the signal mask it sets is inherited by
// every thread). `services` is the counter whose reaching zero tells that
// every service task, its output relayed, has ended. Fails only when the
// mask cannot be set.
Error InitPid1(RunningServices& services);

// Makes the signal thread, once, which from then on takes the signals
// (meanwhile they wait, pending, and children that end wait to be
// collected). So the first service starts without waiting for a thread:
// main calls it once the services are started, and before anything that a
// stop must cut short at once or that only waits: a stop pending at the
// start, the lay-out of a fresh volume, the page of a fatal configuration
// error. When the system gives no thread, it prints "Failed Take Signals As
// PID 1: start thread: ..."; the launcher then reaps nothing but its
// service children, is no reaper of its descendants, and a termination
// signal ends it at once. REQUIRES: InitPid1 succeeded; the main thread.
void TakeSignals();

// Not PID 1, the orphans that the launcher takes in are found through /proc
// (see ChildTable): empty when they can be, else why not, for the console.
// Without, the stop reaches the services' groups but not the orphans (the
// SIGKILL at the end neither). Empty as PID 1, which signals every process
// of its namespace at once.
Error CheckFindingOrphans();

// For main, right after the start line: when a stop signal was pending as
// the launcher started, begins that stop and never returns (the signal
// thread ends the process); otherwise returns at once.
void BeginStopPendingAtStart();

// For the main thread where from now on it only waits (for the services,
// for the end of serving the page): a stop that is over is ended on the
// main thread (ParkIfStopping). Until then the signal thread ends it.
void EndStopsOnMainThread();

// For the main thread once every service task has ended, before it puts the
// failure page up, and once serving has stopped: returns at once, unless a
// stop is under way; then it never returns: the process ends with the stop,
// on this thread once every other has ended (step 4 above).
void ParkIfStopping();

}  // namespace kelto

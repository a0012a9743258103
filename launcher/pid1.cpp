#include "launcher/pid1.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "launcher/child_table.h"
#include "launcher/lifecycle.h"

namespace kelto {

namespace {

using namespace std::chrono_literals;

// How long the services get to end after the termination signal, and then
// after SIGKILL (their output may still be draining into the logs).
constexpr auto kGracePeriod = 10s;
constexpr auto kKillPeriod = 5s;

std::atomic<bool> shutdown_requested{false};

sigset_t CollectedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signo);
  return set;
}

// Ends the launcher once the service tasks have ended, their output relayed,
// or once the grace period has passed and the children are killed. The
// signal thread keeps reaping meanwhile, so the runs see their children end.
void EndAfterServices(RunningServices* services, int signo) {
  if (!services->WaitZeroFor(kGracePeriod)) {
    Children().SignalAllFromNowOn(SIGKILL);
    services->WaitZeroFor(kKillPeriod);
  }
  EndLauncher(128 + signo);
}

// The one thread that takes the collected signals. It sleeps in sigwaitinfo
// and wakes only when a signal comes: there is no timer while nothing
// happens.
void SignalLoop(RunningServices* services, sigset_t set) {
  for (;;) {
    siginfo_t info;
    int signo = ::sigwaitinfo(&set, &info);
    if (signo < 0) continue;  // EINTR
    if (signo == SIGCHLD) {
      // Signals of one kind merge while pending, so one SIGCHLD may stand
      // for many ended children: collect them all.
      Children().ReapEnded();
      continue;
    }
    // Set first, so that a main thread that sees the count reach zero
    // because of this signal does not put up the failure page.
    if (shutdown_requested.exchange(true)) {
      // Already ending: pass it on, but leave the signal for children still
      // to come as it is (it may be SIGKILL by now).
      Children().SignalAll(signo);
      continue;
    }
    Children().SignalAllFromNowOn(signo);
    try {
      std::thread(EndAfterServices, services, signo).detach();
    } catch (const std::system_error&) {
      // Without a thread of its own the wait cannot overlap the reaping;
      // the grace period still bounds it.
      EndAfterServices(services, signo);
    }
  }
}

}  // namespace

void InitPid1(RunningServices& services) {
  if (::getpid() != 1) return;
  sigset_t set = CollectedSignals();
  sigset_t previous;
  if (::pthread_sigmask(SIG_BLOCK, &set, &previous) != 0) return;
  try {
    std::thread(SignalLoop, &services, set).detach();
  } catch (const std::system_error&) {
    // No reaper can run: leave the signals as they were.
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return;
  }
  // No child exists yet, so the reaper cannot have collected one that a run
  // would wait for.
  Children().StartReaping();
}

bool ShutdownRequested() { return shutdown_requested.load(); }

}  // namespace kelto

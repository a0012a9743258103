#include "launcher/pid1.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "launcher/child_runner/child_end.h"
#include "launcher/child_runner/child_table.h"
#include "launcher/console.h"
#include "launcher/exception_text.h"
#include "launcher/lifecycle.h"

namespace kelto {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// While a stop runs (and only then) the signal thread wakes this often to
// see whether the services have ended; their tasks end after their children
// have, once the last output is relayed, which no signal tells.
constexpr auto kStopPoll = 20ms;

// Set when a stop begins, and never cleared: the process ends with the stop.
std::atomic<bool> stopping{false};

sigset_t CollectedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signo);
  return set;
}

// The state of the one thread that takes the collected signals. At rest it
// sleeps in sigwaitinfo and wakes only when a signal comes: there is no timer
// while nothing happens. The stop runs on this thread too, so that it needs
// no thread of its own, which a system short of processes could refuse just
// when it is needed.
class SignalLoop {
 public:
  SignalLoop(RunningServices* services, sigset_t set) : services_(services), set_(set) {}

  [[noreturn]] void Run() {
    for (;;) {
      try {
        Step();
      } catch (...) {
        // Only an allocation can throw here (the stop line's text); the
        // state is kept, so the next step goes on where this one failed.
      }
    }
  }

 private:
  void Step() {
    siginfo_t info;
    const int signo = stop_signo_ == 0 ? ::sigwaitinfo(&set_, &info) : WaitWhileStopping(&info);
    if (signo < 0) return;  // EINTR, or the poll interval passed
    if (signo == SIGCHLD) {
      // Signals of one kind merge while pending, so one SIGCHLD may stand
      // for many ended children: collect them all.
      Children().ReapEnded();
      return;
    }
    if (stop_signo_ == 0) {
      BeginStop(signo);
      return;
    }
    // Already ending: pass it on, but leave the signal for children still
    // to come as it is (it may be SIGKILL by now).
    Children().SignalAll(signo);
  }

  // Step 1 of the stop.
  void BeginStop(int signo) {
    // Set first, so that a main thread that sees the count reach zero
    // because of this signal does not put up the failure page.
    stopping = true;
    stop_signo_ = signo;
    deadline_ = Clock::now() + kGracePeriod;
    Children().SignalAllFromNowOn(signo);
    PrintLine("Launcher Stopping By Signal: " + SignalDescription(signo) + ".");
  }

  // Steps 2 to 4, one look at a time: ends the launcher once the services
  // have ended or the time is up, kills what is left at the end of the grace
  // period, and otherwise waits for the next signal, at most a poll
  // interval.
  int WaitWhileStopping(siginfo_t* info) {
    if (services_->IsZero()) EndLauncher(128 + stop_signo_);
    auto now = Clock::now();
    if (now >= deadline_) {
      if (killed_) EndLauncher(128 + stop_signo_);
      killed_ = true;
      deadline_ = now + kKillPeriod;
      Children().SignalAllFromNowOn(SIGKILL);
      return -1;
    }
    auto wait = std::min<Clock::duration>(kStopPoll, deadline_ - now);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    return ::sigtimedwait(&set_, info, &timeout);
  }

  RunningServices* services_;
  sigset_t set_;
  int stop_signo_ = 0;   // the signal that began the stop, 0 before
  bool killed_ = false;  // the services' groups have been sent SIGKILL
  Clock::time_point deadline_;
};

// Without a thread to take the signals, PID 1 would ignore every one of them
// but SIGKILL: end at once instead, as a process that is not PID 1 would.
void EndAtOnce(int signo) { ::_exit(128 + signo); }

}  // namespace

Error InitPid1(RunningServices& services) {
  if (::getpid() != 1) return Error();
  sigset_t set = CollectedSignals();
  sigset_t previous;
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, &previous); rc != 0) {
    return Error::FromErrno("pthread_sigmask", "", rc);
  }
  try {
    std::thread([counter = &services, set] { SignalLoop(counter, set).Run(); }).detach();
  } catch (const std::exception& e) {
    // No reaper can run: the runs wait for their own children, and the
    // termination signals end the launcher through a handler.
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    struct sigaction action {};
    action.sa_handler = EndAtOnce;
    sigemptyset(&action.sa_mask);
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signo, &action, nullptr);
    return Error::Make("start thread: " + ExceptionText(e));
  }
  // No child exists yet, so the reaper cannot have collected one that a run
  // would wait for.
  Children().StartReaping();
  return Error();
}

void ParkIfStopping() {
  // No signal that this thread can take has a handler (the stop signals go
  // to the signal thread), so pause() sleeps until the process ends under it.
  while (stopping.load()) ::pause();
}

}  // namespace kelto

#include "launcher/pid1.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "launcher/child_runner/child_end.h"
#include "launcher/child_runner/child_table.h"
#include "launcher/console.h"
#include "launcher/exception_text.h"
#include "launcher/failure_server/failure_server.h"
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

// The stop signal that was pending when the launcher started, taken by
// InitPid1 for BeginStopPendingAtStart; 0 when there was none. Written
// before the signal thread exists, read on the main thread only.
int pending_at_start = 0;

// Whether the launcher is the reaper of its descendants without being PID 1
// (the orphans that come to it are then found one by one). Written before
// the signal thread exists.
bool subreaper = false;

// What InitPid1 sets up for the signal thread, which TakeSignals makes.
// Written on the main thread before the signal thread exists.
bool is_pid1 = false;
sigset_t collected;
RunningServices* running_services = nullptr;
bool signals_taken = false;

// The signal thread, for the main thread to join at the end of a stop.
// Written before the signal thread runs; never destroyed.
std::thread* signal_thread = nullptr;

// The end of a stop, between the signal thread and the main thread. Where
// the main thread only waits (from RoutineSleep or Dead on, or parked at the
// start), it ends the launcher itself once every other thread has ended, so
// that nothing runs under the exit; elsewhere (it lays out the volume, loads
// the configuration, starts the services) the signal thread ends the
// launcher at once, as it does when the main thread does not get there
// while the stop's time lasts.
struct EndOfStop {
  std::mutex mu;
  std::condition_variable cv;
  bool main_waits = false;    // GUARDED_BY(mu): the main thread ends the launcher
  int status = -1;            // GUARDED_BY(mu): the stop is over; the status to end with
  bool others_ended = false;  // GUARDED_BY(mu): every thread but the two has ended
};

EndOfStop& TheEnd() {
  // Never destroyed: the process ends under it.
  static auto* end = new EndOfStop;
  return *end;
}

sigset_t CollectedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signo);
  return set;
}

// Whether the launcher has no child left, ended or not. Its children are
// the services and the orphans it took in; as PID 1, once none is left, the
// namespace holds no other process.
bool NoChildLeft() {
  siginfo_t info;
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// The state of the one thread that takes the collected signals. At rest it
// sleeps in sigwaitinfo and wakes only when a signal comes: there is no timer
// while nothing happens. The stop runs on this thread too, so that it needs
// no thread of its own, which a system short of processes could refuse just
// when it is needed.
class SignalLoop {
 public:
  SignalLoop(RunningServices* services, sigset_t set, bool pid1)
      : services_(services),
        set_(set),
        pid1_(pid1),
        reach_(pid1 ? SignalReach::kNamespace : SignalReach::kChildren) {}

  // Returns only when the stop is over and the main thread ends the
  // launcher.
  void Run();

 private:
  enum class Stage {
    kAtRest,      // no stop yet
    kGrace,       // step 2: the services have their grace
    kKilled,      // step 3: what is left has been sent SIGKILL
    kHandedOver,  // step 4: the main thread ends the launcher
  };

  // Takes the next collected signal (while a stop runs, after one look at
  // it): reaps on SIGCHLD, begins the stop on the first stop signal, and
  // passes a later one on.
  void Step();

  // Step 1 of the stop.
  void BeginStop(int signo);

  void KillFromNowOn() { Children().Signal(SIGKILL, Forward::kFromNowOn, reach_); }

  // Steps 2 to 4, one look at a time: ends the launcher once the services
  // have ended or the time is up, kills what is left at the end of the grace
  // period, and otherwise waits for the next signal, at most a poll
  // interval.
  int WaitWhileStopping(siginfo_t* info);

  // Step 4 once every service task has ended and no child is left: the
  // main thread ends the launcher where it waits, and is woken for it (the
  // page, if it is up, is taken down); this thread then returns for it to
  // be joined. Otherwise, or when the main thread has not ended every other
  // thread by `latest`, this thread ends the launcher.
  void HandOver(int status, Clock::time_point latest);

  RunningServices* services_;
  sigset_t set_;
  const bool pid1_;          // PID 1 of the namespace: every process of it is stopped
  const SignalReach reach_;  // whom the stop's signals reach
  Stage stage_ = Stage::kAtRest;
  int stop_signo_ = 0;          // the signal that began the stop, once it has
  Clock::time_point begun_;     // when the stop began
  Clock::time_point deadline_;  // the end of the grace period, then of the kill period
};

void SignalLoop::Run() {
  // A SIGCHLD from before the start may have been discarded with the reset
  // of its effect: collect what has ended by then.
  Children().ReapEnded();
  while (stage_ != Stage::kHandedOver) {
    try {
      Step();
    } catch (...) {
      // Nothing is known to throw here; should anything, the state is
      // kept, so the next step goes on where this one failed.
    }
  }
}

void SignalLoop::Step() {
  siginfo_t info;
  const int signo =
      stage_ == Stage::kAtRest ? ::sigwaitinfo(&set_, &info) : WaitWhileStopping(&info);
  if (signo < 0) return;  // EINTR, or the poll interval passed
  if (signo == SIGCHLD) {
    // Signals of one kind merge while pending, so one SIGCHLD may stand
    // for many ended children: collect them all.
    Children().ReapEnded();
    return;
  }
  if (stage_ == Stage::kAtRest) {
    BeginStop(signo);
    return;
  }
  // Already ending: pass it on, but leave the signal for children still
  // to come as it is (it may be SIGKILL by now).
  Children().Signal(signo, Forward::kNow, reach_);
}

void SignalLoop::BeginStop(int signo) {
  // Set first, so that a main thread that sees the count reach zero
  // because of this signal does not put up the failure page.
  stopping = true;
  stop_signo_ = signo;
  stage_ = Stage::kGrace;
  begun_ = Clock::now();
  // The line comes before the services' own reactions to the signal; it
  // never waits for the console. Without memory for its text only the
  // line is lost, never the signal.
  try {
    PrintLine("Launcher Stopping By Signal: " + SignalDescription(signo) + ".");
  } catch (...) {
  }
  // Each service gets its own stop signal where it has one.
  Children().Signal(signo, Forward::kOwnFromNowOn, reach_);
}

int SignalLoop::WaitWhileStopping(siginfo_t* info) {
  // Orphans come at any time, and no signal tells: a service that ends of
  // the stop leaves its workers, and the SIGKILL leaves the children of
  // what it killed.
  if (!pid1_) Children().ForwardToNewOrphans();
  if (services_->IsZero() && NoChildLeft()) {
    // By the time the stop would have ended the launcher anyway.
    const Clock::time_point latest =
        stage_ == Stage::kKilled ? deadline_
                                 : begun_ + Children().LongestGrace(kGracePeriod) + kKillPeriod;
    HandOver(128 + stop_signo_, latest);
    stage_ = Stage::kHandedOver;
    return -1;
  }
  auto now = Clock::now();
  // The grace is the longest of the services still running, so it is
  // looked at anew each time: it shrinks as they end, and grows with one
  // started during the stop.
  if (stage_ == Stage::kGrace) deadline_ = begun_ + Children().LongestGrace(kGracePeriod);
  if (now >= deadline_) {
    if (stage_ == Stage::kKilled) EndLauncher(128 + stop_signo_);
    stage_ = Stage::kKilled;
    deadline_ = now + kKillPeriod;
    KillFromNowOn();
    return -1;
  }
  auto wait = std::min<Clock::duration>(kStopPoll, deadline_ - now);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  return ::sigtimedwait(&set_, info, &timeout);
}

void SignalLoop::HandOver(int status, Clock::time_point latest) {
  EndOfStop& end = TheEnd();
  {
    std::lock_guard lock(end.mu);
    if (!end.main_waits) EndLauncher(status);
    end.status = status;
  }
  end.cv.notify_all();
  StopServingFailurePage();
  std::unique_lock lock(end.mu);
  if (!end.cv.wait_until(lock, latest, [&] { return end.others_ended; })) EndLauncher(status);
}

// Takes the stop signals pending for the calling thread, which a thread made
// later could not take (one raised by the program before the exec is this
// thread's own): the first, or 0 when none is pending.
int TakePendingStop(const sigset_t& set) {
  int first = 0;
  const timespec now{0, 0};
  for (int signo; (signo = ::sigtimedwait(&set, nullptr, &now)) > 0;) {
    if (first == 0 && signo != SIGCHLD) first = signo;
  }
  return first;
}

// Without a thread to take the signals, PID 1 would ignore every one of them
// but SIGKILL: end at once instead, as any other process would by default.
void EndAtOnce(int signo) { ::_exit(128 + signo); }

}  // namespace

Error InitPid1(RunningServices& services) {
  is_pid1 = ::getpid() == 1;
  collected = CollectedSignals();
  running_services = &services;
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &collected, nullptr); rc != 0) {
    return Error::FromErrno("pthread_sigmask", "", rc);
  }
  pending_at_start = TakePendingStop(collected);
  // The orphans of the services come to the launcher as they would to PID 1.
  // Only a kernel older than 3.4 refuses; its orphans go to the init above,
  // which reaps them.
  if (!is_pid1) subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  // No child exists yet, so the reaper cannot have collected one that a run
  // would wait for; the children started before the reaper runs are
  // collected by it when it does (their SIGCHLD waits, pending).
  Children().StartReaping();
  signals_taken = false;
  return Error();
}

void TakeSignals() {
  if (signals_taken || running_services == nullptr) return;
  signals_taken = true;
  try {
    signal_thread = new std::thread([counter = running_services, set = collected, pid1 = is_pid1] {
      SignalLoop(counter, set, pid1).Run();
    });
    return;
  } catch (const std::exception& e) {
    // No reaper can run: the runs wait for their own children, and the
    // termination signals end the launcher through a handler, which is in
    // place before they are let through, so one pending since the start
    // ends it too. Orphans are left to the init above, as there is none to
    // reap them here.
    Children().StopReaping();
    if (subreaper) subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 0) != 0;
    struct sigaction action {};
    action.sa_handler = EndAtOnce;
    sigemptyset(&action.sa_mask);
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signo, &action, nullptr);
    if (pending_at_start != 0) EndAtOnce(pending_at_start);
    ::pthread_sigmask(SIG_UNBLOCK, &collected, nullptr);
    try {
      PrintLine("Failed Take Signals As PID 1: ", "start thread: " + ExceptionText(e));
    } catch (...) {
    }
  }
}

Error CheckFindingOrphans() { return subreaper ? CheckChildListing() : Error(); }

void BeginStopPendingAtStart() {
  if (pending_at_start == 0) return;
  // Without the signal thread this ends the launcher at once.
  TakeSignals();
  // Set before the signal goes to the signal thread, so that nothing on this
  // thread can go on meanwhile. Sent to the process, so that the signal
  // thread, which takes it, begins the stop as for any other.
  stopping = true;
  ::kill(::getpid(), pending_at_start);
  ParkIfStopping();
}

void EndStopsOnMainThread() {
  EndOfStop& end = TheEnd();
  std::lock_guard lock(end.mu);
  end.main_waits = true;
}

void ParkIfStopping() {
  if (!stopping.load()) return;
  EndOfStop& end = TheEnd();
  int status;
  {
    std::unique_lock lock(end.mu);
    end.main_waits = true;
    end.cv.wait(lock, [&] { return end.status >= 0; });
    status = end.status;
  }
  EndOtherThreads();
  {
    std::lock_guard lock(end.mu);
    end.others_ended = true;
  }
  end.cv.notify_all();
  // A stop runs only on the signal thread, so it exists.
  signal_thread->join();
  EndLauncher(status);
}

}  // namespace kelto

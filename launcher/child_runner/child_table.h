// The one place of the launcher that waits for child processes.
//
// Ordinarily each run waits for its own child. As PID 1, or as the reaper of
// its descendants when it is not PID 1, the launcher also inherits every
// orphan of its services, and one reaper collects every child that ends with
// waitpid(-1); a service child's status must then reach the run
// that waits for it and never be lost to the reaper. So a child is registered
// under the same lock under which it is spawned, and the reaper takes that
// lock around its reaping: it can never see a service child that is not yet
// registered. A reaped pid that is not registered is an orphan and dropped.
//
// A child spawned as the leader of a process group of its own (as the
// launcher does once it takes its signals) is signalled as its whole group:
// the workers of a service that is a wrapper get the stop signal, and the
// last SIGKILL, with it. Such a group stays registered until its run is over
// (EndRun), which may be long after the leader has ended: a worker that left
// the group (setsid) can hold the run's output on while the group is empty.
// An empty group's number is free, and the system may hand it out again to
// a process that is none of the launcher's. So a group is signalled only
// while its number is held by a process the launcher holds: the group of a
// registered leader until the reaper has collected it, and the group that
// a child of the launcher's leads (an orphan taken in), which cannot be
// collected while the table's lock is held. Every other process is reached
// one by one, and only as a child of the launcher's; its own children are
// reached once they are orphans in turn.
//
// Thread-safe: every method may be called from any thread at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "fsops/error.h"
#include "launcher/child_runner/child_end.h"
#include "launcher/child_runner/child_stop.h"
#include "launcher/child_runner/spawn.h"

namespace kelto {

// How far a signal goes on: to those reached now only, or from now on also
// to children spawned and orphans found later (ChildTable::Signal).
enum class Forward {
  kNow,
  kFromNowOn,
  kOwnFromNowOn,  // from now on, each service's own stop signal in its place
};

// Whom a signal reaches: the launcher's children (its services' groups
// while their leaders live, and the orphans it took in), or every process
// of the PID namespace the launcher is PID 1 of.
enum class SignalReach { kChildren, kNamespace };

class ChildTable {
 public:
  // From now on ended children are collected by ReapEnded only; Wait waits
  // for the reaper. REQUIRES: no child has been started through the table,
  // and ReapEnded is called whenever SIGCHLD arrives.
  void StartReaping();
  // True once StartReaping has been called, until StopReaping.
  bool Reaping();
  // No reaper runs after all (none could be started): the runs waiting for
  // the reaper, and those to come, wait for their own children.
  void StopReaping();

  // SpawnChild with these arguments, the new child registered atomically
  // with its creation, with how the stop treats it (`stop`); when `setup`
  // makes it the leader of a new process group, it is registered as that
  // group. Returns SpawnChild's result: 0, or the errno value of the
  // failure to start (no child is registered then). Throws nothing.
  int Spawn(pid_t* pid, const char* path, char* const argv[], char* const envp[],
            const ChildSetup& setup = {}, const ChildStop& stop = {});

  // Blocks until child `pid`, started by Spawn, has ended, and collects it.
  // A child that leads no group is forgotten here. REQUIRES: called once per
  // started child.
  ChildEnd Wait(pid_t pid);

  // The run of child `pid` is over (its output has ended): its group is
  // forgotten and no longer signalled. REQUIRES: Wait(pid) has returned.
  void EndRun(pid_t pid);

  // Gives up the run of child `pid` before it began: the child (its group
  // with it, when it leads one) gets SIGKILL and is collected and
  // forgotten, whether the reaper runs yet or not. REQUIRES: Wait(pid) has
  // not been called.
  void Kill(pid_t pid);

  // Collects every child that has ended, without blocking. Registered
  // children's statuses go to their Wait; orphans are dropped.
  void ReapEnded();

  // Sends `signo` to every registered group whose leader has not been
  // collected, to every registered child that leads none and has not been
  // collected yet (so its pid cannot have been reused), and to every other
  // child of the launcher's: an orphan it took in, which cannot be collected
  // meanwhile either, with its group when it leads one. With
  // SignalReach::kNamespace (for PID 1 of a PID namespace) it goes instead
  // to every process of the namespace but the launcher itself, also those
  // that left their service's group and their orphans' parents.
  //
  // From now on: with Forward::kFromNowOn or kOwnFromNowOn the signal also
  // goes to each child (or group) right as it is spawned, so that a service
  // started while the launcher is ending is not missed, and to each orphan
  // that ForwardToNewOrphans finds; a later such call replaces it. A call
  // with Forward::kNow leaves the signal for those to come as it is.
  //
  // With kOwnFromNowOn (the first signal of a stop) each registered child
  // (or group) gets its own stop signal where it has one, now and when it
  // is spawned later, and so does every other process in a registered
  // group with one (a worker of that service's), so that no service gets a
  // second, other signal.
  //
  // Returns how many were sent to; a signal to every process of the
  // namespace at once counts as 1 when it reached any.
  int Signal(int signo, Forward forward, SignalReach reach = SignalReach::kChildren);

  // Sends the signal of the last call from now on to each orphan (with its
  // group when it leads one) that has not had it yet: one taken in since, as
  // the workers of a service that ends during a stop are. Does nothing
  // before such a call. Returns how many were sent to.
  int ForwardToNewOrphans();

  // The longest grace among the registered children (the runs still in
  // progress), `otherwise` standing for those without one of their own;
  // `otherwise` when there is none.
  std::chrono::seconds LongestGrace(std::chrono::seconds otherwise);

 private:
  struct Child {
    pid_t pid = 0;
    bool own_group = false;  // leads a process group of its own
    enum class State : uint8_t {
      kRunning,  // not collected: its pid, and its group's number, are its own
      kEnded,    // collected by the reaper or its run; status is valid
      kWaited,   // its Wait has returned (a leader stays until EndRun)
    };
    State state = State::kRunning;
    int status = 0;
    ChildStop stop;
  };

  // REQUIRES: mu_ held.
  Child* Find(pid_t pid);
  void Forget(pid_t pid);
  // The signal that `c` gets at the stop's stage now in force.
  int SignalFor(const Child& c) const;
  // The signal an orphan in process group `group` gets: its service's own
  // when the group is a registered one's, else `signo`.
  int SignalForGroup(pid_t group, int signo);
  // With `own_signals`, a child's own stop signal takes the place of
  // `signo`.
  int SignalRegistered(int signo, bool own_signals);
  // Orphans already in `signalled_` are skipped when `only_new`; those
  // signalled are recorded there when `record`, and then an orphan in a
  // registered group gets that child's own stop signal while forward_how_
  // is kOwnFromNowOn.
  int SignalOrphans(int signo, bool only_new, bool record);
  // Every process of the namespace but the launcher.
  int SignalNamespace(int signo, bool own_signals);
  // The one place that collects a child: waitpid(which, options), the
  // status of a registered child kept in its entry, an orphan dropped.
  // Returns the pid collected, 0 when none had ended (WNOHANG), or -1 with
  // errno set.
  pid_t Collect(pid_t which, int options);
  // Waits, without collecting it, until registered child `pid` has ended
  // and collects it. Empty, or the failure to wait.
  Error CollectWhenEnded(std::unique_lock<std::mutex>& lock, pid_t pid);

  std::mutex mu_;
  std::condition_variable ended_;
  bool reaping_ = false;
  int forward_ = 0;  // the signal for children spawned from now on, or 0
  // kOwnFromNowOn: each child's own stop signal takes the place of forward_.
  Forward forward_how_ = Forward::kNow;
  // The orphans that have had `forward_`; an entry goes when it is
  // collected, since its pid may then be reused.
  std::vector<pid_t> signalled_;
  // One entry per run in progress: a handful at most, so a list.
  std::vector<Child> children_;
};

// The launcher's one table.
ChildTable& Children();

// Whether this process can list its children, which it needs to find the
// orphans it takes in (their lists in /proc/self/task/*/children): empty
// when it can, else the failure of the first step, as "opendir
// /proc/self/task: no such file or directory".
Error CheckChildListing();

}  // namespace kelto

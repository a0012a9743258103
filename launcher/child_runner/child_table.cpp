#include "launcher/child_runner/child_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>

#include "fsops/unique_fd.h"

namespace kelto {

namespace {

// The path of the list of the children of thread `tid` of this process.
using ListPath = char[64];
void ChildrenListOf(const char* tid, ListPath& path) {
  std::snprintf(path, sizeof path, "/proc/self/task/%.20s/children", tid);
}

// Calls `each` with the pid of every child of this process, as the threads'
// lists in /proc tell them (an orphan taken in may be the child of any
// thread). Reads in pieces, and allocates nothing of its own but the
// directory stream.
template <typename Each>
void ForEachChild(Each each) {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return;
  while (dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] < '0' || task->d_name[0] > '9') continue;
    ListPath path;
    ChildrenListOf(task->d_name, path);
    const fsops::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) continue;
    char buf[4096];
    pid_t pid = 0;
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] >= '0' && buf[i] <= '9') {
          pid = pid * 10 + (buf[i] - '0');
        } else if (pid > 0) {
          each(pid);
          pid = 0;
        }
      }
    }
    if (pid > 0) each(pid);
  }
  ::closedir(tasks);
}

// Calls `each` with the pid of every process in /proc: for PID 1, every
// process of its namespace.
template <typename Each>
void ForEachProcess(Each each) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    const char* c = entry->d_name;
    for (; *c >= '0' && *c <= '9' && pid < 100000000; ++c) pid = pid * 10 + (*c - '0');
    if (*c == '\0' && pid > 0) each(pid);
  }
  ::closedir(proc);
}

// Sends `signo` to child `pid`, and to its whole group when it leads one:
// the child holds the group's number for as long as it is not collected.
// True when it was sent.
bool SignalChild(pid_t pid, int signo) {
  const bool leads = ::getpgid(pid) == pid;
  return ::kill(leads ? -pid : pid, signo) == 0;
}

}  // namespace

void ChildTable::StartReaping() {
  std::lock_guard lock(mu_);
  reaping_ = true;
}

bool ChildTable::Reaping() {
  std::lock_guard lock(mu_);
  return reaping_;
}

void ChildTable::StopReaping() {
  {
    std::lock_guard lock(mu_);
    reaping_ = false;
  }
  ended_.notify_all();
}

ChildTable::Child* ChildTable::Find(pid_t pid) {
  auto it = std::find_if(children_.begin(), children_.end(),
                         [pid](const Child& c) { return c.pid == pid; });
  return it == children_.end() ? nullptr : &*it;
}

void ChildTable::Forget(pid_t pid) {
  std::erase_if(children_, [pid](const Child& c) { return c.pid == pid; });
}

int ChildTable::Spawn(pid_t* pid, const char* path, char* const argv[], char* const envp[],
                      const ChildSetup& setup, const ChildStop& stop) {
  // Held across the spawn: the reaper cannot collect the new child before it
  // is registered, nor the child that SpawnChild itself collects when the
  // program cannot be executed.
  std::lock_guard lock(mu_);
  // Room first: once the child exists, registering it must not fail.
  try {
    children_.reserve(children_.size() + 1);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  int rc = SpawnChild(pid, path, argv, envp, setup);
  if (rc != 0) return rc;
  Child child;
  child.pid = *pid;
  child.own_group = setup.own_group;
  child.stop = stop;
  children_.push_back(child);
  // Just spawned and not collected: its pid, and its group's number, are
  // its own.
  if (forward_ != 0) ::kill(child.own_group ? -*pid : *pid, SignalFor(child));
  return 0;
}

ChildEnd ChildTable::Wait(pid_t pid) {
  std::unique_lock lock(mu_);
  if (reaping_) {
    ended_.wait(lock, [&] {
      Child* c = Find(pid);
      return c == nullptr || c->state != Child::State::kRunning || !reaping_;
    });
  }
  ChildEnd end;
  Child* c = Find(pid);
  if (c == nullptr) {
    end.err = Error::FromErrno("wait", "", ECHILD);
    return end;
  }
  // No reaper collects it (none runs, or none is left): the run does.
  if (c->state == Child::State::kRunning) end.err = CollectWhenEnded(lock, pid);
  c = Find(pid);
  if (c == nullptr) return end;
  end.status = c->status;
  if (c->own_group) {
    c->state = Child::State::kWaited;
  } else {
    Forget(pid);
  }
  return end;
}

Error ChildTable::CollectWhenEnded(std::unique_lock<std::mutex>& lock, pid_t pid) {
  lock.unlock();
  // Wait without collecting, so that the pid stays reserved until the entry
  // is marked and a signal can never hit a reused pid.
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      const int err = errno;
      lock.lock();
      Forget(pid);
      return Error::FromErrno("waitid", "", err);
    }
  }
  lock.lock();
  if (Collect(pid, 0) < 0) return Error::FromErrno("waitpid", "", errno);
  return Error();
}

void ChildTable::EndRun(pid_t pid) {
  std::lock_guard lock(mu_);
  Forget(pid);
}

void ChildTable::Kill(pid_t pid) {
  std::lock_guard lock(mu_);
  Child* c = Find(pid);
  if (c == nullptr) return;
  if (c->state == Child::State::kRunning) {
    // Not collected, so the pid and the group's number are its own; under
    // the lock the reaper cannot collect it first.
    ::kill(c->own_group ? -pid : pid, SIGKILL);
    (void)Collect(pid, 0);
  }
  Forget(pid);
}

void ChildTable::ReapEnded() {
  std::lock_guard lock(mu_);
  bool any = false;
  while (Collect(-1, WNOHANG) > 0) any = true;
  if (any) ended_.notify_all();
}

pid_t ChildTable::Collect(pid_t which, int options) {
  int status = 0;
  pid_t pid;
  while ((pid = ::waitpid(which, &status, options)) < 0 && errno == EINTR) {
  }
  if (pid <= 0) return pid;  // none ended (0), or no child left (ECHILD)
  // Its pid is free from now on: another orphan may come with it.
  std::erase(signalled_, pid);
  Child* c = Find(pid);
  // Not a running registered child: an orphan (the pid of one collected
  // already may have been handed out again), which nobody waits for.
  if (c == nullptr || c->state != Child::State::kRunning) return pid;
  c->state = Child::State::kEnded;
  c->status = status;
  return pid;
}

int ChildTable::SignalFor(const Child& c) const {
  return forward_how_ == Forward::kOwnFromNowOn && c.stop.signal != 0 ? c.stop.signal : forward_;
}

int ChildTable::SignalForGroup(pid_t group, int signo) {
  if (forward_how_ != Forward::kOwnFromNowOn) return signo;
  for (const Child& c : children_) {
    if (c.own_group && c.pid == group && c.stop.signal != 0) return c.stop.signal;
  }
  return signo;
}

int ChildTable::Signal(int signo, Forward forward, SignalReach reach) {
  // One lock for all: a child spawned meanwhile gets the signal once.
  std::lock_guard lock(mu_);
  const bool own_signals = forward == Forward::kOwnFromNowOn;
  const bool from_now_on = forward != Forward::kNow;
  if (from_now_on) {
    forward_ = signo;
    forward_how_ = forward;
    signalled_.clear();
  }
  if (reach == SignalReach::kNamespace) return SignalNamespace(signo, own_signals);
  return SignalRegistered(signo, own_signals) + SignalOrphans(signo, false, from_now_on);
}

int ChildTable::ForwardToNewOrphans() {
  std::lock_guard lock(mu_);
  return forward_ == 0 ? 0 : SignalOrphans(forward_, true, true);
}

int ChildTable::SignalNamespace(int signo, bool own_signals) {
  const bool any_own =
      own_signals && std::any_of(children_.begin(), children_.end(),
                                 [](const Child& c) { return c.stop.signal != 0; });
  if (!any_own) return ::kill(-1, signo) == 0 ? 1 : 0;
  int sent = SignalRegistered(signo, true);
  // The rest one by one: kill(-1) would give the services' groups this
  // signal too. A process that ends meanwhile and whose number is handed
  // out again is one of the namespace as well, all of which is stopping.
  const pid_t self = ::getpid();
  ForEachProcess([&](pid_t pid) {
    if (pid == self) return;
    const pid_t group = ::getpgid(pid);
    for (const Child& c : children_) {
      if (c.own_group && c.pid == group && c.state == Child::State::kRunning)
        return;  // had its group's
    }
    if (::kill(pid, SignalForGroup(group, signo)) == 0) ++sent;
  });
  return sent;
}

std::chrono::seconds ChildTable::LongestGrace(std::chrono::seconds otherwise) {
  std::lock_guard lock(mu_);
  if (children_.empty()) return otherwise;
  std::chrono::seconds longest{0};
  for (const Child& c : children_) longest = std::max(longest, c.stop.grace.value_or(otherwise));
  return longest;
}

int ChildTable::SignalOrphans(int signo, bool only_new, bool record) {
  // Under the lock, so the reaper cannot collect a listed orphan and let its
  // pid be reused before it is signalled.
  int sent = 0;
  ForEachChild([&](pid_t pid) {
    if (Find(pid) != nullptr) return;
    const bool had_it = std::find(signalled_.begin(), signalled_.end(), pid) != signalled_.end();
    if (only_new && had_it) return;
    if (SignalChild(pid, record ? SignalForGroup(::getpgid(pid), signo) : signo)) ++sent;
    if (record && !had_it) {
      try {
        signalled_.push_back(pid);
      } catch (const std::bad_alloc&) {
        // Unrecorded, it gets the signal again at the next look: a second
        // stop signal, which a stop may bring anyway.
      }
    }
  });
  return sent;
}

int ChildTable::SignalRegistered(int signo, bool own_signals) {
  int sent = 0;
  for (const Child& c : children_) {
    if (c.state != Child::State::kRunning) {
      // Collected, the leader no longer holds its group's number: the group
      // may be empty, and the number someone else's. Its members that are
      // the launcher's orphans are reached one by one.
      continue;
    }
    const int sig = own_signals && c.stop.signal != 0 ? c.stop.signal : signo;
    if (::kill(c.own_group ? -c.pid : c.pid, sig) == 0) ++sent;
  }
  return sent;
}

ChildTable& Children() {
  // Never destroyed: service threads may still wait in it while the process
  // ends.
  static ChildTable* table = new ChildTable;
  return *table;
}

Error CheckChildListing() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return Error::FromErrno("opendir", "/proc/self/task", errno);
  Error err;
  dirent* task;
  do {
    task = ::readdir(tasks);
  } while (task != nullptr && (task->d_name[0] < '0' || task->d_name[0] > '9'));
  if (task != nullptr) {
    ListPath list;
    ChildrenListOf(task->d_name, list);
    if (!fsops::UniqueFd(::open(list, O_RDONLY | O_CLOEXEC)).valid()) {
      err = Error::FromErrno("open", list, errno);
    }
  }
  ::closedir(tasks);
  return err;
}

}  // namespace kelto

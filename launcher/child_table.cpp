#include "launcher/child_table.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace kelto {

void ChildTable::StartReaping() {
  std::lock_guard lock(mu_);
  reaping_ = true;
}

int ChildTable::Spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                      const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  // Held across the spawn: the reaper cannot collect the new child before it
  // is registered, nor the child that posix_spawn itself collects when the
  // program cannot be executed.
  std::lock_guard lock(mu_);
  int rc = ::posix_spawn(pid, path, actions, attr, argv, envp);
  if (rc != 0) return rc;
  children_[*pid] = Child{};
  if (forward_ != 0) ::kill(*pid, forward_);
  return 0;
}

ChildEnd ChildTable::Wait(pid_t pid) {
  std::unique_lock lock(mu_);
  if (reaping_) {
    ended_.wait(lock, [&] { return children_[pid].ended; });
    int status = children_[pid].status;
    children_.erase(pid);
    return {status, Error()};
  }
  lock.unlock();
  // Wait without collecting, so that the pid stays reserved until the entry
  // is gone and SignalAll can never hit a reused pid.
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      int err = errno;
      lock.lock();
      children_.erase(pid);
      return {0, Error::FromErrno("waitid", "", err)};
    }
  }
  lock.lock();
  ChildEnd end;
  while (::waitpid(pid, &end.status, 0) < 0) {
    if (errno != EINTR) {
      end.err = Error::FromErrno("waitpid", "", errno);
      break;
    }
  }
  children_.erase(pid);
  return end;
}

void ChildTable::ReapEnded() {
  std::lock_guard lock(mu_);
  bool any = false;
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno == EINTR) continue;
    if (pid <= 0) break;  // none ended (0) or no child left (ECHILD)
    auto it = children_.find(pid);
    if (it == children_.end()) continue;  // an orphan: nobody waits for it
    it->second.ended = true;
    it->second.status = status;
    any = true;
  }
  if (any) ended_.notify_all();
}

int ChildTable::SignalAll(int signo) {
  std::lock_guard lock(mu_);
  return SignalRegistered(signo);
}

int ChildTable::SignalAllFromNowOn(int signo) {
  // One lock for both: a child spawned meanwhile gets the signal once.
  std::lock_guard lock(mu_);
  forward_ = signo;
  return SignalRegistered(signo);
}

int ChildTable::SignalRegistered(int signo) {
  int sent = 0;
  for (const auto& [pid, child] : children_) {
    if (!child.ended && ::kill(pid, signo) == 0) ++sent;
  }
  return sent;
}

ChildTable& Children() {
  // Never destroyed: service threads may still wait in it while the process
  // ends.
  static ChildTable* table = new ChildTable;
  return *table;
}

}  // namespace kelto

// A child table of its own, in the ordinary mode where each run waits for
// its own child: registration, signalling and the forwarding to children
// spawned later.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "launcher/child_runner/child_table.h"
#include "tests/support/emulation.h"

namespace kelto {
namespace {

pid_t SpawnSleeper(ChildTable& table) {
  char arg0[] = "/bin/sleep";
  char arg1[] = "60";
  char* argv[] = {arg0, arg1, nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  EXPECT_EQ(table.Spawn(&pid, "/bin/sleep", argv, envp), 0);
  return pid;
}

bool EndedBy(const ChildEnd& end, int signo) {
  return end.err.ok() && WIFSIGNALED(end.status) && WTERMSIG(end.status) == signo;
}

TEST(ChildTable, SignalsOnlyChildrenNotYetCollected) {
  ChildTable table;
  pid_t a = SpawnSleeper(table);
  pid_t b = SpawnSleeper(table);
  EXPECT_EQ(table.Signal(SIGUSR1, Forward::kNow), 2);
  EXPECT_TRUE(EndedBy(table.Wait(a), SIGUSR1));
  EXPECT_TRUE(EndedBy(table.Wait(b), SIGUSR1));
  EXPECT_EQ(table.Signal(SIGUSR1, Forward::kNow), 0);
}

TEST(ChildTable, FailedSpawnRegistersNothing) {
  KELTO_SKIP_UNDER_EMULATION(kEmulatedExecFailure);
  ChildTable table;
  char arg0[] = "/nonexistent";
  char* argv[] = {arg0, nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  EXPECT_EQ(table.Spawn(&pid, "/nonexistent", argv, envp), ENOENT);
  EXPECT_EQ(table.Signal(SIGUSR1, Forward::kNow), 0);
}

TEST(ChildTable, ForwardsToChildrenSpawnedAfterwards) {
  ChildTable table;
  pid_t before = SpawnSleeper(table);
  EXPECT_EQ(table.Signal(SIGTERM, Forward::kFromNowOn), 1);
  pid_t after = SpawnSleeper(table);
  EXPECT_TRUE(EndedBy(table.Wait(before), SIGTERM));
  EXPECT_TRUE(EndedBy(table.Wait(after), SIGTERM));
  // A later signal replaces the earlier.
  EXPECT_EQ(table.Signal(SIGKILL, Forward::kFromNowOn), 0);
  EXPECT_TRUE(EndedBy(table.Wait(SpawnSleeper(table)), SIGKILL));
}

TEST(ChildTable, WaitReportsAFailedWait) {
  // With SIGCHLD ignored the system collects children itself: the wait
  // fails, and that is an error, not a status.
  auto old = ::signal(SIGCHLD, SIG_IGN);
  ChildTable table;
  pid_t pid = SpawnSleeper(table);
  table.Signal(SIGKILL, Forward::kNow);
  ChildEnd end = table.Wait(pid);
  ::signal(SIGCHLD, old);
  EXPECT_EQ(end.err.text(), "waitid: no child processes");
}

}  // namespace
}  // namespace kelto

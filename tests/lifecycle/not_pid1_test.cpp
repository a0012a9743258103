// As any process but PID 1 the launcher keeps the default effect of every
// signal: InitPid1 changes nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher/pid1.h"

namespace kelto {
namespace {

TEST(InitPid1, ChangesNothingWhenNotPid1) {
  ASSERT_NE(::getpid(), 1);
  sigset_t before, after;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  RunningServices services;
  InitPid1(services);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  for (int signo : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) {
    EXPECT_EQ(sigismember(&after, signo), sigismember(&before, signo)) << signo;
  }
  // No stop is under way, so the main thread would go on to the failure
  // page: this returns at once.
  ParkIfStopping();

  // A termination signal still ends a process that called it at once.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    RunningServices child_services;
    InitPid1(child_services);
    ::raise(SIGTERM);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
}  // namespace kelto

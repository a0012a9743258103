// As any process but PID 1 the launcher takes the stop signals all the same
// and is the reaper of its descendants: a termination signal runs the stop,
// with its line and the status 128 + the signal's number.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "launcher/console.h"
#include "launcher/inherited_state.h"
#include "launcher/pid1.h"
#include "tests/support/emulation.h"

namespace kelto {
namespace {

TEST(InitPid1, TakesTheStopWhenNotPid1) {
  KELTO_SKIP_UNDER_EMULATION(kEmulatedSubreaper);
  ASSERT_NE(::getpid(), 1);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ResetInheritedState();
    RunningServices services;
    if (!InitPid1(services).ok()) ::_exit(1);
    StartConsole();
    TakeSignals();
    int reaper = 0;
    if (::prctl(PR_GET_CHILD_SUBREAPER, &reaper) != 0 || reaper != 1) ::_exit(2);
    // No service runs, so the stop ends at once.
    ::kill(::getpid(), SIGTERM);
    for (;;) ::pause();
  }
  ::close(out[1]);
  std::string console;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) console.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 143);
  EXPECT_EQ(console, "Launcher Stopping By Signal: terminated.\n");
}

}  // namespace
}  // namespace kelto

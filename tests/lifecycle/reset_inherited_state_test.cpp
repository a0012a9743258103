// What a parent leaves a process with, put right by ResetInheritedState: a
// stop signal ignored has its default effect again and waits, blocked, to be
// taken (also one pending since before the start), any other signal is let
// through, SIGCHLD lets a wait see its child, and a closed standard
// descriptor is the null device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <ostream>
#include <string>

#include "launcher/inherited_state.h"

namespace kelto {
namespace {

struct StateCase {
  std::string name;
  std::function<void()> leave;  // what the careless parent did
  // Run after ResetInheritedState in the same child; its exit status (or
  // 128 + the ending signal) is the case's outcome.
  std::function<void()> check;
  int outcome;
};
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class ResetInheritedState : public ::testing::TestWithParam<StateCase> {};

TEST_P(ResetInheritedState, PutsRightWhatTheParentLeft) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    GetParam().leave();
    kelto::ResetInheritedState();
    GetParam().check();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  int outcome = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  EXPECT_EQ(outcome, GetParam().outcome);
}

void Ignore(int signo) { ::signal(signo, SIG_IGN); }
void Block(int signo) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

// Raises `signo`, which must stay pending (exit 1 otherwise), then lets it
// through: the outcome is its effect.
void RaiseThenLetThrough(int signo) {
  ::raise(signo);
  sigset_t pending;
  if (::sigpending(&pending) != 0 || !sigismember(&pending, signo)) ::_exit(1);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Exits 1 unless descriptor `fd` is the null device, open for writing.
void ExpectNullDevice(int fd) {
  char path[PATH_MAX] = {};
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  if (n <= 0 || std::string(path) != "/dev/null" || ::write(fd, "x", 1) != 1) ::_exit(1);
}

// Exits with the child's status as a wait reports it, or 99 when the wait
// fails (as it does when the system collects children itself).
void ExitWithChildStatus() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(7);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) ::_exit(99);
  ::_exit(WEXITSTATUS(status));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResetInheritedState,
    ::testing::Values(StateCase{"TermIgnored", [] { Ignore(SIGTERM); },
                                [] { RaiseThenLetThrough(SIGTERM); }, 128 + SIGTERM},
                      StateCase{"IntIgnored", [] { Ignore(SIGINT); },
                                [] { RaiseThenLetThrough(SIGINT); }, 128 + SIGINT},
                      StateCase{"HupBlocked", [] { Block(SIGHUP); },
                                [] { RaiseThenLetThrough(SIGHUP); }, 128 + SIGHUP},
                      StateCase{"TermPendingKept",
                                [] {
                                  Block(SIGTERM);
                                  ::raise(SIGTERM);
                                },
                                [] {
                                  sigset_t pending;
                                  if (::sigpending(&pending) != 0 ||
                                      !sigismember(&pending, SIGTERM)) {
                                    ::_exit(1);
                                  }
                                },
                                0},
                      StateCase{"OtherSignalBlocked", [] { Block(SIGUSR1); },
                                [] { ::raise(SIGUSR1); }, 128 + SIGUSR1},
                      StateCase{"ChldIgnored", [] { Ignore(SIGCHLD); }, ExitWithChildStatus, 7},
                      StateCase{"PipeIgnoredAsBefore", [] {}, [] { ::raise(SIGPIPE); }, 0},
                      StateCase{"StdoutClosed", [] { ::close(1); }, [] { ExpectNullDevice(1); }, 0},
                      StateCase{"AllThreeClosed",
                                [] {
                                  ::close(0);
                                  ::close(1);
                                  ::close(2);
                                },
                                [] {
                                  ExpectNullDevice(0);
                                  ExpectNullDevice(1);
                                  ExpectNullDevice(2);
                                },
                                0},
                      StateCase{"OpenOnesKept", [] { ::dup2(::open("/dev/zero", O_RDONLY), 0); },
                                [] {
                                  char path[PATH_MAX] = {};
                                  ssize_t n = ::readlink("/proc/self/fd/0", path, sizeof path - 1);
                                  if (n <= 0 || std::string(path) != "/dev/zero") ::_exit(1);
                                },
                                0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelto

// The runner as it works in the launcher as PID 1: one reaper collects every
// child that ends, orphans included, and each run still gets its own
// child's status. This process stands in for PID 1 by being the subreaper of
// its descendants, and reaping is on for every test in it.
#include "launcher/child_runner/child_table.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "launcher/child_runner/process.h"
#include "tests/child_runner/collecting_writer.h"
#include "tests/child_runner/notifying_writer.h"
#include "tests/support/emulation.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

// Turns this process into the reaper of its descendants, once: SIGCHLD is
// blocked in the main thread before any other thread exists (every later
// thread inherits the mask) and one thread takes it with sigwaitinfo, as the
// launcher's signal thread does.
void BecomeReaper() {
  static bool done = [] {
    EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    EXPECT_EQ(::pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
    std::thread([set] {
      for (;;) {
        siginfo_t info;
        if (::sigwaitinfo(&set, &info) == SIGCHLD) Children().ReapEnded();
      }
    }).detach();
    Children().StartReaping();
    return true;
  }();
  ASSERT_TRUE(done);
}

// The processes whose parent is this process (zombies included).
std::vector<pid_t> OwnChildren() {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  std::string self = std::to_string(::getpid());
  while (dirent* d = ::readdir(proc)) {
    if (d->d_name[0] < '1' || d->d_name[0] > '9') continue;
    std::ifstream status(std::string("/proc/") + d->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("PPid:", 0) == 0) {
        if (std::stoi(line.substr(5)) == std::stoi(self)) children.push_back(std::stoi(d->d_name));
        break;
      }
    }
  }
  ::closedir(proc);
  return children;
}

// Whether this process has a child, ended or not. Asked of the system for
// this process alone: a look through /proc grows with the machine's processes.
bool HasChildren() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 || errno != ECHILD;
}

// Waits until this process has no child left; true when it has none.
bool NoChildrenWithin(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (HasChildren()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string Child() { return TestProgram("proc_child").string(); }

TEST(ReapingRunner, StatusesReachTheirRunsWhileOrphansAreReaped) {
  KELTO_SKIP_UNDER_EMULATION(kEmulatedSubreaper);
  BecomeReaper();
  TempDir dir;
  // Twenty orphans that end a moment after their parent, away from its
  // output so the run does not wait for them.
  WriteFile(dir / "orphans",
            "#!/bin/sh\nfor i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do\n"
            "  /bin/sleep 0.2 </dev/null >/dev/null 2>&1 &\ndone\nprintf left; exit 4\n",
            0755);
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  std::vector<std::string> outputs(8);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      CollectingWriter writer;
      Error err = i == 0 ? StartProcess((dir / "orphans").string(), {}, writer)
                         : StartProcess(Child(), {"ACT=exit", "CODE=" + std::to_string(i)}, writer);
      results[i] = err.text();
      outputs[i] = writer.bytes;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(results[0], "exit status 4");
  EXPECT_EQ(outputs[0], "left");
  for (size_t i = 1; i < results.size(); ++i) {
    EXPECT_EQ(results[i], "exit status " + std::to_string(i));
  }
  EXPECT_TRUE(NoChildrenWithin(30s))
      << OwnChildren().size() << " children left, e.g. " << OwnChildren().front();
}

TEST(ReapingRunner, NoStatusIsLostToTheReaper) {
  KELTO_SKIP_UNDER_EMULATION(kEmulatedSubreaper);
  BecomeReaper();
  // Children that end at once, many at a time, so that many end before their
  // run could have registered them, were registration not part of the spawn.
  constexpr int kThreads = 4;
  constexpr int kRunsEach = 100;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRunsEach; ++i) {
        int code = 1 + (t * kRunsEach + i) % 200;
        CollectingWriter writer;
        Error err = StartProcess(Child(), {"ACT=exit", "CODE=" + std::to_string(code)}, writer);
        if (err.text() != "exit status " + std::to_string(code)) ++wrong[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  // Failed starts are collected by the spawn itself, under the same lock.
  CollectingWriter writer;
  EXPECT_EQ(StartProcess("/nonexistent/program", {}, writer).text(),
            "fork/exec /nonexistent/program: no such file or directory");
  EXPECT_TRUE(NoChildrenWithin(30s));
}

TEST(ReapingRunner, SignalReachesRunningChildren) {
  KELTO_SKIP_UNDER_EMULATION(kEmulatedSubreaper);
  BecomeReaper();
  TempDir dir;
  WriteFile(dir / "waits", "#!/bin/sh\nprintf ready\nexec /bin/sleep 60\n", 0755);
  NotifyingWriter writer;
  auto ready = writer.FirstBytes();
  std::future<Error> run = std::async(
      std::launch::async, [&] { return StartProcess((dir / "waits").string(), {}, writer); });
  ASSERT_EQ(ready.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(Children().Signal(SIGTERM, Forward::kNow), 1);
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(run.get().text(), "signal: terminated");
  EXPECT_EQ(Children().Signal(SIGTERM, Forward::kNow), 0);
}

}  // namespace
}  // namespace kelto::testing

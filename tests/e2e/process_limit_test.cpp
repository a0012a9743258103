// The launcher under a process limit (a pids cgroup or `ulimit -u` does the
// same in a container): a service whose task cannot be started fails like
// any other start, and the failure page serves with the loops it could
// start. The system applies RLIMIT_NPROC to users other than root only, so
// the launcher runs as a user of its own here, which owns no other process
// on the machine (threads count as processes).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "launcher/failure_server/cpu_count.h"
#include "tests/support/emulation.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kAllStopped[] = "All Task Stopped. Please Restart.";

// Threads that the runtime makes besides the launcher's own: under
// ThreadSanitizer its first thread brings one of the sanitizer's with it.
#if defined(__SANITIZE_THREAD__)
constexpr unsigned kRuntimeThreads = 1;
#else
constexpr unsigned kRuntimeThreads = 0;
#endif

// A user ID that no account and no other test run uses.
uid_t PrivateUser() { return 0x50000000u + static_cast<uid_t>(::getpid() & 0xFFFFF); }

struct LimitCase {
  std::string name;
  // RLIMIT_NPROC. The launcher holds its main thread from the start, then
  // the service's child and its task, then the thread that takes its
  // signals; each limit leaves room for fewer than it would use.
  unsigned nproc;
  bool frontend;  // a frontend that would run at once and end
  // The lines besides the ordinary ones of a run.
  std::vector<std::string> extra_lines;
  // The limit leaves the page server fewer threads than the loops it asks
  // for, one per usable CPU: it is cut to the CPU count where that is lower.
  bool fewer_than_loops = false;
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class ProcessLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ProcessLimit, LauncherGoesOnToServeThePage) {
  KELTO_SKIP_UNDER_EMULATION(kEmulatedBounds);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the launcher as another user";
  const LimitCase& c = GetParam();
  unsigned nproc = c.nproc;
  if (c.fewer_than_loops) {
    // It asks for a thread per loop but the one it serves on itself, beside
    // the main thread and the one of the signals: as many as the CPUs.
    const unsigned cpus = UsableCpuCount();
    if (cpus < 2) GTEST_SKIP() << "needs 2 usable CPUs: on one the page server asks for no thread";
    nproc = std::min(nproc, cpus);
  }
  LauncherSandbox sandbox;
  fs::create_directories(sandbox.data() / "logs");
  WriteFile(sandbox.data() / "frontend" / "run", "#!/bin/sh\necho ran\n", 0755);
  WriteFile(sandbox.data() / "config.json", std::string(R"({"frontend": {"enable": )") +
                                                (c.frontend ? "true" : "false") +
                                                R"(, "entry": "/data/frontend/run",
                    "shell_log": {"file": "/data/logs/frontend.log"}},
                    "backend": {"enable": false}})");
  SandboxOptions options;
  options.user = PrivateUser();
  options.nproc = nproc + (nproc > 1 ? kRuntimeThreads : 0);
  sandbox.Start(options);

  ASSERT_TRUE(sandbox.WaitForLine(kAllStopped, 30s)) << sandbox.Stdout() << sandbox.Stderr();
  HttpReply reply = HttpGet(sandbox, 8080);
  EXPECT_EQ(reply.status, 502) << sandbox.Stdout() << sandbox.Stderr();
  EXPECT_TRUE(sandbox.Running()) << sandbox.Stdout();

  std::vector<std::string> want = {"Kelto Launcher Start.", "Load Config '/data/config.json'",
                                   "Config Loaded."};
  if (!c.frontend) want.push_back("Frontend Not Enable.");
  want.push_back("Backend Not Enable.");
  want.push_back("Launcher Sleeping.");
  want.insert(want.end(), c.extra_lines.begin(), c.extra_lines.end());
  want.push_back(kAllStopped);
  std::vector<std::string> lines = sandbox.Lines();
  // The frontend's line may come before "Launcher Sleeping.".
  std::sort(lines.begin(), lines.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want) << sandbox.Stdout();

  // A stop needs no thread of its own.
  sandbox.Signal(SIGTERM);
  std::optional<int> status = sandbox.WaitExit(9500ms);
  ASSERT_TRUE(status.has_value()) << "the launcher did not end: " << sandbox.Stdout();
  EXPECT_EQ(*status, 143);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProcessLimit,
    ::testing::Values(
        LimitCase{
            "NoThreadForTheSignals",
            1,
            false,
            {"Failed Take Signals As PID 1:  start thread: resource temporarily unavailable"}},
        LimitCase{"NoThreadForTheServiceTask",
                  2,
                  true,
                  {"failed start frontend or frontend exited with error:  "
                   "start task: resource temporarily unavailable"}},
        // The first child starts before any thread but the main one, and
        // its task relays its output itself: what the limit refuses then is
        // the thread of the signals, made once the services are started.
        LimitCase{
            "NoThreadForTheSignalsOnceTheServiceRuns",
            3,
            true,
            {"Failed Take Signals As PID 1:  start thread: resource temporarily unavailable"}},
        LimitCase{"FewerThreadsThanPageLoops", 3, false, {}, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelto::testing

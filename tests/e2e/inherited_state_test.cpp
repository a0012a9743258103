// The launcher started the way a careless parent can start it: with SIGCHLD
// ignored (which survives exec and makes the system collect children by
// itself), or with some of its standard descriptors closed (so that the
// first file it opens would take one of them). Either way the services' ends
// are seen and the console stays out of the services' logs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/emulation.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kAllStopped[] = "All Task Stopped. Please Restart.";

// A volume whose frontend is the script `body`, logging to
// /data/logs/frontend.log; the backend is off.
void PrepareVolume(LauncherSandbox& sandbox, const std::string& body) {
  WriteFile(sandbox.data() / "frontend" / "run", "#!/bin/sh\n" + body + "\n", 0755);
  fs::create_directories(sandbox.data() / "logs");
  WriteFile(sandbox.data() / "config.json",
            R"({"frontend": {"enable": true, "entry": "/data/frontend/run",
                             "shell_log": {"file": "/data/logs/frontend.log"}},
                "backend": {"enable": false}})");
}

struct SigchldCase {
  std::string name;
  bool pid1;
};
void PrintTo(const SigchldCase& c, std::ostream* os) { *os << c.name; }

class SigchldIgnored : public ::testing::TestWithParam<SigchldCase> {};

// The service ends with status 0, so no line of its own may show, and the
// launcher must see that end to go on to the failure page.
TEST_P(SigchldIgnored, ServiceEndIsSeenAndReportedAsItWas) {
  LauncherSandbox sandbox;
  PrepareVolume(sandbox, "echo fine");
  SandboxOptions options;
  options.sigchld_ignored = true;
  options.launcher_not_pid1 = !GetParam().pid1;
  sandbox.Start(options);
  ASSERT_TRUE(sandbox.WaitForLine(kAllStopped, 30s)) << sandbox.Stdout() << sandbox.Stderr();
  EXPECT_EQ(sandbox.Lines(), (std::vector<std::string>{
                                 "Kelto Launcher Start.",
                                 "Load Config '/data/config.json'",
                                 "Config Loaded.",
                                 "Backend Not Enable.",
                                 "Launcher Sleeping.",
                                 kAllStopped,
                             }));
  EXPECT_EQ(ReadFile(sandbox.data() / "logs" / "frontend.log"), "fine\n");
  EXPECT_EQ(HttpGet(sandbox, 8080).status, 502);
}

INSTANTIATE_TEST_SUITE_P(Table, SigchldIgnored,
                         ::testing::Values(SigchldCase{"AsPid1", true},
                                           SigchldCase{"NotPid1", false}),
                         [](const auto& info) { return info.param.name; });

struct ClosedCase {
  std::string name;
  std::vector<int> closed;
};
void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

class StandardDescriptorsClosed : public ::testing::TestWithParam<ClosedCase> {};

// The service fails, so the launcher prints a line about it and then "All
// Task Stopped.": neither may land in the service's log, and no file of the
// launcher may sit on a standard descriptor.
TEST_P(StandardDescriptorsClosed, ServiceLogHoldsOnlyTheServicesBytes) {
  KELTO_SKIP_UNDER_EMULATION(kEmulatedDescriptors);
  LauncherSandbox sandbox;
  PrepareVolume(sandbox, "printf 'service bytes\\n'; exit 3");
  SandboxOptions options;
  options.closed_fds = GetParam().closed;
  sandbox.Start(options);
  // The page is up once every console line has been written.
  ASSERT_EQ(HttpGet(sandbox, 8080).status, 502) << sandbox.Stderr();
  EXPECT_EQ(ReadFile(sandbox.data() / "logs" / "frontend.log"), "service bytes\n");
  for (int fd : GetParam().closed) {
    fs::path link = "/proc/" + std::to_string(sandbox.HostPid()) + "/fd/" + std::to_string(fd);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(link, ec), "/dev/null")
        << "descriptor " << fd << ": " << ec.message();
  }
  bool stdout_open =
      std::find(GetParam().closed.begin(), GetParam().closed.end(), 1) == GetParam().closed.end();
  if (stdout_open) {
    EXPECT_TRUE(sandbox.WaitForLine(
        "failed start frontend or frontend exited with error:  exit status 3", 0s))
        << sandbox.Stdout();
    EXPECT_TRUE(sandbox.WaitForLine(kAllStopped, 0s)) << sandbox.Stdout();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StandardDescriptorsClosed,
                         ::testing::Values(ClosedCase{"Stdout", {1}},
                                           ClosedCase{"StdinAndStderr", {0, 2}},
                                           ClosedCase{"AllThree", {0, 1, 2}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelto::testing

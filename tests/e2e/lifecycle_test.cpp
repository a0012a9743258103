// The launcher's main sequence and its two ends, through the real binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/emulation.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

// Each test writes its config into a fresh sandbox before starting the launcher, waits for the
// message that closes the expected sequence, and only then takes the output lines. Checks for
// order and for absent lines thus look at output that already reaches that message.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

size_t IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  // A line that is absent gives lines.size(), one past the last valid index, so it can never
  // compare as less than a line that was found.
  return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

TEST(Lifecycle, FatalConfigurationStartsNoServiceAndServesThePage) {
  LauncherSandbox sandbox;
  // The script leaves a file behind if it is ever run, which the last check looks for.
  WriteFile(sandbox.data() / "frontend" / "run", "#!/bin/sh\ntouch /data/frontend-ran\n", 0755);
  // Well-typed frontend, ill-typed backend: decoding goes on, loading fails.
  WriteFile(sandbox.data() / "config.json",
            R"({"frontend": {"enable": true, "entry": "/data/frontend/run"},
                "backend": {"enable": "true"}})");
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine("Program Dead By Fatal Error. Please Restart."))
      << sandbox.Stdout();
  EXPECT_EQ(HttpGet(sandbox, 8080, "/").status, 502);
  auto lines = sandbox.Lines();
  // Stops the test here on short output, since the next checks index lines directly.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "Load Config '/data/config.json'");
  // rfind from position 0 can match only at the start, so this compares the prefix and leaves the
  // error detail open.
  EXPECT_EQ(lines[2].rfind("failed parse 'config.json':  ", 0), 0u) << lines[2];
  EXPECT_FALSE(Has(lines, "Config Loaded."));
  EXPECT_FALSE(Has(lines, "Launcher Sleeping."));
  EXPECT_FALSE(std::filesystem::exists(sandbox.data() / "frontend-ran"));
}

TEST(Lifecycle, ServiceThatFailsAtOnceIsReportedBeforeAllTasksStopped) {
  KELTO_SKIP_UNDER_EMULATION(kEmulatedExecFailure);
  LauncherSandbox sandbox;
  // The entry is a directory, so executing it is refused with a permission error.
  WriteFile(sandbox.data() / "config.json",
            R"({"frontend": {"enable": true, "entry": "/data",
                             "shell_log": {"file": "/data/logs/frontend.log"}}})");
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.")) << sandbox.Stdout();
  auto lines = sandbox.Lines();
  const std::string failure =
      "failed start frontend or frontend exited with error:  fork/exec /data: permission denied";
  // Must hold first: the order check below needs a real index for the failure.
  ASSERT_TRUE(Has(lines, failure)) << sandbox.Stdout();
  EXPECT_LT(IndexOf(lines, failure), IndexOf(lines, "All Task Stopped. Please Restart."));
  EXPECT_LT(IndexOf(lines, "Backend Not Enable."), IndexOf(lines, "Launcher Sleeping."));
  EXPECT_EQ(lines.back(), "All Task Stopped. Please Restart.");
}

}  // namespace
}  // namespace kelto::testing

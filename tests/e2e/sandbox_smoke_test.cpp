// The sandbox itself: the launcher runs as PID 1 with the per-test volume.
#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

TEST(Sandbox, LauncherRunsAsItsOwnStartLine) {
  LauncherSandbox sandbox;
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine("Kelto Launcher Start.")) << sandbox.Stdout() << sandbox.Stderr();
  EXPECT_GT(sandbox.HostPid(), 1);
}

}  // namespace
}  // namespace kelto::testing

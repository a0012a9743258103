// The real launcher under valgrind's memory checker, as PID 1 of the
// sandbox, stopped by SIGTERM: once with a service running and once with
// the failure page up. Every error valgrind finds, and every leak it counts
// (definitely, indirectly and possibly lost), fails the run: valgrind then
// ends with status 1 in place of the launcher's 143. A thread still running
// at the exit, or one that makes the exit while another runs, leaves its
// thread-local storage "possibly lost": the stop ends every thread and
// exits on the main one.
//
// The launcher is linked statically, C library included, and valgrind
// follows the allocator only where it can put its own in place of the
// shared C library's (a static program's malloc goes unseen, even with
// --soname-synonyms=somalloc=NONE, and the static C library's own start-up
// shows as errors). So this runs the launcher's twin, the same objects
// linked against the shared C library (launcher_dynamic), where the build
// has one.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/proc_services.h"
#include "tests/support/emulation.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

constexpr char kValgrind[] = "/usr/bin/valgrind";

std::string LauncherUnderTest() {
#ifdef KELTO_LAUNCHER_DYNAMIC_BIN
  return KELTO_LAUNCHER_DYNAMIC_BIN;
#else
  return LauncherBinary().string();
#endif
}

// Memory still reachable at the end is not a leak: the launcher ends by
// _exit with its globals in use.
std::vector<std::string> UnderValgrind() {
  return {kValgrind,
          "--leak-check=full",
          "--show-leak-kinds=all",
          "--errors-for-leak-kinds=definite,indirect,possible",
          "--error-exitcode=1",
          "--vgdb=no",
          "--trace-children=no",
          LauncherUnderTest()};
}

void SkipWhereValgrindCannotRun() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the launcher of this build carries a sanitizer's runtime, which valgrind "
                  "cannot run under it";
#endif
  if (UnderEmulation()) {
    GTEST_SKIP() << "valgrind runs programs of this machine's own architecture only, and this "
                    "build's launcher runs under qemu-user-static";
  }
  if (::access(kValgrind, X_OK) != 0) {
    GTEST_SKIP() << "needs valgrind (the Debian package valgrind; 'make deps-test' installs it)";
  }
}

// Stops the launcher with SIGTERM and checks valgrind's verdict.
void StopAndCheck(LauncherSandbox& sandbox) {
  sandbox.Signal(SIGTERM);
  std::optional<int> status = sandbox.WaitExit();
  ASSERT_TRUE(status.has_value()) << "the launcher did not end:\n" << sandbox.Stdout();
  // Valgrind's report, once, with whatever fails.
  const std::string report = sandbox.Stderr();
  EXPECT_EQ(*status, 143) << "valgrind's status 1 means it counted an error or a leak";
  EXPECT_NE(report.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos) << report;
}

TEST(Valgrind, CleanWhenStoppedWithAServiceRunning) {
  SkipWhereValgrindCannotRun();
  if (IsSkipped()) return;
  LauncherSandbox sandbox;
  SandboxOptions options;
  options.command = UnderValgrind();
  StartWith(sandbox, ProcConfig("proc_trap_term"), options);
  ASSERT_TRUE(WaitForMarker(sandbox, "ready.frontend", kStateDeadline))
      << sandbox.Stdout() << sandbox.Stderr();
  ASSERT_TRUE(sandbox.WaitForLine("Launcher Sleeping.")) << sandbox.Stdout();
  StopAndCheck(sandbox);
}

TEST(Valgrind, CleanWhenStoppedServingThePage) {
  SkipWhereValgrindCannotRun();
  if (IsSkipped()) return;
  LauncherSandbox sandbox;
  SandboxOptions options;
  options.command = UnderValgrind();
  StartWith(sandbox,
            R"({"frontend": {"enable": true, "entry": "/usr/bin/true", "listen": "127.0.0.1:8080",
                "shell_log": {"file": "/data/logs/frontend.log"}}, "backend": {"enable": false}})",
            options);
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.")) << sandbox.Stdout();
  EXPECT_EQ(HttpGet(sandbox, 8080, "/").status, 502);
  StopAndCheck(sandbox);
}

}  // namespace
}  // namespace kelto::testing

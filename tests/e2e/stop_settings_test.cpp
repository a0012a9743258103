// The stop's signal and grace set per service ("stop_signal",
// "stop_grace_seconds"): each service's group gets its own signal, and
// nothing else of the stop; the SIGKILL comes when the longest grace among
// the services still running is over, and not before.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/proc_services.h"
#include "tests/support/emulation.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

using Clock = std::chrono::steady_clock;

// One service's part of the configuration.
struct ServiceStop {
  std::string signal;    // "stop_signal", as written; empty: left out
  int grace = -1;        // "stop_grace_seconds"; -1: left out
  bool runs_on = false;  // the service runs on after its signal, until killed
};

std::string ServiceConfig(const ServiceStop& stop, const char* log) {
  std::string text = "{\"enable\": true, \"entry\": \"" +
                     TestProgram("proc_stop_signals").string() +
                     "\", \"listen\": \"/data/marks\", \"wwwroot\": \"/data/marks\", "
                     "\"shell_log\": {\"file\": \"/data/logs/" +
                     log + "\"}";
  if (!stop.signal.empty()) text += ", \"stop_signal\": \"" + stop.signal + "\"";
  if (stop.grace >= 0) text += ", \"stop_grace_seconds\": " + std::to_string(stop.grace);
  return text + "}";
}

std::string Config(const ServiceStop& frontend, const ServiceStop& backend) {
  return "{\"frontend\": " + ServiceConfig(frontend, "frontend.log") +
         ", \"backend\": " + ServiceConfig(backend, "backend.log") + "}";
}

void StartBoth(LauncherSandbox& sandbox, const ServiceStop& frontend, const ServiceStop& backend,
               bool pid1) {
  SandboxOptions options;
  options.launcher_not_pid1 = !pid1;
  std::filesystem::create_directories(sandbox.data() / "marks");
  if (frontend.runs_on) WriteFile(sandbox.data() / "marks" / "runs_on.frontend", "");
  if (backend.runs_on) WriteFile(sandbox.data() / "marks" / "runs_on.backend", "");
  StartWith(sandbox, Config(frontend, backend), options);
  ASSERT_TRUE(WaitForMarker(sandbox, "ready.frontend")) << sandbox.Stdout() << sandbox.Stderr();
  ASSERT_TRUE(WaitForMarker(sandbox, "ready.backend")) << sandbox.Stdout() << sandbox.Stderr();
}

struct PlaceCase {
  std::string name;
  bool pid1;
};
void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class StopSignalOfAService : public ::testing::TestWithParam<PlaceCase> {};

// The frontend is stopped with SIGQUIT (as a server that finishes its
// requests on it would be), the backend, which names none, with the
// launcher's own SIGTERM; neither gets the other's signal as well.
TEST_P(StopSignalOfAService, EachGroupGetsItsOwnSignalOnly) {
  if (!GetParam().pid1) KELTO_SKIP_UNDER_EMULATION(kEmulatedSubreaper);
  LauncherSandbox sandbox;
  StartBoth(sandbox, {"SIGQUIT"}, {}, GetParam().pid1);
  sandbox.Signal(SIGTERM);
  ASSERT_TRUE(WaitForMarker(sandbox, "got.frontend")) << sandbox.Stdout() << sandbox.Stderr();
  ASSERT_TRUE(WaitForMarker(sandbox, "got.backend")) << sandbox.Stdout() << sandbox.Stderr();
  WriteFile(sandbox.data() / "marks" / "end.frontend", "");
  WriteFile(sandbox.data() / "marks" / "end.backend", "");
  std::optional<int> status = sandbox.WaitExit(kStopBound);
  ASSERT_TRUE(status.has_value()) << "the launcher did not end: " << sandbox.Stdout();
  EXPECT_EQ(*status, 143);
  EXPECT_EQ(ReadFile(sandbox.data() / "logs" / "frontend.log"),
            "waiting for a stop signal\ngot SIGQUIT\n");
  EXPECT_EQ(ReadFile(sandbox.data() / "logs" / "backend.log"),
            "waiting for a stop signal\ngot SIGTERM\n");
  EXPECT_EQ(CountOf(sandbox.Lines(), kStopLine), 1) << sandbox.Stdout();
}

INSTANTIATE_TEST_SUITE_P(Launcher, StopSignalOfAService,
                         ::testing::Values(PlaceCase{"AsPid1", true},
                                           PlaceCase{"UnderInit", false}),
                         [](const auto& info) { return info.param.name; });

struct GraceCase {
  std::string name;
  ServiceStop frontend, backend;
  // When the SIGKILL may come, at the earliest and, with the last output's
  // time and a loaded machine's margin, at the latest, after the signal.
  std::chrono::milliseconds earliest, latest;
  // Which services the SIGKILL ended.
  bool frontend_killed, backend_killed;
};
void PrintTo(const GraceCase& c, std::ostream* os) { *os << c.name; }

class StopGraceOfAService : public ::testing::TestWithParam<GraceCase> {};

// Services that run on after their signal are killed when the longest grace
// among the services still running is over: not before it, and well before
// it would be much later.
TEST_P(StopGraceOfAService, KillComesWhenTheLongestGraceOfThoseRunningIsOver) {
  const GraceCase& c = GetParam();
  LauncherSandbox sandbox;
  StartBoth(sandbox, c.frontend, c.backend, true);
  const auto signalled = Clock::now();
  sandbox.Signal(SIGTERM);
  // A service that does not run on ends as soon as it has its signal. With
  // no grace at all the SIGKILL may come before it could note the signal.
  for (const char* svc : {"frontend", "backend"}) {
    if (c.earliest > 0s) {
      ASSERT_TRUE(WaitForMarker(sandbox, std::string("got.") + svc)) << sandbox.Stdout();
    }
    WriteFile(sandbox.data() / "marks" / (std::string("end.") + svc), "");
  }
  std::optional<int> status = sandbox.WaitExit(c.latest + 5s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
  ASSERT_TRUE(status.has_value()) << "the launcher did not end: " << sandbox.Stdout();
  EXPECT_EQ(*status, 143);
  std::printf("the stop took %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_GE(took, c.earliest) << sandbox.Stdout();
  EXPECT_LT(took, c.latest) << sandbox.Stdout();
  const std::string killed = "exited with error:  signal: killed";
  EXPECT_EQ(Contains(sandbox.Lines(), "failed start frontend or frontend " + killed),
            c.frontend_killed)
      << sandbox.Stdout();
  EXPECT_EQ(Contains(sandbox.Lines(), "failed start backend or backend " + killed),
            c.backend_killed)
      << sandbox.Stdout();
}

// The latest bounds leave the 2 s for the last output and 2.5 s for a
// loaded machine, as the stop's own test does (7 s of a 9.5 s bound).
INSTANTIATE_TEST_SUITE_P(
    Table, StopGraceOfAService,
    ::testing::Values(
        // Longer than the launcher's 5 s: measured from the signal.
        GraceCase{"LongerThanTheLaunchers", {"", 7, true}, {"", 7, true}, 7s, 11500ms, true, true},
        // Both run on: the longer of the two.
        GraceCase{"TheLongerOfTwo", {"", 6, true}, {"", 8, true}, 8s, 12500ms, true, true},
        // One without its own counts with the launcher's 5 s.
        GraceCase{"OneWithoutItsOwn", {"", 3, true}, {"", -1, true}, 5s, 9500ms, true, true},
        // The one with the long grace ends at once: the short one's counts.
        GraceCase{
            "OnlyThoseStillRunning", {"", 30, false}, {"", 6, true}, 6s, 10500ms, false, true},
        // No grace at all: killed at once, before the launcher's 5 s.
        GraceCase{"None", {"", 0, true}, {"QUIT", 0, true}, 0s, 4s, true, true}),
    [](const auto& info) { return info.param.name; });

// A value the launcher cannot use is fatal, as every configuration error
// is: a typo never changes a stop in silence.
TEST(StopSettings, ValueThatCannotBeUsedIsAFatalConfigurationError) {
  struct Case {
    std::string service;
    std::string error;
  };
  const Case cases[] = {
      {R"({"enable": true, "entry": "/bin/true", "stop_signal": "SIGKIL"})",
       "failed parse 'config.json':  cannot use string \"SIGKIL\" as stop signal (QUIT, TERM, INT, "
       "HUP, USR1, USR2 or WINCH) for frontend.stop_signal at line 1, column 68"},
      {R"({"enable": true, "entry": "/bin/true", "stop_grace_seconds": 7200})",
       "failed parse 'config.json':  cannot use number 7200 as whole seconds from 0 to 3600 for "
       "frontend.stop_grace_seconds at line 1, column 75"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    LauncherSandbox sandbox;
    StartWith(sandbox, "{\"frontend\": " + c.service + "}");
    ASSERT_TRUE(sandbox.WaitForLine("Program Dead By Fatal Error. Please Restart."))
        << sandbox.Stdout() << sandbox.Stderr();
    std::vector<std::string> lines = sandbox.Lines();
    lines.resize(4);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"Kelto Launcher Start.", "Load Config '/data/config.json'",
                                        c.error, "Program Dead By Fatal Error. Please Restart."}));
  }
}

}  // namespace
}  // namespace kelto::testing

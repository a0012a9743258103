// The frontend and backend services through the real launcher: which are
// started, what each child sees, how their runs are reported, and the
// failure page once every service has ended.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/emulation.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

// A configuration with the given frontend and backend objects.
std::string Config(const std::string& frontend, const std::string& backend) {
  // Both arguments are pasted in as raw JSON, so each must be a complete object. Two disabled
  // services give {"frontend": {"enable": false}, "backend": {"enable": false}}.
  return R"({"frontend": )" + frontend + R"(, "backend": )" + backend + "}";
}

// Builds an enabled service with only an entry and a log file; listen, wwwroot and backend_proxy
// stay unset unless `extra` adds them. `extra` lands right after the closed shell_log object, so
// it must begin with its own comma. Nothing is escaped: a quote or backslash in `entry` or `log`
// would break the JSON.
std::string Service(const std::string& entry, const std::string& log,
                    const std::string& extra = "") {
  return R"({"enable": true, "entry": ")" + entry + R"(", "shell_log": {"file": ")" + log +
         R"("})" + extra + "}";
}

constexpr char kDisabled[] = R"({"enable": false})";

// The entry is executed directly, not handed to a shell, so the file needs both the interpreter
// line and the execute bits of 0755.
void WriteScript(const std::filesystem::path& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body + "\n", 0755);
}

TEST(Services, BothDisabledPrintExactlyTheSevenLinesAndServeThePage) {
  LauncherSandbox sandbox;
  WriteFile(sandbox.data() / "config.json", Config(kDisabled, kDisabled));
  sandbox.Start();
  // This is the last line the run is expected to print, so once it is there the captured output
  // can be compared as a whole.
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.")) << sandbox.Stdout();
  HttpReply reply = HttpGet(sandbox, 8080, "/");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, ReadFile(sandbox.rel() / "failure.html"));
  // The vectors are compared element by element: an extra, missing or reordered line fails the
  // test, not just a wrong text.
  EXPECT_EQ(sandbox.Lines(), (std::vector<std::string>{
                                 "Kelto Launcher Start.",
                                 "Load Config '/data/config.json'",
                                 "Config Loaded.",
                                 "Frontend Not Enable.",
                                 "Backend Not Enable.",
                                 "Launcher Sleeping.",
                                 "All Task Stopped. Please Restart.",
                             }));
}

// No config.json is written here, so the launcher has to create its own and then load it. The
// created one enables the frontend: its log holds the placeholder's output, and "Frontend Not
// Enable." is absent from the expected lines, while the backend is reported as disabled.
TEST(Services, FreshVolumeRunsThePlaceholderThenServesThePage) {
  LauncherSandbox sandbox;
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.")) << sandbox.Stdout();
  HttpReply reply = HttpGet(sandbox, 8080, "/");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(sandbox.Lines(), (std::vector<std::string>{
                                 "Kelto Launcher Start.",
                                 "Initializing Container...",
                                 "Container Initialized. Please Edit 'config.json'.",
                                 "Load Config '/data/config.json'",
                                 "Config Loaded.",
                                 "Backend Not Enable.",
                                 "Launcher Sleeping.",
                                 "All Task Stopped. Please Restart.",
                             }));
  EXPECT_EQ(ReadFile(sandbox.data() / "logs" / "frontend.log"), "Kelto Frontend Start...\n");
}

TEST(Services, EachChildSeesExactlyItsVariablesAndItsEntryAsArgumentZero) {
  KELTO_SKIP_UNDER_EMULATION(kEmulatedEnvironment);
  LauncherSandbox sandbox;
  const std::string probe = TestProgram("svc_probe").string();
  // Every frontend setting gets a distinct value, so a variable filled from the wrong setting
  // shows up in the log. Both services run the same probe but write to separate logs, which keeps
  // what each child saw apart.
  WriteFile(sandbox.data() / "config.json",
            Config(R"({"enable": true, "entry": ")" + probe + R"(", "listen": "127.0.0.1:9090",
                      "wwwroot": "/data/wwwroot",
                      "backend_proxy": {"prefix": "/api", "target": "http://127.0.0.1:9091"},
                      "shell_log": {"file": "/data/logs/frontend.log"}})",
                   R"({"enable": true, "entry": ")" + probe + R"(", "listen": ":9091",
                      "shell_log": {"file": "/data/logs/backend.log"}})"));
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.")) << sandbox.Stdout();
  EXPECT_EQ(ReadFile(sandbox.data() / "logs" / "frontend.log"),
            "argv0=" + probe +
                "\n"
                "env:listen=127.0.0.1:9090\n"
                "env:wwwroot=/data/wwwroot\n"
                "env:backend_prefix=/api\n"
                "env:backend_target=http://127.0.0.1:9091\n");
  // The backend gets its listen address and none of the frontend's other three variables.
  // Comparing the whole log, instead of searching it, is what catches an additional one.
  EXPECT_EQ(ReadFile(sandbox.data() / "logs" / "backend.log"),
            "argv0=" + probe + "\nenv:listen=:9091\n");
  // The enabled frontend's address is the page's.
  EXPECT_EQ(HttpGet(sandbox, 9090, "/").status, 502);
}

// Service() leaves out all four settings. The variables must still be present with empty values:
// "env:listen=" in the log stands for a variable that is set but empty, which a program can tell
// from one that is not set.
TEST(Services, EmptySettingsStillGiveTheFrontendItsFourVariables) {
  KELTO_SKIP_UNDER_EMULATION(kEmulatedEnvironment);
  LauncherSandbox sandbox;
  const std::string probe = TestProgram("svc_probe").string();
  WriteFile(sandbox.data() / "config.json",
            Config(Service(probe, "/data/logs/frontend.log"), kDisabled));
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.")) << sandbox.Stdout();
  EXPECT_EQ(
      ReadFile(sandbox.data() / "logs" / "frontend.log"),
      "argv0=" + probe + "\nenv:listen=\nenv:wwwroot=\nenv:backend_prefix=\nenv:backend_target=\n");
}

struct EntryCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  std::string name;
  std::string entry;     // the frontend's entry
  std::string expected;  // the line the launcher prints for it
};

class FrontendEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(FrontendEntry, IsReportedByItsLine) {
  // Only the cases whose expected line holds "fork/exec", Directory and NotExecutable, are skipped
  // under emulation. The other three still run there.
  if (GetParam().expected.find("fork/exec") != std::string::npos) {
    KELTO_SKIP_UNDER_EMULATION(kEmulatedExecFailure);
  }
  LauncherSandbox sandbox;
  // One volume serves every case of the table: this file, without execute bits, is for
  // NotExecutable, the directory for Directory, and the script below for NameNotInPath. Without
  // them those entries would be missing and not get as far as a failed start.
  WriteFile(sandbox.data() / "plain.txt", "not a program\n", 0644);
  std::filesystem::create_directories(sandbox.data() / "frontend");
  // Executable on purpose: it could run if the launcher took bare names from its working
  // directory, so the expected failure shows that only PATH counts for running.
  WriteFile(sandbox.data() / "svcname", "#!/bin/sh\necho ran from the working directory\n", 0755);
  WriteFile(sandbox.data() / "config.json",
            Config(Service(GetParam().entry, "/data/logs/frontend.log"), kDisabled));
  SandboxOptions options;
  // Makes the bare name "svcname" refer to the script in the volume when the launcher checks
  // whether the entry is present.
  options.cwd = "/data";
  sandbox.Start(options);
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.")) << sandbox.Stdout();
  // No time to wait is needed: the services have ended by now, so their lines must already be in
  // the output.
  EXPECT_TRUE(sandbox.WaitForLine(GetParam().expected, 0s)) << sandbox.Stdout();
}

INSTANTIATE_TEST_SUITE_P(
    Entries, FrontendEntry,
    ::testing::Values(
        EntryCase{"Empty", "", "frontend entrypoint not exists"},
        EntryCase{"Missing", "/data/frontend/nothing", "frontend entrypoint not exists"},
        EntryCase{"Directory", "/data/frontend",
                  "failed start frontend or frontend exited with error:  fork/exec /data/frontend: "
                  "permission denied"},
        EntryCase{
            "NotExecutable", "/data/plain.txt",
            "failed start frontend or frontend exited with error:  fork/exec /data/plain.txt: "
            "permission denied"},
        // Present in the working directory, but not in the launcher's PATH.
        EntryCase{"NameNotInPath", "svcname",
                  "failed start frontend or frontend exited with error:  exec: \"svcname\": "
                  "executable file not found in $PATH"}),
    [](const auto& info) { return info.param.name; });

TEST(Services, NameWithoutSlashIsRunFromTheLaunchersPath) {
  LauncherSandbox sandbox;
  // The only copy that can produce the expected log text; the file of the same name in the working
  // directory is empty and not executable.
  WriteScript(sandbox.data() / "bin" / "svcname", "echo found through PATH");
  WriteFile(sandbox.data() / "svcname", "", 0644);  // the presence test looks here
  WriteFile(sandbox.data() / "config.json",
            Config(Service("svcname", "/data/logs/frontend.log"), kDisabled));
  SandboxOptions options;
  options.cwd = "/data";
  options.env = {"PATH=/data/bin:/usr/bin:/bin"};
  sandbox.Start(options);
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.")) << sandbox.Stdout();
  EXPECT_EQ(ReadFile(sandbox.data() / "logs" / "frontend.log"), "found through PATH\n");
  for (const auto& line : sandbox.Lines()) EXPECT_EQ(line.find("failed start"), std::string::npos);
}

TEST(Services, LauncherWaitsForTheBackendAfterTheFrontendFailed) {
  LauncherSandbox sandbox;
  WriteScript(sandbox.data() / "frontend" / "run", "echo frontend going down; exit 2");
  // The backend polls for a file in the shared volume, so the test, not a timer, decides when it
  // ends.
  WriteScript(
      sandbox.data() / "backend" / "run",
      "echo backend up\nwhile [ ! -e /data/stop-backend ]; do sleep 0.05; done\necho backend done");
  WriteFile(sandbox.data() / "config.json",
            Config(Service("/data/frontend/run", "/data/logs/frontend.log"),
                   Service("/data/backend/run", "/data/logs/backend.log")));
  sandbox.Start();
  ASSERT_TRUE(
      sandbox.WaitForLine("failed start frontend or frontend exited with error:  exit status 2"))
      << sandbox.Stdout();
  ASSERT_TRUE(sandbox.WaitForLine("Launcher Sleeping."));
  // The backend still runs: no page, and the launcher keeps sleeping.
  EXPECT_FALSE(sandbox.WaitForLine("All Task Stopped. Please Restart.", 1s));
  // With no "listen" configured the page belongs on port 8080, and nothing may accept connections
  // there while a service runs.
  EXPECT_EQ(sandbox.Connect(8080, 0ms), -1);
  WriteFile(sandbox.data() / "stop-backend", "");
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.")) << sandbox.Stdout();
  EXPECT_EQ(HttpGet(sandbox, 8080, "/").status, 502);
  EXPECT_EQ(ReadFile(sandbox.data() / "logs" / "frontend.log"), "frontend going down\n");
  EXPECT_EQ(ReadFile(sandbox.data() / "logs" / "backend.log"), "backend up\nbackend done\n");
  // The frontend was run once: one line of its output, one failure line.
  int failures = 0;
  // rfind with position 0 matches only at the start of the line, and the comparison adds 1 or 0.
  for (const auto& line : sandbox.Lines()) failures += line.rfind("failed start frontend", 0) == 0;
  EXPECT_EQ(failures, 1);
}

TEST(Services, BothServicesEndingAtOnceAlwaysLeadToThePage) {
  // Each child is made while the other service's task and relay make their
  // own system calls, and both end at once: every time, both ends are told
  // and the page follows. Several launchers run at once, so that their
  // starts overlap in every order; this test starts them one after another.
  constexpr int kAtOnce = 8;
  constexpr int kRounds = 16;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<LauncherSandbox>> sandboxes;
    for (int i = 0; i < kAtOnce; ++i) {
      auto sandbox = std::make_unique<LauncherSandbox>();
      WriteScript(sandbox->data() / "frontend" / "run", "echo frontend going down; exit 3");
      WriteScript(sandbox->data() / "backend" / "run", "echo backend going down; exit 4");
      WriteFile(sandbox->data() / "config.json",
                Config(Service("/data/frontend/run", "/data/logs/frontend.log"),
                       Service("/data/backend/run", "/data/logs/backend.log")));
      sandbox->Start();
      sandboxes.push_back(std::move(sandbox));
    }
    for (auto& sandbox : sandboxes) {
      // One launcher that never puts the page up is enough to tell.
      ASSERT_TRUE(sandbox->WaitForLine("All Task Stopped. Please Restart."))
          << "round " << round << ":\n"
          << sandbox->Stdout()
          << (UnderEmulation() ? std::string("\n") + kEmulatorForkDeadlock : "");
      EXPECT_TRUE(sandbox->WaitForLine(
          "failed start frontend or frontend exited with error:  exit status 3", 0s));
      EXPECT_TRUE(sandbox->WaitForLine(
          "failed start backend or backend exited with error:  exit status 4", 0s));
    }
  }
}

TEST(Services, ServiceEndedBySignalIsReported) {
  LauncherSandbox sandbox;
  // $$ is the shell's own PID, so the launcher's direct child dies by the signal. Killing a
  // process below the shell would instead let the shell end with an ordinary exit status. The line
  // echoed just before must still reach the log.
  WriteScript(sandbox.data() / "backend" / "run", "echo about to die; kill -KILL $$");
  WriteFile(sandbox.data() / "config.json",
            Config(kDisabled, Service("/data/backend/run", "/data/logs/backend.log")));
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.")) << sandbox.Stdout();
  EXPECT_TRUE(
      sandbox.WaitForLine("failed start backend or backend exited with error:  signal: killed", 0s))
      << sandbox.Stdout();
  EXPECT_EQ(ReadFile(sandbox.data() / "logs" / "backend.log"), "about to die\n");
}

TEST(Services, BothServicesNamingOneLogFileShareIt) {
  // The frontend writes 17,890 bytes (10 lines of 16, 90 of 17, 900 of 18) and the backend 16,890,
  // together far below the limit.
  LauncherSandbox sandbox;
  // Each writes 1,000 lines; with a 1 MiB limit nothing rotates, so the one
  // file must hold every line of both, each line whole (each service's
  // output stays below one relay read, so reads end at line ends).
  WriteScript(sandbox.data() / "frontend" / "run",
              "i=0; while [ $i -lt 1000 ]; do echo \"frontend line $i\"; i=$((i+1)); done");
  WriteScript(sandbox.data() / "backend" / "run",
              "i=0; while [ $i -lt 1000 ]; do echo \"backend line $i\"; i=$((i+1)); done");
  // The backend reaches the same file through "/data/logs/../logs", so the two settings differ as
  // text. Comparing the strings alone would not reveal that the services share a log.
  WriteFile(sandbox.data() / "config.json",
            Config(R"({"enable": true, "entry": "/data/frontend/run",
                      "shell_log": {"file": "/data/logs/site.log", "max_size": 1}})",
                   R"({"enable": true, "entry": "/data/backend/run",
                      "shell_log": {"file": "/data/logs/../logs/site.log", "max_size": 1}})"));
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.")) << sandbox.Stdout();
  std::string text = ReadFile(sandbox.data() / "logs" / "site.log");
  int frontend = 0, backend = 0;
  size_t start = 0;
  // `start` stays one past the last newline found. The order between the services is left open;
  // only the form of each line and the totals matter.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    if (line.rfind("frontend line ", 0) == 0)
      ++frontend;
    else if (line.rfind("backend line ", 0) == 0)
      ++backend;
    else
      ADD_FAILURE() << "mixed or foreign line: " << line;
  }
  // The totals catch what the prefix check lets through: a backend line glued onto a frontend line
  // counts once, as frontend, and leaves the backend short of 1000.
  EXPECT_EQ(frontend, 1000);
  EXPECT_EQ(backend, 1000);
  // Text after the last newline never enters the loop, so this is what detects an unfinished line
  // at the end.
  EXPECT_EQ(start, text.size());
}

TEST(Services, LongRunningFrontendKeepsTheLauncherSleeping) {
  LauncherSandbox sandbox;
  WriteScript(sandbox.data() / "frontend" / "run",
              "while [ ! -e /data/stop ]; do sleep 0.05; done");
  WriteFile(sandbox.data() / "config.json",
            Config(Service("/data/frontend/run", "/data/logs/frontend.log"), kDisabled));
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine("Launcher Sleeping.")) << sandbox.Stdout();
  // A passing run spends the full second here, since the check is that the line does not come.
  EXPECT_FALSE(sandbox.WaitForLine("All Task Stopped. Please Restart.", 1s));
  EXPECT_EQ(sandbox.Connect(8080, 0ms), -1);
  // Ends the script's loop; the page may be served only after that.
  WriteFile(sandbox.data() / "stop", "");
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.")) << sandbox.Stdout();
  EXPECT_EQ(HttpGet(sandbox, 8080, "/").status, 502);
}

}  // namespace
}  // namespace kelto::testing

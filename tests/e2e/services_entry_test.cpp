// A service entry given as a bare name, through the real launcher: the
// launcher's PATH makes it present, and one found nowhere is still reported
// as missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/emulation.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

struct BareNameCase {
  std::string name;
  std::string entry;
  std::string line;  // the line the launcher prints for it; empty: none
  std::string log;   // what the frontend's log holds once the service ended
};

class BareNameEntry : public ::testing::TestWithParam<BareNameCase> {};

std::string SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string sorted;
  for (const std::string& line : lines) sorted += line + "\n";
  return sorted;
}

TEST_P(BareNameEntry, CountsAsPresentWhenThePathFindsIt) {
  LauncherSandbox sandbox;
  WriteFile(sandbox.data() / "config.json",
            R"({"frontend": {"enable": true, "entry": ")" + GetParam().entry +
                R"(", "shell_log": {"file": "/data/logs/frontend.log"}},
                "backend": {"enable": false}})");
  SandboxOptions options;
  // The working directory "/" holds no file of the name.
  options.env = {"PATH=/usr/bin:" + TestProgram("svc_probe").parent_path().string() + ":/bin"};
  sandbox.Start(options);
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.")) << sandbox.Stdout();
  std::vector<std::string> about_frontend;
  for (const std::string& line : sandbox.Lines()) {
    if (line.find("frontend") != std::string::npos) about_frontend.push_back(line);
  }
  const std::vector<std::string> expected = GetParam().line.empty()
                                                ? std::vector<std::string>{}
                                                : std::vector<std::string>{GetParam().line};
  EXPECT_EQ(about_frontend, expected) << sandbox.Stdout();
  if (GetParam().log.empty()) {
    EXPECT_FALSE(std::filesystem::exists(sandbox.data() / "logs" / "frontend.log"));
  } else {
    std::string log = ReadFile(sandbox.data() / "logs" / "frontend.log");
    std::string want = GetParam().log;
    if (UnderEmulation()) {
      // The emulator rebuilds the environment in another order: the same
      // lines, in any order.
      log = SortedLines(log);
      want = SortedLines(want);
    }
    EXPECT_EQ(log, want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, BareNameEntry,
    ::testing::Values(
        // Argument zero is the entry as written, not the path that was found.
        BareNameCase{"FoundInPath", "svc_probe", "",
                     "argv0=svc_probe\nenv:listen=\nenv:wwwroot=\nenv:backend_prefix=\n"
                     "env:backend_target=\n"},
        BareNameCase{"FoundNowhere", "no_such_service", "frontend entrypoint not exists", ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelto::testing

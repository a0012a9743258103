// Loading "/data/config.json" through the real launcher: what the console
// shows for a usable file, for a file that cannot be read or parsed, and
// where the failure page goes after each kind of fatal error.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

const char kStart[] = "Kelto Launcher Start.";
const char kLoadConfig[] = "Load Config '/data/config.json'";
const char kLoaded[] = "Config Loaded.";
const char kFrontendOff[] = "Frontend Not Enable.";
const char kBackendOff[] = "Backend Not Enable.";
const char kSleeping[] = "Launcher Sleeping.";
const char kAllStopped[] = "All Task Stopped. Please Restart.";
const char kDead[] = "Program Dead By Fatal Error. Please Restart.";

const std::string kParseFailed = "failed parse 'config.json':  ";
const std::string kReadFailed = "failed read file 'config.json':  ";

// Both services off, every other key set, so that no service program runs.
const char kBothDisabled[] = R"({
  "frontend": {
    "enable": false,
    "entry": "/data/frontend/KeltoFrontend",
    "listen": ":9090",
    "wwwroot": "/data/wwwroot",
    "backend_proxy": {"prefix": "/api", "target": "http://127.0.0.1:8081"},
    "shell_log": {"file": "/data/logs/frontend.log", "max_size": 10, "max_age": 30,
                  "max_backups": 10, "use_local_time": false, "compress_history": true}
  },
  "backend": {"enable": false, "entry": "/data/backend/backend", "listen": "127.0.0.1:8081"}
}
)";

const char kPage[] = "<h1>config load test page</h1>\n";

// Starts the launcher on the volume as the test has filled it. /rel holds
// only the failure page: with a configuration present nothing else of it is
// read.
void StartWithPage(LauncherSandbox& sandbox, SandboxOptions options = {}) {
  options.packaged_rel = false;
  WriteFile(sandbox.rel() / "failure.html", kPage);
  sandbox.Start(options);
}

struct LoadCase {
  std::string name;
  std::string config;  // the bytes of /data/config.json
  // The console lines after "Load Config ...": the error line, or empty for
  // a file that loads.
  std::string error_line;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

std::vector<LoadCase> LoadCases() {
  return {
      {"BothDisabled", kBothDisabled, ""},
      {"Null", "null\n", ""},
      {"EmptyObject", "{}", ""},
      {"OtherLetterCase", R"({"FRONTEND":{"Enable":false},"Backend":{"ENABLE":null},"x":[{}]})",
       ""},
      {"Empty", "", kParseFailed + "unexpected end of input at line 1, column 1: expected a value"},
      {"Blank", "  \n  ",
       kParseFailed + "unexpected end of input at line 2, column 3: expected a value"},
      {"ByteOrderMark", "\xEF\xBB\xBF{}",
       kParseFailed + "unexpected character U+FEFF at line 1, column 1: expected a value"},
      {"SecondObject", R"({"frontend":{"enable":false}} {})",
       kParseFailed +
           "unexpected character '{' at line 1, column 31: expected the end of the text after the "
           "root value"},
      {"TrailingComma", "{\n  \"frontend\": {\"enable\": false},\n}\n",
       kParseFailed +
           "unexpected character '}' at line 3, column 1: expected a member name in double quotes"},
      {"ArrayRoot", "[]",
       kParseFailed + "cannot use array as object for the root value at line 1, column 1"},
      {"IntegerOutOfRange", "{\"frontend\": {\n  \"shell_log\": {\"max_size\": 2147483648}}}",
       kParseFailed +
           "cannot use number 2147483648 as 32-bit integer for frontend.shell_log.max_size at "
           "line 2, column 29"},
      {"EnableAsString", R"({"frontend":{"enable":"true"}})",
       kParseFailed + "cannot use string as boolean for frontend.enable at line 1, column 23"},
  };
}

class ConfigLoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ConfigLoadTest, ConsoleShowsTheOutcome) {
  const LoadCase& c = GetParam();
  LauncherSandbox sandbox;
  WriteFile(sandbox.data() / "config.json", c.config);
  StartWithPage(sandbox);
  std::vector<std::string> want;
  if (c.error_line.empty()) {
    want = {kStart, kLoadConfig, kLoaded, kFrontendOff, kBackendOff, kSleeping, kAllStopped};
  } else {
    want = {kStart, kLoadConfig, c.error_line, kDead};
  }
  ASSERT_TRUE(sandbox.WaitForLine(want.back())) << sandbox.Stdout() << sandbox.Stderr();
  std::vector<std::string> lines = sandbox.Lines();
  ASSERT_GE(lines.size(), want.size()) << sandbox.Stdout();
  lines.resize(want.size());
  EXPECT_EQ(lines, want);
  // The volume is left as the test made it: an existing configuration means
  // no first-run initialisation.
  EXPECT_EQ(ReadFile(sandbox.data() / "config.json"), c.config);
  EXPECT_FALSE(std::filesystem::exists(sandbox.data() / "frontend"));
}

INSTANTIATE_TEST_SUITE_P(Table, ConfigLoadTest, ::testing::ValuesIn(LoadCases()),
                         [](const ::testing::TestParamInfo<LoadCase>& info) {
                           return info.param.name;
                         });

// The first lines of a run that could not read its configuration.
std::vector<std::string> ReadFailureLines(LauncherSandbox& sandbox) {
  EXPECT_TRUE(sandbox.WaitForLine(kDead)) << sandbox.Stdout() << sandbox.Stderr();
  std::vector<std::string> lines = sandbox.Lines();
  if (lines.size() > 4) lines.resize(4);
  return lines;
}

TEST(ConfigLoadReadError, ConfigIsADirectory) {
  LauncherSandbox sandbox;
  std::filesystem::create_directory(sandbox.data() / "config.json");
  StartWithPage(sandbox);
  EXPECT_EQ(
      ReadFailureLines(sandbox),
      (std::vector<std::string>{kStart, kLoadConfig,
                                kReadFailed + "read /data/config.json: is a directory", kDead}));
}

TEST(ConfigLoadReadError, ConfigIsUnreadable) {
  LauncherSandbox sandbox;
  WriteFile(sandbox.data() / "config.json", "{}", 0);
  SandboxOptions options;
  options.drop_capabilities = true;
  StartWithPage(sandbox, options);
  EXPECT_EQ(
      ReadFailureLines(sandbox),
      (std::vector<std::string>{kStart, kLoadConfig,
                                kReadFailed + "open /data/config.json: permission denied", kDead}));
}

// After a value-kind error the well-typed members are stored, so an enabled
// frontend's address carries the failure page; after a syntax error nothing
// is stored and the page stays on ":8080", as it does for a disabled
// frontend. No service runs in any of these.
struct PageCase {
  std::string name;
  std::string config;
  bool fatal;
  uint16_t page_port;
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

const char kFrontendOn9090[] =
    R"({"frontend":{"enable":true,"listen":":9090","entry":"/data/frontend/KeltoFrontend"},)"
    R"("backend":{"enable":"true"}})";

class ConfigLoadPageTest : public ::testing::TestWithParam<PageCase> {};

TEST_P(ConfigLoadPageTest, FailurePageAddressFollowsWhatWasStored) {
  const PageCase& c = GetParam();
  LauncherSandbox sandbox;
  WriteFile(sandbox.data() / "config.json", c.config);
  StartWithPage(sandbox);
  ASSERT_TRUE(sandbox.WaitForLine(c.fatal ? kDead : kAllStopped))
      << sandbox.Stdout() << sandbox.Stderr();
  HttpReply reply = HttpGet(sandbox, c.page_port);
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, kPage);
  if (c.fatal) {
    // Every line is out once the page is served; the start-up never went on.
    const std::vector<std::string> lines = sandbox.Lines();
    for (const char* never : {kLoaded, kSleeping}) {
      EXPECT_EQ(std::find(lines.begin(), lines.end(), never), lines.end()) << sandbox.Stdout();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigLoadPageTest,
    ::testing::Values(
        PageCase{"KindErrorKeepsFrontendAddress", kFrontendOn9090, true, 9090},
        PageCase{"SyntaxErrorUsesDefault", std::string(kFrontendOn9090) + ",", true, 8080},
        PageCase{"ByteOrderMarkUsesDefault", "\xEF\xBB\xBF{}", true, 8080},
        PageCase{"KindErrorWithoutEnableUsesDefault",
                 R"({"frontend":{"enable":1,"listen":":9090"}})", true, 8080},
        PageCase{"LoadedWithFrontendDisabledUsesDefault", kBothDisabled, false, 8080}),
    [](const ::testing::TestParamInfo<PageCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kelto::testing

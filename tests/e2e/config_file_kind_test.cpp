// "/data/config.json" that is far too large, endless, or not a file at all:
// each ends on the read error line and the failure page, at once, and never
// holds the launcher up or takes its memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

constexpr size_t kLimit = 1024 * 1024;
const std::string kTooLarge =
    "failed read file 'config.json':  read /data/config.json: "
    "file too large (the limit is 1048576 bytes)";

// An object of exactly `size` bytes: braces around spaces.
std::string ObjectOfSize(size_t size) { return "{" + std::string(size - 2, ' ') + "}"; }

struct KindCase {
  std::string name;
  // Puts /data/config.json in place (host path given); may return a
  // descriptor to hold open for the test's length, or -1.
  std::function<int(const fs::path&)> make;
  std::string line;  // the console line after "Load Config ..."
};
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class ConfigFileKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(ConfigFileKind, EndsOnItsLineAndTheFailurePage) {
  LauncherSandbox sandbox;
  fs::path config = sandbox.data() / "config.json";
  int held = GetParam().make(config);
  WriteFile(sandbox.rel() / "failure.html", "<h1>page</h1>");
  SandboxOptions options;
  options.packaged_rel = false;
  sandbox.Start(options);

  const bool fatal = GetParam().line != "Config Loaded.";
  const std::string last =
      fatal ? "Program Dead By Fatal Error. Please Restart." : "All Task Stopped. Please Restart.";
  EXPECT_TRUE(sandbox.WaitForLine(last, 30s)) << sandbox.Stdout() << sandbox.Stderr();
  std::vector<std::string> lines = sandbox.Lines();
  ASSERT_GE(lines.size(), 4u) << sandbox.Stdout();
  EXPECT_EQ(lines[1], "Load Config '/data/config.json'");
  EXPECT_EQ(lines[2], GetParam().line);
  if (fatal) {
    EXPECT_EQ(lines[3], last);
  }
  EXPECT_EQ(HttpGet(sandbox, 8080).status, 502);
  if (held >= 0) ::close(held);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigFileKind,
    ::testing::Values(
        KindCase{"AtTheLimit",
                 [](const fs::path& p) {
                   WriteFile(p, ObjectOfSize(kLimit));
                   return -1;
                 },
                 "Config Loaded."},
        KindCase{"OneByteOverTheLimit",
                 [](const fs::path& p) {
                   WriteFile(p, ObjectOfSize(kLimit + 1));
                   return -1;
                 },
                 kTooLarge},
        KindCase{"EndlessDevice",
                 [](const fs::path& p) {
                   fs::create_symlink("/dev/zero", p);
                   return -1;
                 },
                 kTooLarge},
        // Nobody will ever write: it reads as an empty text.
        KindCase{"FifoWithoutWriter",
                 [](const fs::path& p) {
                   EXPECT_EQ(::mkfifo(p.c_str(), 0644), 0);
                   return -1;
                 },
                 "failed parse 'config.json':  unexpected end of input at line 1, column 1: "
                 "expected a value"},
        // A writer that holds it open and writes nothing.
        KindCase{"FifoWithSilentWriter",
                 [](const fs::path& p) {
                   EXPECT_EQ(::mkfifo(p.c_str(), 0644), 0);
                   int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
                   EXPECT_GE(fd, 0);
                   return fd;
                 },
                 "failed read file 'config.json':  read /data/config.json: "
                 "no input ready (not a regular file)"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelto::testing

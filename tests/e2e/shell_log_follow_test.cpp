// A log file or its folder removed while the service writes, through the
// real launcher: the writer notices, opens the path anew, says so once, and
// the later output is in the file at the path.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/shell_log/shell_log_test_util.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char kStopped[] = "All Task Stopped. Please Restart.";
const char kAboutTheLog[] = "frontend shell log '/data/logs/fe.log' ";

// Waits until the file at `path` holds at least `bytes` bytes.
bool WaitForSize(const fs::path& path, uintmax_t bytes) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    if (!ec && size >= bytes) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

struct Removal {
  const char* name;
  void (*remove)(const fs::path& logs);
};

class ShellLogFollowE2E : public ::testing::TestWithParam<Removal> {};

TEST_P(ShellLogFollowE2E, LaterOutputIsInTheFileAtThePath) {
  LauncherSandbox sandbox;
  // A 16-byte record every millisecond until told to stop.
  WriteFile(sandbox.data() / "frontend" / "run",
            "#!/bin/sh\nexec " + TestProgram("log_records").string() + " F 0 1 1000 /data/stop\n",
            0755);
  WriteFile(sandbox.data() / "config.json",
            R"({"frontend": {"enable": true, "entry": "/data/frontend/run",
                             "shell_log": {"file": "/data/logs/fe.log"}},
                "backend": {"enable": false}})");
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine("Launcher Sleeping.")) << sandbox.Stdout() << sandbox.Stderr();
  const fs::path logs = sandbox.data() / "logs";
  ASSERT_TRUE(WaitForSize(logs / "fe.log", 4096)) << sandbox.Stdout();

  GetParam().remove(logs);
  // The new file holds a few seconds of output.
  ASSERT_TRUE(WaitForSize(logs / "fe.log", 32 * 1024)) << sandbox.Stdout();
  WriteFile(sandbox.data() / "stop", "");
  ASSERT_TRUE(sandbox.WaitForLine(kStopped)) << sandbox.Stdout();
  const uint64_t written = std::stoull(ReadFile(sandbox.data() / "stop.count"));

  // Everything from some record on up to the last one, without a gap.
  const std::string stored = ReadFile(logs / "fe.log");
  ASSERT_GE(stored.size(), 32u * 1024);
  ASSERT_EQ(stored.size() % log_record::kMinWidth, 0u);
  const uint64_t count = stored.size() / log_record::kMinWidth;
  ASSERT_LE(count, written);
  EXPECT_TRUE(stored == RecordStream('F', written - count, written))
      << "the file at the path is not the tail of the " << written << " records written";
  const std::vector<std::string> about = ConsoleLinesStarting(sandbox, kAboutTheLog);
  ASSERT_EQ(about.size(), 1u) << sandbox.Stdout();
  EXPECT_EQ(about[0], std::string(kAboutTheLog) + "moved or removed, opened anew.");
}

INSTANTIATE_TEST_SUITE_P(
    Removals, ShellLogFollowE2E,
    ::testing::Values(Removal{"File", [](const fs::path& logs) { fs::remove(logs / "fe.log"); }},
                      // Taken away whole at one instant, then deleted: removed
                      // file by file, the writer could make the file anew in the
                      // folder while it is still being emptied.
                      Removal{"Folder",
                              [](const fs::path& logs) {
                                const fs::path gone = logs.parent_path() / "logs.gone";
                                fs::rename(logs, gone);
                                fs::remove_all(gone);
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelto::testing

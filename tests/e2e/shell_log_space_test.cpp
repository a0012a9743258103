// Log files on a volume with little room, through the real launcher: the
// backups are compressed as soon as what their compression needs fits, so
// the log goes on whole; and a log that fails for lack of room has its
// backups looked after again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "launcher/shell_log/backup_name.h"
#include "tests/shell_log/shell_log_test_util.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char kStopped[] = "All Task Stopped. Please Restart.";
const char kAboutTheLog[] = "frontend shell log '/data/logs/frontend.log' ";

// The frontend runs the shell script `body`, logging to
// /data/logs/frontend.log with the further shell_log keys `keys`; the
// backend is off.
void SetUpFrontend(const LauncherSandbox& sandbox, const std::string& body,
                   const std::string& keys) {
  WriteFile(sandbox.data() / "frontend" / "run", "#!/bin/sh\n" + body + "\n", 0755);
  WriteFile(sandbox.data() / "config.json",
            R"({"frontend": {"enable": true, "entry": "/data/frontend/run", "shell_log":
                 {"file": "/data/logs/frontend.log", )" +
                keys + R"(}}, "backend": {"enable": false}})");
}

TEST(ShellLogSpaceE2E, VolumeOfLittleMoreThanOneFileKeepsTheWholeLog) {
  LauncherSandbox sandbox;
  // 4 MiB of records that gzip shrinks about sevenfold, 1 KiB a
  // millisecond, into 1 MiB files on a volume that holds one file and some
  // 900 KB: an uncompressed backup would fill it within a second.
  constexpr uint64_t kRecords = 4 * 65536;
  SetUpFrontend(
      sandbox,
      "exec " + TestProgram("log_records").string() + " F " + std::to_string(kRecords) + " 64 1000",
      R"("max_size": 1, "max_backups": 10, "compress_history": true)");
  SandboxOptions options;
  options.tmpfs = {{1'990'000, "/data/logs"}};
  sandbox.Start(options);
  ASSERT_TRUE(sandbox.WaitForLine(kStopped, 60s)) << sandbox.Stdout();
  const fs::path logs = sandbox.InsidePath("/data/logs");

  // Every backup ends up compressed, and nothing was lost on the way.
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& name : ListDir(logs)) {
      const auto match = shell_log::ParseBackupName(name, "frontend", ".log", false);
      if (match && !match->compressed) return false;
    }
    return true;
  })) << ::testing::PrintToString(ListDir(logs));
  // Three rotations at least: the files end where the relay's reads fall.
  EXPECT_GE(ListDir(logs).size(), 4u) << ::testing::PrintToString(ListDir(logs));
  EXPECT_TRUE(ConsoleLinesStarting(sandbox, kAboutTheLog).empty()) << sandbox.Stdout();
  const std::string stored = LogInOrder(logs, "frontend", ".log");
  EXPECT_TRUE(stored == RecordStream('F', 0, kRecords))
      << "stored " << stored.size() << " of " << kRecords * log_record::kMinWidth << " bytes";
}

TEST(ShellLogSpaceE2E, FullSpeedWriterFillingTheVolumeDoesNotStopTheLogForGood) {
  LauncherSandbox sandbox;
  // 20 MiB of zeros as fast as they go into 10 MiB files on a volume of
  // 15,000,000 bytes: the disk fills while the first backup is compressed,
  // and what comes meanwhile is lost; then one line more.
  SetUpFrontend(sandbox,
                "head -c 20971520 /dev/zero\n"
                "while [ ! -e /data/go ]; do sleep 0.01; done\necho the last line",
                R"("max_size": 10, "max_backups": 10, "compress_history": true)");
  SandboxOptions options;
  options.tmpfs = {{15'000'000, "/data/logs"}};
  sandbox.Start(options);
  ASSERT_TRUE(sandbox.WaitForLine("Launcher Sleeping.")) << sandbox.Stdout() << sandbox.Stderr();
  const fs::path logs = sandbox.InsidePath("/data/logs");
  std::vector<std::string> names;
  ASSERT_TRUE(WaitUntil([&] {
    names = ListDir(logs);
    return names.size() == 2 && names[0].size() > 3 &&
           names[0].compare(names[0].size() - 3, 3, ".gz") == 0;
  })) << ::testing::PrintToString(names);

  WriteFile(sandbox.data() / "go", "");
  ASSERT_TRUE(sandbox.WaitForLine(kStopped)) << sandbox.Stdout();
  const std::string active = ReadFile(logs / "frontend.log");
  const std::string last = "the last line\n";
  ASSERT_GE(active.size(), last.size());
  EXPECT_EQ(active.substr(active.size() - last.size()), last);
  // The first file whole: zeros up to a relay's read short of the limit.
  const std::string first = Gunzip(logs / names[0]);
  EXPECT_GT(first.size(), (10u << 20) - 32 * 1024);
  EXPECT_LE(first.size(), 10u << 20);
  EXPECT_EQ(first.find_first_not_of('\0'), std::string::npos) << "not only zeros";
  // Told once that the log failed, and once that it works again (or
  // nothing, on a machine where the service wrote slowly enough).
  const std::vector<std::string> about = ConsoleLinesStarting(sandbox, kAboutTheLog);
  if (about.empty()) return;
  ASSERT_EQ(about.size(), 2u) << sandbox.Stdout();
  EXPECT_EQ(about[0], std::string(kAboutTheLog) +
                          "failed:  write /data/logs/frontend.log: no space left on device");
  EXPECT_EQ(about[1].rfind(std::string(kAboutTheLog) + "resumed, ", 0), 0u) << about[1];
}

TEST(ShellLogSpaceE2E, LogFailingForLackOfRoomHasItsBackupsLookedAfter) {
  LauncherSandbox sandbox;
  SetUpFrontend(sandbox, "exec " + TestProgram("log_records").string() + " F 0 64 5000 /data/stop",
                R"("max_age": 1)");
  // Every write to the log fails for lack of room.
  const fs::path logs = sandbox.data() / "logs";
  fs::create_directories(logs);
  fs::create_symlink("/dev/full", logs / "frontend.log");
  sandbox.Start();
  ASSERT_TRUE(
      sandbox.WaitForLine(std::string(kAboutTheLog) +
                          "failed:  write /data/logs/frontend.log: no space left on device"))
      << sandbox.Stdout();

  // A backup past the age limit appears once the log fails: removing it is
  // what may give the log its room back.
  const fs::path stale = logs / "frontend-2019-03-05T14-07-09.123.log";
  WriteFile(stale, "old output\n");
  EXPECT_TRUE(WaitUntil([&] { return !Exists(stale); })) << ::testing::PrintToString(ListDir(logs));
  WriteFile(sandbox.data() / "stop", "");
  ASSERT_TRUE(sandbox.WaitForLine(kStopped)) << sandbox.Stdout();
}

}  // namespace
}  // namespace kelto::testing

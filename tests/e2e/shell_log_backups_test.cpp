// Which entries of the log folder housekeeping takes for backups, and how it
// reads their time, through the real launcher: a link, a FIFO named like a
// backup are left alone; a stamp in the repeated hour of a fall-back is
// read as the instant the backup was made; backups stamped later than now
// (made before the clock was stepped back) are the oldest; and an active
// path that is a symbolic link stays one, its file rotated beside itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>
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

TEST(ShellLogBackupsE2E, LinkAndFifoNamedLikeBackupsAreLeftAlone) {
  LauncherSandbox sandbox;
  WriteFile(sandbox.data() / "config.json",
            R"({"frontend": {"enable": true, "entry": ")" +
                TestProgram("shell_log_service").string() +
                R"(", "shell_log": {"file": "/data/logs/frontend.log", "max_size": 1,
                    "max_backups": 3, "compress_history": true}}, "backend": {"enable": false}})");
  const fs::path logs = sandbox.data() / "logs";
  fs::create_directories(sandbox.data() / "outside");
  WriteFile(sandbox.data() / "outside" / "secret.txt", "not a log\n", 0600);
  fs::create_directories(logs);
  // Named the newest of all, the link would be kept and compressed; named
  // the oldest, the FIFO would be deleted by the count.
  const std::string link = "frontend-2099-01-01T00-00-00.000.log";
  const std::string fifo = "frontend-2019-03-05T14-07-09.123.log";
  fs::create_symlink("../outside/secret.txt", logs / link);
  ASSERT_EQ(::mkfifo((logs / fifo).c_str(), 0644), 0);
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine(kStopped, 30s)) << sandbox.Stdout();

  // 3.5 MiB in 1 MiB files: three backups of the writer's own.
  std::vector<std::string> own;
  ASSERT_TRUE(WaitUntil([&] {
    own.clear();
    for (const std::string& name : ListDir(logs)) {
      if (name == link || name == fifo || name == "frontend.log") continue;
      const auto match = shell_log::ParseBackupName(name, "frontend", ".log", false);
      if (!match || !match->compressed) return false;
      own.push_back(name);
    }
    return own.size() == 3;
  })) << ::testing::PrintToString(ListDir(logs));

  std::vector<std::string> expected = own;
  expected.insert(expected.end(), {fifo, link, "frontend.log"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListDir(logs), expected);
  EXPECT_TRUE(fs::is_symlink(logs / link));
  EXPECT_EQ(fs::read_symlink(logs / link), "../outside/secret.txt");
  EXPECT_EQ(ReadFile(sandbox.data() / "outside" / "secret.txt"), "not a log\n");
  EXPECT_TRUE(S_ISFIFO(StatOf(logs / fifo).st_mode));
}

// The first `bytes` bytes of the file at `path`, fewer when it is shorter;
// empty when it is gone (a rotation or housekeeping at work).
std::string Head(const fs::path& path, size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  std::string head(bytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(bytes));
  head.resize(static_cast<size_t>(in.gcount()));
  return head;
}

// A zone one hour ahead of UTC ("KDT") from the year's start that falls back
// to UTC ("KST") at `fall_back`: the local hour before it comes twice.
std::string ZoneFallingBackAt(std::time_t fall_back) {
  // The rule gives the change in the local time before it, on a day of the
  // year counted from 0.
  const std::time_t local_before = fall_back + 3600;
  std::tm t{};
  gmtime_r(&local_before, &t);
  char rule[96];
  std::snprintf(rule, sizeof rule, "KST0KDT,0/0,%d/%02d:%02d:%02d", t.tm_yday, t.tm_hour, t.tm_min,
                t.tm_sec);
  return rule;
}

TEST(ShellLogBackupsE2E, FallBackHourKeepsTheNewestBackups) {
  constexpr size_t kStepBytes = 1 << 20;  // one step fills one file
  const std::time_t fall_back = std::time(nullptr) + 10;
  {
    // The rule cannot name a change on the year's first day before DST began.
    std::tm t{};
    const std::time_t early = fall_back - 2 * 3600;
    gmtime_r(&early, &t);
    if (t.tm_yday == 0 || (t.tm_mon == 11 && t.tm_mday == 31 && t.tm_hour >= 21)) {
      GTEST_SKIP() << "the zone's rule cannot fall back within two hours of the new year";
    }
  }
  LauncherSandbox sandbox;
  WriteFile(sandbox.data() / "frontend" / "run",
            "#!/bin/sh\nexec " + TestProgram("log_on_cue").string() + " /data " +
                std::to_string(kStepBytes) + "\n",
            0755);
  WriteFile(sandbox.data() / "config.json",
            R"({"frontend": {"enable": true, "entry": "/data/frontend/run", "shell_log":
                 {"file": "/data/logs/frontend.log", "max_size": 1, "max_backups": 2,
                  "use_local_time": true}}, "backend": {"enable": false}})");
  SandboxOptions options;
  options.env = {"PATH=/usr/bin:/bin", "TZ=" + ZoneFallingBackAt(fall_back)};
  sandbox.Start(options);
  ASSERT_TRUE(sandbox.WaitForLine("Launcher Sleeping.")) << sandbox.Stdout() << sandbox.Stderr();

  const fs::path logs = sandbox.data() / "logs";
  char record[32];
  // Step i's output is all of the active file: the backup of step i - 1 is
  // made.
  auto run_step = [&](int step) {
    WriteFile(sandbox.data() / ("cue" + std::to_string(step)), "");
    std::snprintf(record, sizeof record, "step %010d\n", step);
    const std::string whole = [&] {
      std::string s;
      while (s.size() < kStepBytes) s += record;
      return s;
    }();
    return WaitUntil([&] {
      std::error_code ec;
      return fs::file_size(logs / "frontend.log", ec) == kStepBytes &&
             Head(logs / "frontend.log", kStepBytes) == whole;
    });
  };
  // Backups of steps 0, 1 and 2 are made before the change, those of steps 3,
  // 4 and 5 after it.
  for (int step = 0; step <= 3; ++step) ASSERT_TRUE(run_step(step)) << "step " << step;
  ASSERT_LT(std::time(nullptr), fall_back) << "four steps took longer than the time given them";
  while (std::time(nullptr) <= fall_back) std::this_thread::sleep_for(50ms);
  for (int step = 4; step <= 6; ++step) ASSERT_TRUE(run_step(step)) << "step " << step;
  WriteFile(sandbox.data() / "end", "");
  ASSERT_TRUE(sandbox.WaitForLine(kStopped)) << sandbox.Stdout();

  // The two newest backups stay: those of steps 4 and 5.
  std::set<std::string> kept;
  const bool settled = WaitUntil([&] {
    kept.clear();
    for (const std::string& name : ListDir(logs)) {
      if (name == "frontend.log") continue;
      const std::string head = Head(logs / name, 16);
      if (head.empty()) return false;  // deleted since the listing: look again
      kept.insert(head);
    }
    return kept.size() == 2;
  });
  EXPECT_TRUE(settled) << ::testing::PrintToString(ListDir(logs));
  EXPECT_EQ(kept, (std::set<std::string>{"step 0000000004\n", "step 0000000005\n"}))
      << ::testing::PrintToString(ListDir(logs));
}

// The frontend writes `records` records at full speed to
// /data/logs/frontend.log in 1 MiB files, with the further shell_log keys
// `keys`; the backend is off.
void SetUpRecords(const LauncherSandbox& sandbox, uint64_t records, const std::string& keys) {
  WriteFile(sandbox.data() / "frontend" / "run",
            "#!/bin/sh\nexec " + TestProgram("log_records").string() + " F " +
                std::to_string(records) + " 256 0\n",
            0755);
  WriteFile(sandbox.data() / "config.json",
            R"({"frontend": {"enable": true, "entry": "/data/frontend/run", "shell_log":
                 {"file": "/data/logs/frontend.log", "max_size": 1, )" +
                keys + R"(}}, "backend": {"enable": false}})");
}

TEST(ShellLogBackupsE2E, LinkAtThePathStaysAndTheFileItNamesIsRotated) {
  LauncherSandbox sandbox;
  constexpr uint64_t kRecords = 7 * 65536 / 2;  // 3.5 MiB into 1 MiB files
  SetUpRecords(sandbox, kRecords, R"("max_backups": 2, "compress_history": true)");
  const fs::path logs = sandbox.data() / "logs";
  fs::create_directories(logs / "real");
  fs::create_symlink("real/frontend.log", logs / "frontend.log");
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine(kStopped)) << sandbox.Stdout();

  // The two newest backups stay, compressed, beside the file the link names.
  const fs::path real = logs / "real";
  ASSERT_TRUE(WaitUntil([&] {
    int compressed = 0;
    for (const std::string& name : ListDir(real)) {
      if (name == "frontend.log") continue;
      const auto match = shell_log::ParseBackupName(name, "frontend", ".log", false);
      if (!match || !match->compressed) return false;
      ++compressed;
    }
    return compressed == 2;
  })) << "real/: "
      << ::testing::PrintToString(ListDir(real))
      << "; logs/: " << ::testing::PrintToString(ListDir(logs));
  EXPECT_EQ(ListDir(logs), (std::vector<std::string>{"frontend.log", "real"}));
  ASSERT_TRUE(fs::is_symlink(logs / "frontend.log"));
  EXPECT_EQ(fs::read_symlink(logs / "frontend.log"), "real/frontend.log");
  const std::string stored = LogInOrder(real, "frontend", ".log");
  const std::string all = RecordStream('F', 0, kRecords);
  ASSERT_GE(stored.size(), 2 * (kMiB - 32 * 1024));
  ASSERT_LE(stored.size(), all.size());
  EXPECT_TRUE(stored == all.substr(all.size() - stored.size())) << "the kept tail has a gap";
}

// Backups named for a clock a year ahead, as a clock stepped back finds
// them: they were made before every backup stamped up to now.
struct ClockCase {
  const char* name;
  const char* keys;  // further shell_log keys
  int ahead;         // backups stamped a year ahead
  int days_old;      // a backup stamped that many days ago, when not 0
  uint64_t records;  // the service's output, into 1 MiB files
  size_t kept;       // backups of the service's own kept
};

class ShellLogClockE2E : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ShellLogClockE2E, BackupsStampedLaterThanNowGoFirstAndTheNewestStay) {
  const ClockCase& c = GetParam();
  LauncherSandbox sandbox;
  SetUpRecords(sandbox, c.records, c.keys);
  const fs::path logs = sandbox.data() / "logs";
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  std::vector<std::string> placed;
  for (int i = 0; i < c.ahead; ++i) {
    placed.push_back(
        "frontend-" +
        shell_log::FormatStamp(now + std::chrono::days(365) + std::chrono::seconds(i), false) +
        ".log");
  }
  if (c.days_old != 0) {
    placed.push_back("frontend-" +
                     shell_log::FormatStamp(now - std::chrono::days(c.days_old), false) + ".log");
  }
  for (const std::string& name : placed)
    WriteFile(logs / name, "made before the clock stepped back\n");
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine(kStopped)) << sandbox.Stdout();

  std::vector<std::string> backups;
  const bool settled = WaitUntil([&] {
    backups.clear();
    for (const std::string& name : ListDir(logs)) {
      if (name != "frontend.log") backups.push_back(name);
    }
    return backups.size() == c.kept &&
           std::none_of(backups.begin(), backups.end(), [&](const std::string& b) {
             return std::find(placed.begin(), placed.end(), b) != placed.end();
           });
  });
  EXPECT_TRUE(settled) << "placed " << ::testing::PrintToString(placed) << ", left "
                       << ::testing::PrintToString(backups);
  // The service's newest output, whole.
  const std::string stored = LogInOrder(logs, "frontend", ".log");
  const std::string all = RecordStream('F', 0, c.records);
  ASSERT_LE(stored.size(), all.size());
  EXPECT_TRUE(stored == all.substr(all.size() - stored.size())) << "not the tail of the output";
  EXPECT_GE(stored.size(), c.kept * (kMiB - 32 * 1024));
}

INSTANTIATE_TEST_SUITE_P(Cases, ShellLogClockE2E,
                         ::testing::Values(
                             // Five backups of the service's own after three from before the step.
                             ClockCase{"ByCount", R"("max_backups": 3)", 3, 0, 11 * 65536 / 2, 3},
                             // Older than a backup past the age limit, they are past it too.
                             ClockCase{"ByAge", R"("max_age": 1)", 2, 2, 5 * 65536 / 2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelto::testing

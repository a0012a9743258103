// The services' log files through the real launcher: rotation, retention and
// compression of a service's output, the descriptors a service inherits, the
// default log path, one file named two ways, and an active file named like a
// compressed one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "launcher/child_runner/child_relay.h"
#include "launcher/shell_log/backup_name.h"
#include "tests/shell_log/shell_log_test_util.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

std::string Config(const std::string& frontend, const std::string& backend) {
  return R"({"frontend": )" + frontend + R"(, "backend": )" + backend + "}";
}

constexpr char kDisabled[] = R"({"enable": false})";

// The first `count` records of the test service: i in 15 digits and a newline.
std::string Records(size_t count) {
  std::string s;
  s.reserve(count * 16);
  char rec[32];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(rec, sizeof rec, "%015zu\n", i);
    s.append(rec, 16);
  }
  return s;
}

// Waits until `done` holds, looking again every 50 ms for up to `timeout`:
// the launcher's housekeeping gives no sign of its own when it has finished.
template <typename Pred>
bool Eventually(Pred done, std::chrono::seconds timeout = std::chrono::seconds(120)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(ShellLogE2E, OutputIsRotatedTrimmedAndCompressed) {
  LauncherSandbox sandbox;
  WriteFile(sandbox.data() / "config.json",
            Config(R"({"enable": true, "entry": ")" + TestProgram("shell_log_service").string() +
                       R"(", "shell_log": {"file": "/data/logs/frontend.log", "max_size": 1,
                          "max_backups": 2, "compress_history": true}})",
                   kDisabled));
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.", std::chrono::seconds(30)))
      << sandbox.Stdout();

  // 3.5 MiB in 1 MiB files: three backups, of which the two newest stay,
  // compressed.
  const fs::path logs = sandbox.data() / "logs";
  std::vector<std::string> backups;
  const bool settled = Eventually([&] {
    backups.clear();
    bool plain = false;
    for (const std::string& name : ListDir(logs)) {
      if (name == "frontend.log") continue;
      const auto match = shell_log::ParseBackupName(name, "frontend", ".log", false);
      if (!match) return false;
      if (!match->compressed) plain = true;
      backups.push_back(name);
    }
    return !plain && backups.size() == 2;
  });
  ASSERT_TRUE(settled) << ::testing::PrintToString(ListDir(logs));
  std::sort(backups.begin(), backups.end());  // stamps of one zone sort as text

  std::string stored;
  for (const std::string& name : backups) stored += Gunzip(logs / name);
  const std::string active = ReadFile(logs / "frontend.log");
  const size_t listing = active.find("descriptors:\n");
  ASSERT_NE(listing, std::string::npos);
  stored += active.substr(0, listing);

  // What is stored is the tail of the output, whole from the first byte of
  // the oldest kept backup to the end.
  const std::string all = Records(7 * 1024 * 1024 / 2 / 16);
  ASSERT_GE(stored.size(), 2 * (kMiB - 32 * 1024));
  ASSERT_LE(stored.size(), all.size());
  EXPECT_TRUE(stored == all.substr(all.size() - stored.size())) << "gap or reordering";

  // The service holds its three standard descriptors and the directory it
  // was listing, never a log file of the launcher.
  int count = 0;
  size_t start = listing + 13;
  for (size_t nl; (nl = active.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = active.substr(start, nl - start);
    ++count;
    EXPECT_EQ(line.find("/data/logs"), std::string::npos) << line;
    if (line.rfind("fd 0 ", 0) == 0) {
      EXPECT_EQ(line, "fd 0 -> /dev/null");
    }
  }
  EXPECT_EQ(count, 4) << active.substr(listing);
}

TEST(ShellLogE2E, EmptyFileNameLogsUnderTheTemporaryDirectory) {
  LauncherSandbox sandbox;
  WriteFile(sandbox.data() / "frontend" / "run", "#!/bin/sh\necho frontend here\n", 0755);
  WriteFile(sandbox.data() / "backend" / "run", "#!/bin/sh\necho backend here\n", 0755);
  WriteFile(sandbox.data() / "config.json",
            Config(R"({"enable": true, "entry": "/data/frontend/run"})",
                   R"({"enable": true, "entry": "/data/backend/run"})"));
  SandboxOptions options;
  options.env = {"PATH=/usr/bin:/bin", "TMPDIR=/data/tmp"};
  sandbox.Start(options);
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.")) << sandbox.Stdout();

  // Named after the launcher's own program file; both services share it.
  const fs::path log = sandbox.data() / "tmp" / "launcher-shell.log";
  const std::string text = ReadFile(log);
  EXPECT_TRUE(text == "frontend here\nbackend here\n" || text == "backend here\nfrontend here\n")
      << text;
  EXPECT_EQ(StatOf(sandbox.data() / "tmp").st_mode & 07777, 0744u);
  EXPECT_EQ(StatOf(log).st_mode & 07777, 0644u);
}

// A script at /data/<dir>/run that runs log_records with `args`.
void WriteRecordsService(const LauncherSandbox& sandbox, const std::string& dir,
                         const std::string& args) {
  WriteFile(sandbox.data() / dir / "run",
            "#!/bin/sh\nexec " + TestProgram("log_records").string() + " " + args + "\n", 0755);
}

// The records of the service with `tag` in `stored`, in their order.
std::string RecordsTagged(const std::string& stored, char tag) {
  std::string out;
  for (size_t at = 0; at + log_record::kMinWidth <= stored.size(); at += log_record::kMinWidth) {
    if (stored[at] == tag) out.append(stored, at, log_record::kMinWidth);
  }
  return out;
}

TEST(ShellLogE2E, TwoSpellingsOfOneFileShareOneWriter) {
  LauncherSandbox sandbox;
  // 4 MB from each service at full speed, through 1 MiB files.
  constexpr uint64_t kRecords = 250000;
  WriteRecordsService(sandbox, "frontend", "F " + std::to_string(kRecords) + " 256 0");
  WriteRecordsService(sandbox, "backend", "B " + std::to_string(kRecords) + " 256 0");
  fs::create_directory(sandbox.data() / "logs");
  fs::create_directory_symlink("logs", sandbox.data() / "logalias");
  const std::string shell_log = R"(, "max_size": 1, "compress_history": true})";
  WriteFile(sandbox.data() / "config.json",
            Config(R"({"enable": true, "entry": "/data/frontend/run",
                       "shell_log": {"file": "/data/logs/shared.log")" +
                       shell_log + "}",
                   R"({"enable": true, "entry": "/data/backend/run",
                       "shell_log": {"file": "/data/logalias/./shared.log")" +
                       shell_log + "}"));
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.", std::chrono::seconds(60)))
      << sandbox.Stdout();

  // Once every backup is compressed, the files hold both streams whole.
  const fs::path logs = sandbox.data() / "logs";
  const bool settled = Eventually([&] {
    for (const std::string& name : ListDir(logs)) {
      const auto match = shell_log::ParseBackupName(name, "shared", ".log", false);
      if (match && !match->compressed) return false;
    }
    return true;
  });
  ASSERT_TRUE(settled) << ::testing::PrintToString(ListDir(logs));
  const std::string stored = LogInOrder(logs, "shared", ".log");
  EXPECT_EQ(stored.size(), 2 * kRecords * log_record::kMinWidth);
  EXPECT_TRUE(RecordsTagged(stored, 'F') == RecordStream('F', 0, kRecords))
      << "frontend records lost or out of order";
  EXPECT_TRUE(RecordsTagged(stored, 'B') == RecordStream('B', 0, kRecords))
      << "backend records lost or out of order";
}

TEST(ShellLogE2E, ActiveFileNamedLikeACompressedOneKeepsItsBackupsAsTheyAre) {
  LauncherSandbox sandbox;
  // 5 MiB at about 1 MiB a second, so that housekeeping mostly runs between
  // rotations and judges every backup in turn.
  constexpr uint64_t kRecords = 5 * 65536;
  WriteRecordsService(sandbox, "frontend", "F " + std::to_string(kRecords) + " 256 3900");
  WriteFile(sandbox.data() / "config.json",
            Config(R"({"enable": true, "entry": "/data/frontend/run",
                       "shell_log": {"file": "/data/logs/out.gz", "max_size": 1,
                                     "max_backups": 2, "compress_history": true}})",
                   kDisabled));
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.", std::chrono::seconds(60)))
      << sandbox.Stdout();

  // "out-<stamp>.gz" is a backup whose name already ends in ".gz": it counts
  // toward max_backups but is never compressed again.
  const fs::path logs = sandbox.data() / "logs";
  std::vector<std::string> names;
  const bool settled = Eventually([&] {
    names = ListDir(logs);
    return names.size() == 3;
  });
  ASSERT_TRUE(settled) << ::testing::PrintToString(names);
  std::string stored;
  for (const std::string& name : names) {
    if (name == "out.gz") continue;
    SCOPED_TRACE(name);
    const auto match = shell_log::ParseBackupName(name, "out", ".gz", false);
    ASSERT_TRUE(match);
    EXPECT_FALSE(match->compressed);
    const std::string backup = ReadFile(logs / name);
    // Rotated when the next write (at most one relay chunk) would pass
    // 1 MiB: however the output came in, a backup is a full file.
    EXPECT_GT(backup.size(), static_cast<size_t>(kMiB) - kRelayChunk);
    EXPECT_LE(backup.size(), static_cast<size_t>(kMiB));
    stored += backup;
  }
  stored += ReadFile(logs / "out.gz");
  const std::string all = RecordStream('F', 0, kRecords);
  ASSERT_LE(stored.size(), all.size());
  EXPECT_TRUE(stored == all.substr(all.size() - stored.size())) << "the kept tail has a gap";
}

}  // namespace
}  // namespace kelto::testing

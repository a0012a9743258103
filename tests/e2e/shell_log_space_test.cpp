// Log files on a volume with little room, through the real launcher: the
// backups are compressed as soon as what their compression needs fits, so
// the log goes on whole; a service writing at full speed onto a volume that
// holds little more than one file and a gzip, on tmpfs and on ext2 (which
// cannot allocate ahead), has its backups compressed and its log going on;
// and a log that fails for lack of room has its backups looked after again.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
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

// The output of `command` run by the shell, and whether it ended with status 0.
bool Run(const std::string& command, std::string* output) {
  output->clear();
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return false;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) *output += buf;
  return ::pclose(p) == 0;
}

// An ext2 file system of `bytes` bytes in an image file, mounted through a
// loop device at path(): a file system that cannot allocate ahead
// (fallocate). Unmounted when destroyed. skip() says why it could not be
// made (not root, no mkfs.ext2, no loop device).
class Ext2Volume {
 public:
  explicit Ext2Volume(uint64_t bytes) : mount_(dir_ / "volume") {
    if (::geteuid() != 0) {
      skip_ = "needs root to mount an ext2 image";
      return;
    }
    const fs::path image = dir_ / "ext2.img";
    std::error_code ec;
    fs::create_directory(mount_, ec);
    WriteFile(image, "");
    fs::resize_file(image, bytes, ec);
    std::string out;
    // No blocks reserved for root: the launcher runs as root, but what it
    // counts as free is what any user may take.
    if (!Run("mkfs.ext2 -q -F -m 0 " + image.string(), &out)) {
      skip_ = "needs mkfs.ext2 (e2fsprogs): " + out;
      return;
    }
    if (!Run("mount -o loop " + image.string() + " " + mount_.string(), &out)) {
      skip_ = "needs a loop device to mount an ext2 image: " + out;
      return;
    }
    mounted_ = true;
  }
  ~Ext2Volume() {
    if (mounted_ && ::umount(mount_.c_str()) != 0) ::umount2(mount_.c_str(), MNT_DETACH);
  }
  Ext2Volume(const Ext2Volume&) = delete;
  Ext2Volume& operator=(const Ext2Volume&) = delete;

  const std::string& skip() const { return skip_; }
  const fs::path& path() const { return mount_; }

 private:
  TempDir dir_;
  fs::path mount_;
  bool mounted_ = false;
  std::string skip_;
};

struct SmallVolumeCase {
  const char* name;
  bool ext2;         // else tmpfs
  const char* rate;  // log_records' PER_WRITE and PERIOD_US
};

class ShellLogSmallVolumeE2E : public ::testing::TestWithParam<SmallVolumeCase> {};

// A volume of about 15 MiB, 12 MiB files, one backup kept, compressed: the
// 16-byte records gzip to about a seventh, so a full active file and a gzip
// fit, and so do a backup and its gzip beside an active file just begun;
// a full active file beside a backup does not. However fast the service
// writes, each backup is compressed and the log goes on, losing only what
// came while the gzip was made.
TEST_P(ShellLogSmallVolumeE2E, BackupsAreCompressedAndTheLogGoesOn) {
  const SmallVolumeCase& c = GetParam();
  std::optional<Ext2Volume> ext2;
  if (c.ext2) {
    ext2.emplace(16 << 20);
    if (!ext2->skip().empty()) GTEST_SKIP() << ext2->skip();
  }
  LauncherSandbox sandbox;
  SetUpFrontend(sandbox,
                TestProgram("log_records").string() + " F 0 " + c.rate +
                    " /data/stop\nwhile [ ! -e /data/go ]; do sleep 0.01; done\necho the last line",
                R"("max_size": 12, "max_backups": 1, "compress_history": true)");
  SandboxOptions options;
  if (ext2) {
    options.binds = {{ext2->path(), "/data/logs"}};
  } else {
    options.tmpfs = {{15 << 20, "/data/logs"}};
  }
  sandbox.Start(options);
  ASSERT_TRUE(sandbox.WaitForLine("Launcher Sleeping.")) << sandbox.Stdout() << sandbox.Stderr();
  const fs::path logs = ext2 ? ext2->path() : sandbox.InsidePath("/data/logs");

  // Two backups compressed one after the other: the log went on after the
  // first, filled a whole file again and rotated.
  std::set<std::string> compressed;
  // Notes the compressed backups there are; the number of plain ones.
  auto look = [&] {
    int plain = 0;
    for (const std::string& name : ListDir(logs)) {
      const auto match = shell_log::ParseBackupName(name, "frontend", ".log", false);
      if (match && match->compressed) compressed.insert(name);
      plain += match && !match->compressed;
    }
    return plain;
  };
  const bool went_on = WaitUntil(
      [&] {
        look();
        return compressed.size() >= 2;
      },
      std::chrono::seconds(60));
  WriteFile(sandbox.data() / "stop", "");
  ASSERT_TRUE(WaitUntil([&] { return Exists(sandbox.data() / "stop.count"); }));
  const uint64_t written = std::stoull(ReadFile(sandbox.data() / "stop.count"));
  EXPECT_TRUE(WaitUntil([&] { return look() == 0; })) << ::testing::PrintToString(ListDir(logs));
  WriteFile(sandbox.data() / "go", "");
  ASSERT_TRUE(sandbox.WaitForLine(kStopped)) << sandbox.Stdout();

  int64_t lost = 0;
  const std::vector<std::string> about = ConsoleLinesStarting(sandbox, kAboutTheLog);
  for (const std::string& line : about) {
    const std::string resumed = std::string(kAboutTheLog) + "resumed, ";
    if (line.rfind(resumed, 0) == 0) lost += std::stoll(line.substr(resumed.size()));
  }
  std::printf(
      "%s: %llu bytes written, %lld bytes lost as the console says, %zu backups "
      "compressed, files: %s\n",
      c.name, static_cast<unsigned long long>(written * log_record::kMinWidth),
      static_cast<long long>(lost), compressed.size(),
      ::testing::PrintToString(ListDir(logs)).c_str());
  ASSERT_TRUE(went_on) << "backups compressed: " << ::testing::PrintToString(compressed)
                       << "; files: " << ::testing::PrintToString(ListDir(logs)) << "\n"
                       << sandbox.Stdout();
  // The log failed and resumed in turns, and works at the end: the last
  // line is stored.
  for (size_t i = 0; i < about.size(); ++i) {
    const std::string turn = std::string(kAboutTheLog) + (i % 2 == 0 ? "failed:  " : "resumed, ");
    EXPECT_EQ(about[i].rfind(turn, 0), 0u) << about[i];
  }
  EXPECT_EQ(about.size() % 2, 0u) << sandbox.Stdout();
  const std::string active = ReadFile(logs / "frontend.log");
  const std::string last = "the last line\n";
  ASSERT_GE(active.size(), last.size());
  EXPECT_EQ(active.substr(active.size() - last.size()), last);
  // What is kept is whole records of the stream, in order.
  const std::string stored = LogInOrder(logs, "frontend", ".log");
  const std::string records = stored.substr(0, stored.size() - last.size());
  ASSERT_EQ(records.size() % log_record::kMinWidth, 0u);
  uint64_t next = 0;
  for (size_t at = 0; at < records.size(); at += log_record::kMinWidth) {
    const uint64_t i = std::stoull(records.substr(at + 1, 14));
    ASSERT_GE(i, next) << "record " << i << " out of order at byte " << at;
    ASSERT_EQ(records.compare(at, log_record::kMinWidth, log_record::Record('F', i)), 0)
        << "record " << i << " damaged";
    next = i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, ShellLogSmallVolumeE2E,
    ::testing::Values(SmallVolumeCase{"TmpfsFullSpeed", false, "256 0"},
                      SmallVolumeCase{"TmpfsFourMegabytesASecond", false, "64 250"},
                      SmallVolumeCase{"Ext2FullSpeed", true, "256 0"},
                      SmallVolumeCase{"Ext2FourMegabytesASecond", true, "64 250"}),
    [](const auto& info) { return std::string(info.param.name); });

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

// Log files on a volume with little room, through the real launcher: the
// backups are compressed as soon as what their compression needs fits, so
// the log goes on whole; a service writing at full speed onto a volume that
// holds little more than one file and a gzip, on tmpfs and on ext2 (which
// cannot allocate ahead), has its backups compressed and its log going on;
// and a log that fails for lack of room has its backups looked after again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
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

// The index of the record that begins at `at` in `records`.
uint64_t IndexAt(const std::string& records, size_t at) {
  return std::stoull(records.substr(at + 1, 14));
}

// What the service wrote while one backup's gzip was made, and what of it
// was lost, as `records` (the file begun at the rotation, whole records in
// order) hold them: from the record after the backup's last, `before`, to
// the record `end` that the log held once the gzip was there, or on to the
// record the log went on with if it had not yet (the file has no other gap
// once the gzip gave it the backup's room).
struct Window {
  uint64_t written = 0;
  uint64_t lost = 0;
};
Window WhileTheGzipWasMade(const std::string& records, uint64_t before, uint64_t end) {
  Window w;
  uint64_t expected = before + 1;
  for (size_t at = 0; at < records.size(); at += log_record::kMinWidth) {
    const uint64_t i = IndexAt(records, at);
    if (i > expected) w.lost += (i - expected) * log_record::kMinWidth;
    if (i > end) {
      if (i > expected) end = i - 1;
      break;
    }
    expected = i + 1;
  }
  w.written = end > before ? (end - before) * log_record::kMinWidth : 0;
  return w;
}

// The number of bytes the compressed backup `path` holds, from its gzip
// trailer (the size modulo 2^32, more than any backup here), if it can
// still be read. Read without holding the file open for longer than that:
// housekeeping may delete it any moment, and a backup deleted while it is
// open keeps its room until it is closed.
std::optional<uint64_t> SizeInGzip(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<uint64_t> size;
  struct stat st {};
  unsigned char trailer[4];
  if (::fstat(fd, &st) == 0 && st.st_size >= 18 &&
      ::pread(fd, trailer, sizeof trailer, st.st_size - 4) == 4) {
    size =
        trailer[0] | trailer[1] << 8 | trailer[2] << 16 | static_cast<uint64_t>(trailer[3]) << 24;
  }
  ::close(fd);
  return size;
}

// The index of the last whole record of the log file `path` as it is being
// written.
std::optional<uint64_t> LastRecordOf(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<uint64_t> last;
  struct stat st {};
  char record[log_record::kMinWidth];
  if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof record)) {
    const off_t at = st.st_size / sizeof record * sizeof record - sizeof record;
    if (::pread(fd, record, sizeof record, at) == static_cast<ssize_t>(sizeof record)) {
      last = IndexAt(std::string(record, sizeof record), 0);
    }
  }
  ::close(fd);
  return last;
}

// The bytes of `dir`'s file system that its log files may take: what is
// free, and what its files take.
uint64_t RoomOfTheVolume(const fs::path& dir) {
  struct statvfs vfs {};
  EXPECT_EQ(::statvfs(dir.c_str(), &vfs), 0) << dir;
  uint64_t room = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  for (const std::string& name : ListDir(dir)) {
    const struct stat st = StatOf(dir / name);
    if (S_ISREG(st.st_mode)) room += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return room;
}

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
// came while the gzip was made, and of that only what did not fit beside
// the backup and its gzip, and a tenth more.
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
  // For each compressed backup first seen while the service wrote, the
  // last record that the log held then (a little after the gzip was made);
  // for the first backup, the last record it holds: the log's first file
  // holds the records from 0 on, whole.
  std::map<std::string, uint64_t> end_when_seen;
  bool writing = true;
  std::optional<std::pair<std::string, uint64_t>> first_file;
  std::set<std::string> backups;
  // Notes the backups there are; the number of plain ones.
  auto look = [&] {
    int plain = 0;
    for (const std::string& name : ListDir(logs)) {
      const auto match = shell_log::ParseBackupName(name, "frontend", ".log", false);
      if (!match) continue;
      const std::string key = name.substr(0, name.size() - (match->compressed ? 3 : 0));
      backups.insert(key);
      if (match->compressed && compressed.insert(name).second) {
        // None yet: the log goes on after the gzip was made.
        if (writing) end_when_seen[name] = LastRecordOf(logs / "frontend.log").value_or(0);
        const std::optional<uint64_t> size = SizeInGzip(logs / name);
        if (key == *backups.begin() && !first_file && size && *size >= log_record::kMinWidth) {
          first_file.emplace(name, *size / log_record::kMinWidth - 1);
        }
      }
      plain += !match->compressed;
    }
    return plain;
  };
  const bool went_on = WaitUntil(
      [&] {
        look();
        return compressed.size() >= 2;
      },
      std::chrono::seconds(60));
  writing = false;
  WriteFile(sandbox.data() / "stop", "");
  ASSERT_TRUE(WaitUntil([&] { return Exists(sandbox.data() / "stop.count"); }));
  const uint64_t written = std::stoull(ReadFile(sandbox.data() / "stop.count"));
  EXPECT_TRUE(WaitUntil([&] { return look() == 0; })) << ::testing::PrintToString(ListDir(logs));
  // Nothing is written now: the service has stopped and the last line waits.
  const uint64_t volume = RoomOfTheVolume(logs);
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

  // While a backup's gzip is made, the log loses what came in beyond the
  // room beside the backup and its gzip (all at full speed, nothing at a
  // speed that the room holds), never the room that the gzip did not need:
  // at most a tenth more than that, for the moments before the gzip's
  // first bytes tell its size, the margin kept while they tell it, and the
  // file system's blocks beyond the bytes. The windows are the starts of
  // the last compressed backup and of the active file.
  std::string gz;
  for (const std::string& name : ListDir(logs)) {
    const auto match = shell_log::ParseBackupName(name, "frontend", ".log", false);
    if (match && match->compressed) gz = name;
  }
  ASSERT_FALSE(gz.empty()) << ::testing::PrintToString(ListDir(logs));
  const uint64_t gz_blocks = static_cast<uint64_t>(StatOf(logs / gz).st_blocks) * 512;
  const std::string backup = Gunzip(logs / gz);
  ASSERT_LE(backup.size(), records.size());
  // A backup of the limit with a block pointer for each block beyond its
  // bytes, and a gzip of the size of the last.
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(logs.c_str(), &vfs), 0);
  const uint64_t taken = (12u << 20) + (12u << 20) / vfs.f_bsize * 4 + gz_blocks;
  const uint64_t room = volume > taken ? volume - taken : 0;
  // Windows that the service wrote through: the active file begins where
  // the compressed backup ends; that backup begins where the first file
  // ended, when it came right after it.
  std::vector<Window> windows;
  const auto after_first =
      first_file ? compressed.upper_bound(first_file->first) : compressed.end();
  if (after_first != compressed.end() && *after_first == gz &&
      end_when_seen.count(first_file->first) != 0) {
    windows.push_back(
        WhileTheGzipWasMade(backup, first_file->second, end_when_seen[first_file->first]));
  }
  ASSERT_GE(backup.size(), log_record::kMinWidth);
  if (end_when_seen.count(gz) != 0) {
    windows.push_back(WhileTheGzipWasMade(records.substr(backup.size()),
                                          IndexAt(backup, backup.size() - log_record::kMinWidth),
                                          end_when_seen[gz]));
  }
  // At a speed that the room holds both gzips are made while the service
  // writes; at full speed the second or a third may come as it stops.
  if (std::string(c.rate) != "256 0") {
    EXPECT_EQ(windows.size(), 2u);
  }
  for (const Window& w : windows) {
    std::printf("%s: while a gzip was made %llu bytes written, %llu lost; room beside: %llu\n",
                c.name, static_cast<unsigned long long>(w.written),
                static_cast<unsigned long long>(w.lost), static_cast<unsigned long long>(room));
    const uint64_t beyond = w.written > room ? w.written - room : 0;
    EXPECT_LE(w.lost, beyond + w.written / 10)
        << w.written << " bytes written while a gzip was made, " << room
        << " bytes room beside the backup and its gzip";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, ShellLogSmallVolumeE2E,
    ::testing::Values(SmallVolumeCase{"TmpfsFullSpeed", false, "256 0"},
                      SmallVolumeCase{"TmpfsFourMegabytesASecond", false, "64 250"},
                      SmallVolumeCase{"Ext2FullSpeed", true, "256 0"},
                      SmallVolumeCase{"Ext2FourMegabytesASecond", true, "64 250"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShellLogSpaceE2E, BackupWhoseEndShrinksLessThanItsStartIsCompressedAndTheLogGoesOn) {
  LauncherSandbox sandbox;
  // 8 MiB of records that gzip shrinks to a seventh, then 10 MiB that it
  // shrinks to less than half, at full speed, then a record now and then:
  // the first 12 MiB file gzips to about 2.9 MiB, which fits in the
  // 3.25 MiB beside it, though what its first part shrinks to tells of
  // less. The room that the log takes beside the gzip on that word, while
  // the service writes on at full speed, is the room the gzip lacks at the
  // end.
  const std::string records = TestProgram("log_records").string();
  SetUpFrontend(sandbox,
                records + " F 524288 256 0\n" + records + " G 436907 170 0 '' 24\n" + records +
                    " H 0 1 2000 /data/stop\n" +
                    "while [ ! -e /data/go ]; do sleep 0.01; done\necho the last line",
                R"("max_size": 12, "max_backups": 1, "compress_history": true)");
  SandboxOptions options;
  options.tmpfs = {{(15 << 20) + (1 << 18), "/data/logs"}};
  sandbox.Start(options);
  ASSERT_TRUE(sandbox.WaitForLine("Launcher Sleeping.")) << sandbox.Stdout() << sandbox.Stderr();
  const fs::path logs = sandbox.InsidePath("/data/logs");

  // The backup compressed, and the log going on after it.
  std::vector<std::string> names;
  const bool compressed = WaitUntil(
      [&] {
        names = ListDir(logs);
        return names.size() == 2 && names[0].size() > 3 &&
               names[0].compare(names[0].size() - 3, 3, ".gz") == 0;
      },
      std::chrono::seconds(60));
  WriteFile(sandbox.data() / "stop", "");
  ASSERT_TRUE(WaitUntil([&] { return Exists(sandbox.data() / "stop.count"); }));
  const uint64_t slow = std::stoull(ReadFile(sandbox.data() / "stop.count"));
  WriteFile(sandbox.data() / "go", "");
  ASSERT_TRUE(sandbox.WaitForLine(kStopped)) << sandbox.Stdout();
  ASSERT_TRUE(compressed) << ::testing::PrintToString(names) << "\n" << sandbox.Stdout();

  // The first file whole in the gzip; then what reached the log, and what
  // the console counts lost, make up the rest.
  const std::string written = RecordStream('F', 0, 524288) + RecordStream('G', 0, 436907, 24) +
                              RecordStream('H', 0, slow) + "the last line\n";
  const std::string first = Gunzip(logs / names[0]);
  EXPECT_GT(first.size(), (12u << 20) - 32 * 1024);
  EXPECT_TRUE(first == written.substr(0, first.size())) << first.size() << " bytes";
  const std::string active = ReadFile(logs / "frontend.log");
  const std::string last = "the last line\n";
  ASSERT_GE(active.size(), last.size());
  EXPECT_EQ(active.substr(active.size() - last.size()), last);
  int64_t lost = 0;
  const std::vector<std::string> about = ConsoleLinesStarting(sandbox, kAboutTheLog);
  for (size_t i = 0; i < about.size(); ++i) {
    const std::string turn = std::string(kAboutTheLog) + (i % 2 == 0 ? "failed:  " : "resumed, ");
    EXPECT_EQ(about[i].rfind(turn, 0), 0u) << about[i];
    if (i % 2 == 1) lost += std::stoll(about[i].substr(turn.size()));
  }
  EXPECT_EQ(about.size() % 2, 0u) << sandbox.Stdout();
  EXPECT_EQ(first.size() + active.size() + lost, written.size()) << sandbox.Stdout();
}

TEST(ShellLogSpaceE2E, DeletedBackupThatAReaderHoldsOpenDoesNotStopTheLog) {
  LauncherSandbox sandbox;
  // 4 MB/s into 12 MiB files on a 15 MiB volume (as in the cases above). A
  // reader holds the first gzip open when the count deletes it at the
  // second rotation, so its room stays taken while the second backup's
  // gzip is made, which then does not fit. The service goes on at full
  // speed: 64 MiB, then on while the reader lets go and the room comes
  // back, then a record now and then.
  const std::string records = TestProgram("log_records").string();
  SetUpFrontend(sandbox,
                records + " F 0 64 250 /data/fast\n" + records + " G 4194304 256 0\n" +
                    "touch /data/burst-done\n" + records + " G 0 256 0 /data/slow\n" + records +
                    " H 0 1 2000 /data/stop\n" +
                    "while [ ! -e /data/go ]; do sleep 0.01; done\necho the last line",
                R"("max_size": 12, "max_backups": 1, "compress_history": true)");
  SandboxOptions options;
  options.tmpfs = {{15 << 20, "/data/logs"}};
  sandbox.Start(options);
  ASSERT_TRUE(sandbox.WaitForLine("Launcher Sleeping.")) << sandbox.Stdout() << sandbox.Stderr();
  const fs::path logs = sandbox.InsidePath("/data/logs");
  // The backups there are, compressed or not.
  auto backups = [&](bool compressed) {
    std::vector<std::string> found;
    for (const std::string& name : ListDir(logs)) {
      const auto match = shell_log::ParseBackupName(name, "frontend", ".log", false);
      if (match && match->compressed == compressed) found.push_back(name);
    }
    return found;
  };

  std::vector<std::string> gz;
  ASSERT_TRUE(WaitUntil([&] { return !(gz = backups(true)).empty(); }))
      << ::testing::PrintToString(ListDir(logs));
  const int reader = ::open((logs / gz[0]).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0) << gz[0];
  EXPECT_TRUE(WaitUntil([&] { return !Exists(logs / gz[0]); }))
      << ::testing::PrintToString(ListDir(logs));
  WriteFile(sandbox.data() / "fast", "");
  EXPECT_TRUE(WaitUntil([&] { return Exists(sandbox.data() / "burst-done"); }));
  ::close(reader);

  // The second backup compressed, and the log going on after it.
  const bool compressed = WaitUntil([&] { return backups(false).empty(); });
  WriteFile(sandbox.data() / "slow", "");
  WriteFile(sandbox.data() / "stop", "");
  ASSERT_TRUE(WaitUntil([&] { return Exists(sandbox.data() / "stop.count"); }));
  WriteFile(sandbox.data() / "go", "");
  ASSERT_TRUE(sandbox.WaitForLine(kStopped)) << sandbox.Stdout();
  EXPECT_TRUE(compressed) << ::testing::PrintToString(ListDir(logs)) << "\n" << sandbox.Stdout();
  const std::vector<std::string> left = backups(true);
  ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(ListDir(logs));
  EXPECT_NE(left[0], gz[0]);
  const std::string active = ReadFile(logs / "frontend.log");
  const std::string last = "the last line\n";
  ASSERT_GE(active.size(), last.size());
  EXPECT_EQ(active.substr(active.size() - last.size()), last);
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

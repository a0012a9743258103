// Housekeeping of backups: retention by count and age, compression with a
// real gzip reader checking the result, and the writer's background task.
#include "launcher/shell_log/housekeeping.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "launcher/shell_log/backup_name.h"
#include "launcher/shell_log/gzip_file.h"
#include "launcher/shell_log/shell_log_writer.h"
#include "launcher/shell_log_settings.h"
#include "tests/shell_log/clock_env.h"
#include "tests/shell_log/shell_log_test_util.h"
#include "tests/shell_log/watched_env.h"
#include "tests/support/privileges.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;
using shell_log::FormatStamp;
using shell_log::RunHousekeeping;
using shell_log::TimePoint;

TimePoint Ms(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

// "frontend-<stamp of ms>.log".
std::string Backup(int64_t ms, bool local = false) {
  // Stamps go down to the millisecond, so times one millisecond apart give different names.
  // `local` picks the zone the stamp is written in and must match UseLocalTime in the settings of
  // the run that reads it.
  return "frontend-" + FormatStamp(Ms(ms), local) + ".log";
}

// Content that tells the backups apart.
std::string ContentOf(const std::string& name) { return "output of " + name + "\n"; }

class HousekeepingTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so the old one is kept and TearDown puts it back for
  // the tests that follow.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  // As the launcher makes them from a configuration with these values.
  shell_log::Settings Settings(int32_t max_backups, int32_t max_age, bool compress) const {
    ShellLogJSON s;
    s.FileName = (dir() / "frontend.log").string();
    s.MaxSize = 1;
    s.MaxBackups = max_backups;
    s.MaxAge = max_age;
    s.Compress = compress;
    return ShellLogSettings(s);
  }

  // Backups stamped `days_ago` days before now, newest first in the result.
  std::vector<std::string> MakeBackups(std::initializer_list<int64_t> days_ago) {
    // The result keeps the order of `days_ago`, and ExpectFates pairs names with fates by index.
    // Each file's content is derived from its own name, so a mix-up between two backups shows when
    // they are read back.
    std::vector<std::string> names;
    for (int64_t d : days_ago) {
      names.push_back(Backup(now_ - d * kDayMs));
      WriteFile(dir() / names.back(), ContentOf(names.back()));
    }
    return names;
  }

  // Names in the directory that are not backups of frontend.log.
  std::vector<std::string> StrangerNames() const {
    // Thirty days is well past the limit of seven used in the table, so a stranger wrongly taken
    // for a backup would be deleted or compressed and noticed. Each name misses the pattern in its
    // own way: no stamp, a date without a time, another stem, another ending, or a day that
    // February does not have.
    const std::string old_stamp = FormatStamp(Ms(now_ - 30 * kDayMs), false);
    return {"frontend.log",
            "frontend.log.1",
            "frontend-old.log",
            "frontend-2019-03-05.log",
            "backend-" + old_stamp + ".log",
            "frontend-" + old_stamp + ".log.1",
            "frontend-" + old_stamp + ".txt",
            "frontend-2019-02-30T14-07-09.123.log"};
  }

  // Files that are not backups of frontend.log, each with its content.
  void MakeStrangers() {
    for (const std::string& name : StrangerNames()) {
      WriteFile(dir() / name, ContentOf(name));
    }
    // A directory with a backup's name, the oldest of all.
    fs::create_directory(dir() / Backup(now_ - 40 * kDayMs));
    // The file inside shows whether a run emptied or replaced the directory, which a check of the
    // directory's name alone would miss.
    WriteFile(dir() / Backup(now_ - 40 * kDayMs) / "inside", "kept");
  }

  void ExpectStrangersUntouched() {
    for (const std::string& name : StrangerNames()) {
      EXPECT_EQ(ReadFile(dir() / name), ContentOf(name)) << name;
      EXPECT_FALSE(Exists(dir() / (name + ".gz"))) << name;
    }
    EXPECT_EQ(ReadFile(dir() / Backup(now_ - 40 * kDayMs) / "inside"), "kept");
    EXPECT_FALSE(Exists(dir() / (Backup(now_ - 40 * kDayMs) + ".gz")));
  }

  Error Run(const shell_log::Settings& s) { return RunHousekeeping(s, Ms(now_)); }

  fs::path dir() const { return tmp_->path(); }

  // Held by pointer so that RetentionTable can swap in a new directory for each case. dir()
  // follows the swap; a path built before it still names the old directory.
  std::unique_ptr<TempDir> tmp_ = std::make_unique<TempDir>();
  int64_t now_ = kMarch5;
  mode_t old_umask_ = 0;
};

// What a backup became: gone, as it was, or compressed (and nothing else).
enum class Fate { kDeleted, kPlain, kCompressed };

void ExpectFates(const fs::path& dir, const std::vector<std::string>& names,
                 const std::vector<Fate>& fates) {
  // An ASSERT in a helper leaves only the helper, not the test that called it. Here it keeps
  // fates[i] below within bounds.
  ASSERT_EQ(names.size(), fates.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const fs::path plain = dir / names[i];
    const fs::path gz = dir / (names[i] + ".gz");
    SCOPED_TRACE(names[i]);
    switch (fates[i]) {
      case Fate::kDeleted:
        EXPECT_FALSE(Exists(plain));
        EXPECT_FALSE(Exists(gz));
        break;
      case Fate::kPlain:
        EXPECT_EQ(ReadFile(plain), ContentOf(names[i]));
        EXPECT_FALSE(Exists(gz));
        break;
      case Fate::kCompressed:
        EXPECT_FALSE(Exists(plain));
        // Leaves the helper at once when the compressed file is missing, so the remaining names of
        // this call go unchecked and the calling test carries on.
        ASSERT_TRUE(Exists(gz));
        EXPECT_EQ(Gunzip(gz), ContentOf(names[i]));
        break;
    }
  }
}

TEST_F(HousekeepingTest, RetentionTable) {
  using F = Fate;
  struct Case {
    const char* what;
    int32_t max_backups, max_age;
    bool compress;
    std::initializer_list<int64_t> days_ago;  // newest first
    std::vector<Fate> fates;
  };
  const Case cases[] = {
      {"count 2 of five",
       2,
       0,
       false,
       {1, 2, 3, 4, 5},
       {F::kPlain, F::kPlain, F::kDeleted, F::kDeleted, F::kDeleted}},
      {"count 2 of five, compressed",
       2,
       0,
       true,
       {1, 2, 3, 4, 5},
       {F::kCompressed, F::kCompressed, F::kDeleted, F::kDeleted, F::kDeleted}},
      {"count equal to the backups",
       5,
       0,
       false,
       {1, 2, 3, 4, 5},
       {F::kPlain, F::kPlain, F::kPlain, F::kPlain, F::kPlain}},
      {"age 7", 0, 7, false, {1, 6, 8, 30}, {F::kPlain, F::kPlain, F::kDeleted, F::kDeleted}},
      {"age 7, compressed",
       0,
       7,
       true,
       {1, 6, 8, 30},
       {F::kCompressed, F::kCompressed, F::kDeleted, F::kDeleted}},
      {"count then age",
       3,
       7,
       true,
       {1, 8, 9, 10, 11},
       {F::kCompressed, F::kDeleted, F::kDeleted, F::kDeleted, F::kDeleted}},
      {"compression only",
       0,
       0,
       true,
       {1, 2, 300, 4000},
       {F::kCompressed, F::kCompressed, F::kCompressed, F::kCompressed}},
      {"negative limits are none", -1, -7, true, {1, 9000}, {F::kCompressed, F::kCompressed}},
      {"nothing to do", 0, 0, false, {1, 2, 3}, {F::kPlain, F::kPlain, F::kPlain}},
      // Stamped a year ahead: made before the clock was stepped back.
      {"stamped ahead go first by count",
       2,
       0,
       false,
       {1, 2, -364, -365},
       {F::kPlain, F::kPlain, F::kDeleted, F::kDeleted}},
      {"stamped ahead, the newest of them next",
       3,
       0,
       true,
       {1, -1, -2, -3},
       {F::kCompressed, F::kDeleted, F::kCompressed, F::kCompressed}},
      {"stamped ahead, older than one past the age limit",
       0,
       7,
       false,
       {1, 8, -365},
       {F::kPlain, F::kDeleted, F::kDeleted}},
      {"stamped ahead, of an age not known",
       0,
       7,
       false,
       {1, 6, -365},
       {F::kPlain, F::kPlain, F::kPlain}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tmp_ = std::make_unique<TempDir>();
    MakeStrangers();
    const std::vector<std::string> names = MakeBackups(c.days_ago);
    const Error err = Run(Settings(c.max_backups, c.max_age, c.compress));
    EXPECT_TRUE(err.ok()) << err.text();
    ExpectFates(dir(), names, c.fates);
    ExpectStrangersUntouched();
  }
}

TEST_F(HousekeepingTest, AgeIsJudgedByTheNameNotTheModificationTime) {
  // One backup on each side of the limit of seven days and one exactly on it.
  const std::vector<std::string> names = MakeBackups({8, 7, 6});
  // Old files that look new, new files that look ancient.
  const timeval fresh[2] = {{now_ / 1000, 0}, {now_ / 1000, 0}};
  // 1000 seconds after the epoch, in 1970. Judged by modification time, the run would delete
  // names[1] and names[2] and keep names[0], the reverse of what is expected.
  const timeval ancient[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimes((dir() / names[0]).c_str(), fresh), 0);
  ASSERT_EQ(::utimes((dir() / names[1]).c_str(), ancient), 0);
  ASSERT_EQ(::utimes((dir() / names[2]).c_str(), ancient), 0);
  ASSERT_TRUE(Run(Settings(0, 7, false)).ok());
  // Exactly seven days old stays.
  ExpectFates(dir(), names, {Fate::kDeleted, Fate::kPlain, Fate::kPlain});
}

TEST_F(HousekeepingTest, AgeOfLocalStampsIsReadInTheLocalZone) {
  const char* old = std::getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TZ", "KLT-10", 1);  // ten hours ahead of UTC
  ::tzset();
  // Seven days and one hour old, written in local time. Read as UTC it would
  // look ten hours younger, and so stay.
  const std::string old_one = Backup(now_ - 7 * kDayMs - 3600 * 1000, true);
  const std::string young = Backup(now_ - 7 * kDayMs + 3600 * 1000, true);
  WriteFile(dir() / old_one, "old");
  WriteFile(dir() / young, "young");
  shell_log::Settings s = Settings(0, 7, false);
  s.local_time = true;
  EXPECT_TRUE(Run(s).ok());
  EXPECT_FALSE(Exists(dir() / old_one));
  EXPECT_TRUE(Exists(dir() / young));
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(HousekeepingTest, BackupAndItsCompressedTwinCountOnce) {
  const std::vector<std::string> names = MakeBackups({1, 2, 3});
  // The newest also exists compressed (a run that ended before deleting it).
  const fs::path twin = dir() / (names[0] + ".gz");
  // CompressBackup removes the plain file when it succeeds, so the next line writes it again to
  // get both forms side by side.
  ASSERT_TRUE(shell_log::CompressBackup((dir() / names[0]).string()).ok());
  WriteFile(dir() / names[0], ContentOf(names[0]));
  ASSERT_TRUE(Exists(twin));

  // If the two forms counted separately, names[0] alone would use up the limit of 2 and names[1]
  // would be deleted. Compression is off, so both forms of names[0] must stay as they are.
  ASSERT_TRUE(Run(Settings(2, 0, false)).ok());
  EXPECT_EQ(ReadFile(dir() / names[0]), ContentOf(names[0]));
  EXPECT_EQ(Gunzip(twin), ContentOf(names[0]));
  EXPECT_EQ(ReadFile(dir() / names[1]), ContentOf(names[1]));
  EXPECT_FALSE(Exists(dir() / names[2]));
}

TEST_F(HousekeepingTest, CompressedBackupsCountAndAgeLikePlainOnes) {
  const std::vector<std::string> names = MakeBackups({1, 2, 3, 9});
  // Compressed up front, so the run finds only names ending in ".gz" and has to read the stamps
  // from those.
  for (const std::string& n : names)
    ASSERT_TRUE(shell_log::CompressBackup((dir() / n).string()).ok());
  ASSERT_TRUE(Run(Settings(3, 7, true)).ok());
  ExpectFates(dir(), names,
              {Fate::kCompressed, Fate::kCompressed, Fate::kCompressed, Fate::kDeleted});
  // A second run over what the first one left: the limit of 1 now removes two backups that are
  // already compressed.
  ASSERT_TRUE(Run(Settings(1, 0, true)).ok());
  ExpectFates(dir(), names, {Fate::kCompressed, Fate::kDeleted, Fate::kDeleted, Fate::kDeleted});
}

TEST_F(HousekeepingTest, LinksAndFifosNamedLikeBackupsAreLeftAlone) {
  fs::create_directory(dir() / "target");
  WriteFile(dir() / "target" / "inside", "kept");
  WriteFile(dir() / "outside.txt", "not a log");
  const std::vector<std::string> names = MakeBackups({1, 5});
  // The newest of all, one that would be kept, and older ones beyond the
  // count: none is a backup.
  const std::string to_file = Backup(now_ + kDayMs);
  const std::string to_dir = Backup(now_ - 2 * kDayMs);
  const std::string fifo = Backup(now_ - 3 * kDayMs);
  const std::string dangling = Backup(now_ - 4 * kDayMs);
  fs::create_symlink(dir() / "outside.txt", dir() / to_file);
  fs::create_directory_symlink(dir() / "target", dir() / to_dir);
  // Opening a FIFO for reading blocks until a writer appears, so a run that tried to compress this
  // one could hang.
  ASSERT_EQ(::mkfifo((dir() / fifo).c_str(), 0644), 0);
  fs::create_symlink(dir() / "nowhere", dir() / dangling);
  // The count of 1 is what exposes a miscount: `to_file` is stamped a day ahead, so if it counted
  // as a backup it would take the only place and names[0] would be deleted.
  ASSERT_TRUE(Run(Settings(1, 0, true)).ok());
  ExpectFates(dir(), names, {Fate::kCompressed, Fate::kDeleted});
  EXPECT_EQ(ReadFile(dir() / "outside.txt"), "not a log");
  EXPECT_EQ(ReadFile(dir() / "target" / "inside"), "kept");
  for (const std::string& name : {to_file, to_dir, dangling}) {
    // Both checks look at the link itself. Exists uses lstat, so even a dangling link under the
    // ".gz" name would be found.
    EXPECT_TRUE(fs::is_symlink(dir() / name)) << name;
    EXPECT_FALSE(Exists(dir() / (name + ".gz"))) << name;
  }
  EXPECT_TRUE(S_ISFIFO(StatOf(dir() / fifo).st_mode));
}

TEST_F(HousekeepingTest, UnreadableDirectoryEndsTheRun) {
  shell_log::Settings s = Settings(1, 0, true);
  s.path = (dir() / "missing" / "frontend.log").string();
  EXPECT_FALSE(Run(s).ok());
  // With nothing to do the directory is not even read.
  EXPECT_TRUE(Run(Settings(0, 0, false)).ok());
}

TEST_F(HousekeepingTest, PathWithANulByteTouchesNothing) {
  // Cut at the NUL, the path would name this directory.
  const std::vector<std::string> names = MakeBackups({1, 2, 3});
  shell_log::Settings s = Settings(1, 0, true);
  s.path = dir().string() + std::string(1, '\0') + "/sub/frontend.log";
  EXPECT_EQ(Run(s).text(),
            "housekeeping " + dir().string() + "\\0/sub/frontend.log: invalid argument");
  ExpectFates(dir(), names, {Fate::kPlain, Fate::kPlain, Fate::kPlain});
}

TEST_F(HousekeepingTest, FailedCompressionLeavesTheBackupAndGoesOn) {
  const std::vector<std::string> names = MakeBackups({1, 2, 3});
  // A directory where the middle one's compressed file would go.
  fs::create_directory(dir() / (names[1] + ".gz"));
  const Error err = Run(Settings(0, 0, true));
  // The error is reported although the other two backups were compressed, so a failed result does
  // not mean that nothing was done.
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(ReadFile(dir() / names[1]), ContentOf(names[1]));
  EXPECT_TRUE(fs::is_directory(dir() / (names[1] + ".gz")));
  EXPECT_TRUE(fs::is_empty(dir() / (names[1] + ".gz")));
  // names[1] is left out because it has both a plain file and a directory under its ".gz" name, a
  // state no Fate describes.
  ExpectFates(dir(), {names[0], names[2]}, {Fate::kCompressed, Fate::kCompressed});
}

// For an active file "out.gz" a backup is "out-<stamp>.gz": its name ends
// in ".gz", so it is never compressed again, and its key is
// "out-<stamp>", which it would share with a compressed "out-<stamp>".
TEST_F(HousekeepingTest, BackupsOfAnActiveFileEndingInGzAreNeverCompressedAgain) {
  shell_log::Settings s = Settings(2, 0, true);
  s.path = (dir() / "out.gz").string();
  std::vector<std::string> names;
  for (int64_t days_ago : {1, 2, 3}) {
    names.push_back("out-" + FormatStamp(Ms(now_ - days_ago * kDayMs), false) + ".gz");
    WriteFile(dir() / names.back(), ContentOf(names.back()));
  }
  WriteFile(dir() / "out.gz", "active");
  ASSERT_TRUE(Run(s).ok());
  EXPECT_EQ(ListDir(dir()), (std::vector<std::string>{names[1], names[0], "out.gz"}));
  EXPECT_EQ(ReadFile(dir() / names[0]), ContentOf(names[0]));
  EXPECT_EQ(ReadFile(dir() / names[1]), ContentOf(names[1]));
  EXPECT_EQ(ReadFile(dir() / "out.gz"), "active");
}

// A file system without unnamed files (FAT, NFS). Every file system that a
// test can use here has them (tmpfs and ramfs, also in a user namespace), so
// this is how the tests reach the way Z is written there at all.
class NoUnnamedFiles : public shell_log::Env {
 public:
  int OpenUnnamed(const std::string&, mode_t) override {
    errno = EOPNOTSUPP;
    return -1;
  }
};

// The two ways of writing Z: unnamed until complete (the usual), and under
// its name from the start (file systems without unnamed files).
struct Compressor {
  const char* name;
  shell_log::Env* env;
};

class GzipFileTest : public HousekeepingTest, public ::testing::WithParamInterface<Compressor> {
 protected:
  Error Compress(const fs::path& b, uint64_t active_room = 0, shell_log::GzipRoom* kept = nullptr) {
    return shell_log::CompressBackup(b.string(), active_room, kept, *GetParam().env);
  }
};

NoUnnamedFiles no_unnamed_files;

INSTANTIATE_TEST_SUITE_P(Ways, GzipFileTest,
                         ::testing::Values(Compressor{"Unnamed", &shell_log::Env::Default()},
                                           Compressor{"Named", &no_unnamed_files}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(GzipFileTest, BackupThatIsNotARegularFileIsNotCompressed) {
  WriteFile(dir() / "outside.txt", "not a log");
  // A link to a device, and one to a regular file outside the backups.
  for (const char* target : {"/dev/zero", "outside.txt"}) {
    SCOPED_TRACE(target);
    // The same name is used in both rounds, so the link must be removed at the end of each or the
    // next symlink call fails. The relative target resolves against the link's own directory.
    // /dev/zero has no end, so a compressor that followed that link would never finish reading.
    const std::string name = Backup(now_ - kDayMs);
    ASSERT_EQ(::symlink(target, (dir() / name).c_str()), 0);
    EXPECT_FALSE(Compress(dir() / name).ok());
    EXPECT_TRUE(fs::is_symlink(dir() / name));
    EXPECT_FALSE(Exists(dir() / (name + ".gz")));
    fs::remove(dir() / name);
  }
  EXPECT_EQ(ReadFile(dir() / "outside.txt"), "not a log");
}

TEST_P(GzipFileTest, RoomForTheActiveFileDecidesWhetherToCompress) {
  struct Case {
    const char* name;
    std::string content;
    uint64_t active_room;
    bool compressed;
  };
  const Case cases[] = {
      // The disk holds the active file's room and a gzip of half the backup
      // beside it.
      {"room for the active file", "content", 1, true},
      // More than any disk has free: only a compression that gives back
      // more than it takes is made.
      {"short of room, shrinks by half", std::string(64 * 1024, 'a'), UINT64_MAX, true},
      {"short of room, hardly shrinks", "content", UINT64_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path b = dir() / Backup(now_);
    WriteFile(b, c.content);
    shell_log::GzipRoom kept;
    // Left by the writer at the rotation.
    kept.Keep(12345);
    const Error err = Compress(b, c.active_room, &kept);
    EXPECT_EQ(err.ok(), c.compressed) << err.text();
    // Nothing is kept from the writer once the compression ended.
    EXPECT_EQ(kept.Bytes(), 0u);
    if (c.compressed) {
      EXPECT_EQ(ListDir(dir()), std::vector<std::string>{b.filename().string() + ".gz"});
      EXPECT_EQ(Gunzip(b.string() + ".gz"), c.content);
    } else {
      EXPECT_EQ(ListDir(dir()), std::vector<std::string>{b.filename().string()});
      EXPECT_EQ(ReadFile(b), c.content);
    }
    fs::remove(b);
    fs::remove(b.string() + ".gz");
  }
}

TEST_P(GzipFileTest, GzipThatRanShortOfRoomIsOwedItTillTheNextIsMade) {
  const fs::path b = dir() / Backup(now_);
  const std::string content(256 * 1024, 'a');
  WriteFile(b, content);
  const std::vector<std::string> plain{b.filename().string()};
  constexpr uint64_t kOwed = 1 << 20;
  shell_log::GzipRoom kept;

  // A gzip ran short with more room free than any disk has: what a gzip
  // may take stays kept past its run, and the next gzip is not even begun
  // while no more is free, the room staying owed.
  kept.BeginRun();
  kept.Owe(kOwed, UINT64_MAX);
  EXPECT_FALSE(kept.Release());
  kept.BeginRun();
  EXPECT_FALSE(kept.MayLend());
  EXPECT_FALSE(Compress(b, UINT64_MAX, &kept).ok());
  EXPECT_EQ(ListDir(dir()), plain);
  EXPECT_FALSE(kept.Release());
  EXPECT_GE(kept.Bytes(), kOwed);

  // A gzip that lent the writer room ran out of it: the loan is called in,
  // and named to the writer until it gives it back; no gzip is begun till
  // then.
  kept.BeginRun();
  kept.Lend(1000);
  const uint64_t loan = kept.Loan();
  ASSERT_NE(loan, 0u);
  kept.Owe(kOwed, 0);
  EXPECT_EQ(kept.CalledLoan(), loan);
  EXPECT_EQ(kept.Loan(), loan);
  EXPECT_GE(kept.Bytes(), kOwed);
  kept.BeginRun();
  EXPECT_FALSE(Compress(b, UINT64_MAX, &kept).ok());
  EXPECT_EQ(ListDir(dir()), plain);
  kept.Repaid(loan);
  EXPECT_EQ(kept.Loan(), 0u);

  // Given back, the room lets the next gzip be made; then none is kept.
  kept.BeginRun();
  const Error err = Compress(b, UINT64_MAX, &kept);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(Gunzip(b.string() + ".gz"), content);
  EXPECT_EQ(kept.Bytes(), 0u);
}

TEST_F(HousekeepingTest, RoomKeptAtTheRotationIsWhatTheLargestGzipWorthMakingTakes) {
  // Half the backup, and for the blocks beyond the bytes written one in 64
  // of them and 16 KiB.
  constexpr uint64_t kKept = (2u << 20) + (2u << 20) / 64 + 16 * 1024;
  // A disk of the test's has more free than a few megabytes and less than
  // any limit near UINT64_MAX.
  EXPECT_EQ(shell_log::GzipRoomToKeep(dir().string(), 4 << 20, 1), 0u);
  EXPECT_EQ(shell_log::GzipRoomToKeep(dir().string(), 4 << 20, UINT64_MAX), kKept);
  EXPECT_EQ(shell_log::GzipRoomToKeep(dir().string(), 4 << 20, 0), 0u) << "no limit, no rule";
  EXPECT_EQ(shell_log::GzipRoomToKeep((dir() / "gone").string(), 4 << 20, UINT64_MAX), 0u);
}

TEST_P(GzipFileTest, MissingBackupIsGivenUpWithoutATrace) {
  EXPECT_FALSE(Compress(dir() / Backup(now_)).ok());
  // An output file created before the backup was found missing would show up here.
  EXPECT_TRUE(ListDir(dir()).empty());
}

TEST_P(GzipFileTest, DirectoryInTheWayOfZLeavesEverythingAsItWas) {
  const fs::path b = dir() / Backup(now_);
  WriteFile(b, "content");
  fs::create_directory(b.string() + ".gz");
  EXPECT_FALSE(Compress(b).ok());
  EXPECT_EQ(ReadFile(b), "content");
  EXPECT_TRUE(fs::is_directory(b.string() + ".gz"));
  EXPECT_TRUE(fs::is_empty(b.string() + ".gz"));
  // Only the backup and the directory in its way: no temporary file may be left under another name
  // either.
  EXPECT_EQ(ListDir(dir()).size(), 2u);
}

TEST_P(GzipFileTest, ZOfAnEarlierRunIsReplaced) {
  const fs::path b = dir() / Backup(now_);
  WriteFile(b, "the backup's bytes");
  // Not valid gzip, so the test passes only if the old file is replaced, not appended to or taken
  // as finished work.
  WriteFile(b.string() + ".gz", "partial");
  ASSERT_TRUE(Compress(b).ok());
  EXPECT_FALSE(Exists(b));
  EXPECT_EQ(Gunzip(b.string() + ".gz"), "the backup's bytes");
}

// The bytes of a file.
std::string Bytes(const fs::path& p) { return ReadFile(p); }

TEST_P(GzipFileTest, GzipMemberHeaderModeAndOwner) {
  const fs::path b = dir() / Backup(now_);
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i) + " of the service\n";
  WriteFile(b, content, 0640);
  const TestOwner owner = OwnerOrSelf(1234, 5678);
  ASSERT_EQ(::chown(b.c_str(), owner.uid, owner.gid), 0);
  ASSERT_EQ(::chmod(b.c_str(), 0640), 0);

  // Written long ago.
  const timespec written[2] = {{0, UTIME_OMIT}, {1551794829, 123456789}};
  // Set after the content is written, since writing would move the modification time again. The
  // nanoseconds are not zero, so a copy that keeps only whole seconds fails below.
  ASSERT_EQ(::utimensat(AT_FDCWD, b.c_str(), written, 0), 0);

  ASSERT_TRUE(Compress(b).ok());
  const fs::path z = b.string() + ".gz";
  EXPECT_FALSE(Exists(b));
  EXPECT_EQ(ListDir(dir()), std::vector<std::string>{z.filename().string()});
  const struct stat st = StatOf(z);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, owner.uid);
  EXPECT_EQ(st.st_gid, owner.gid);
  EXPECT_EQ(st.st_mtim.tv_sec, 1551794829);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);

  const std::string gz = Bytes(z);
  // Ten bytes of header and eight of trailer are the least a member can have. Stopping here also
  // keeps the reads at fixed positions below within the string.
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  EXPECT_EQ(gz[2], 8) << "deflate";
  EXPECT_EQ(gz[3], 0) << "no name, comment, extra field or header CRC";
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << "modification time 0";
  EXPECT_EQ(static_cast<unsigned char>(gz[8]), 0) << "default level";
  EXPECT_EQ(static_cast<unsigned char>(gz[9]), 255) << "operating system unknown";

  // Exactly one member that ends where the file ends.
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib accept only the gzip format, not a bare
  // zlib stream.
  ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // One byte more than expected, so a stream that unpacks to too much shows up as a longer result
  // instead of just running out of space.
  std::string out(content.size() + 1, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // A single call is enough because all the input and all the room for output are given at once,
  // which Z_FINISH relies on.
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the first member";
  out.resize(zs.total_out);
  inflateEnd(&zs);
  EXPECT_EQ(out, content);

  // And the gzip program agrees.
  const std::string cmd = "gzip -t '" + z.string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256];
  std::string said;
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) said.append(buf, n);
  // The output was read to its end first, so the program cannot block on a full pipe while pclose
  // waits for it. Zero means it exited normally with status 0.
  EXPECT_EQ(::pclose(p), 0) << said;
  // Placed last so that every check above has run with the test's own user and group. The skip
  // only records that a real change of owner was not exercised; failures already noted still
  // count.
  if (!owner.as_asked) GTEST_SKIP() << kOwnerChangeNeedsChown;
}

TEST_P(GzipFileTest, SetIdBitsOfTheBackupSurviveTheOwnerChange) {
  const fs::path b = dir() / Backup(now_);
  if (!HasCapability(CAP_FSETID)) GTEST_SKIP() << kSetIdNeedsFsetid;
  WriteFile(b, "x", 0644);
  // Any chown clears the set-ID bits, also one to the file's own owner.
  const TestOwner owner = OwnerOrSelf(1234, 5678);
  ASSERT_EQ(::chown(b.c_str(), owner.uid, owner.gid), 0);
  // Has to follow the chown, which would clear the set-ID bits again.
  ASSERT_EQ(::chmod(b.c_str(), 06750), 0);
  ASSERT_TRUE(Compress(b).ok());
  const struct stat st = StatOf(b.string() + ".gz");
  // Holds only if the compressor sets the mode after the owner. In the other order the chown would
  // strip the bits and leave 0750.
  EXPECT_EQ(st.st_mode & 07777, 06750u);
  EXPECT_EQ(st.st_uid, owner.uid);
  if (!owner.as_asked) GTEST_SKIP() << kOwnerChangeNeedsChown;
}

TEST_P(GzipFileTest, EmptyBackupCompressesToAValidMember) {
  const fs::path b = dir() / Backup(now_);
  WriteFile(b, "");
  // No input must still give a complete member with header, empty data and trailer, not an empty
  // file.
  ASSERT_TRUE(Compress(b).ok());
  EXPECT_EQ(Gunzip(b.string() + ".gz"), "");
}

// Resident memory in KiB, current or peak, from /proc/self/status.
long StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon is part of the match, so a field whose name merely begins the same way is not
    // taken. stol skips the blanks before the number and stops at the unit after it.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  // Stands for a field that was not found.
  return -1;
}

TEST_F(HousekeepingTest, LargeBackupIsStreamedThroughAFixedBuffer) {
  // 96 MiB of barely compressible bytes, written and checked piece by piece.
  const fs::path b = dir() / Backup(now_);
  constexpr size_t kPiece = 1 << 20;
  constexpr int kPieces = 96;
  // Fills one piece from the generator, eight bytes per draw; kPiece is a multiple of 8, so the
  // last copy ends exactly at the end. The same seed gives the same bytes, so the check further
  // down regenerates them instead of keeping 96 MiB in memory, which would also upset the
  // measurement.
  auto piece = [](std::mt19937_64& rng, std::string& s) {
    s.resize(kPiece);
    for (size_t i = 0; i < kPiece; i += 8) {
      const uint64_t v = rng();
      std::memcpy(&s[i], &v, 8);
    }
  };
  {
    // The block ends the stream's life, which flushes and closes the file. Otherwise
    // CompressBackup could see it cut short.
    std::ofstream out(b, std::ios::binary);
    std::mt19937_64 rng(7);
    std::string s;
    for (int i = 0; i < kPieces; ++i) {
      piece(rng, s);
      out.write(s.data(), static_cast<std::streamsize>(s.size()));
    }
  }
  // Reset the peak to the current resident size (Linux 4.0+).
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // Taken after the reset, whose stream is a temporary and so already flushed and closed. The peak
  // read later then covers only the compression.
  const long before = StatusKiB("VmRSS");
  ASSERT_TRUE(shell_log::CompressBackup(b.string()).ok());
  const long peak = StatusKiB("VmHWM");
  // The allowance of 16 MiB is a sixth of the file, so holding the whole backup in memory would
  // exceed it by far.
  EXPECT_LT(peak - before, 16 * 1024) << "memory grew with the file";

  gzFile gz = gzopen((b.string() + ".gz").c_str(), "rb");
  ASSERT_NE(gz, nullptr);
  std::mt19937_64 rng(7);
  std::string expected, got(kPiece, '\0');
  for (int i = 0; i < kPieces; ++i) {
    piece(rng, expected);
    ASSERT_EQ(gzread(gz, got.data(), kPiece), static_cast<int>(kPiece)) << "piece " << i;
    ASSERT_TRUE(got == expected) << "piece " << i;
  }
  // Asking for one byte more must give the end of the stream, which shows that nothing follows the
  // 96 pieces.
  EXPECT_EQ(gzread(gz, got.data(), 1), 0);
  EXPECT_EQ(gzclose(gz), Z_OK);
}

TEST_F(HousekeepingTest, WritersTaskDeletesAndCompressesAfterRotations) {
  shell_log::Settings s = Settings(2, 0, true);
  ClockEnv<WatchedEnv> env(now_);
  ShellLogWriter w(s, env);
  std::vector<std::string> pieces;
  for (char c : {'a', 'b', 'c', 'd', 'e'}) {
    pieces.emplace_back(kMiB, c);
    ASSERT_TRUE(w.Write(pieces.back()).err.ok());
    env.AdvanceWall(1000);
  }
  env.WaitIdle();
  // Four rotations; the two newest backups stay, compressed.
  EXPECT_EQ(ListDir(dir()), (std::vector<std::string>{
                                Backup(now_ + 3000) + ".gz",
                                Backup(now_ + 4000) + ".gz",
                                "frontend.log",
                            }));
  EXPECT_EQ(Gunzip(dir() / (Backup(now_ + 3000) + ".gz")), pieces[2]);
  EXPECT_EQ(Gunzip(dir() / (Backup(now_ + 4000) + ".gz")), pieces[3]);
  EXPECT_EQ(ReadFile(dir() / "frontend.log"), pieces[4]);
}

TEST_F(HousekeepingTest, WritersTaskKeepsTheNewestWhenTheClockStepsBack) {
  ClockEnv<WatchedEnv> env(now_);
  ShellLogWriter w(Settings(3, 0, false), env);
  std::vector<std::string> pieces;
  auto put = [&](char c) {
    pieces.emplace_back(kMiB, c);
    ASSERT_TRUE(w.Write(pieces.back()).err.ok());
    env.WaitIdle();
  };
  // Five rotations in one millisecond: the stamps run ahead of the clock,
  // which does not make them look made before a step back.
  for (char c : {'a', 'b', 'c', 'd', 'e', 'f'}) put(c);
  EXPECT_EQ(ListDir(dir()), (std::vector<std::string>{Backup(now_ + 2), Backup(now_ + 3),
                                                      Backup(now_ + 4), "frontend.log"}));
  // The clock is stepped back a year: the two backups made since are the
  // newest, and the oldest of before goes first.
  const int64_t back = now_ - 365 * kDayMs;
  env.SetWall(back);
  for (char c : {'g', 'h'}) put(c);
  EXPECT_EQ(ListDir(dir()), (std::vector<std::string>{Backup(back), Backup(back + 1),
                                                      Backup(now_ + 4), "frontend.log"}));
  EXPECT_TRUE(ReadFile(dir() / Backup(now_ + 4)) == pieces[4]);
  EXPECT_TRUE(ReadFile(dir() / Backup(back)) == pieces[5]);
  EXPECT_TRUE(ReadFile(dir() / Backup(back + 1)) == pieces[6]);
}

TEST_F(HousekeepingTest, FirstOpeningServesBackupsOfAnEarlierRun) {
  const std::vector<std::string> names = MakeBackups({1, 2, 3});
  ClockEnv<WatchedEnv> env(now_);
  ShellLogWriter w(Settings(0, 0, true), env);
  EXPECT_EQ(env.Requests(), 0u);
  ASSERT_TRUE(w.Write(std::string("x")).err.ok());
  EXPECT_GT(env.Requests(), 0u);
  env.WaitIdle();
  ExpectFates(dir(), names, {Fate::kCompressed, Fate::kCompressed, Fate::kCompressed});
}

TEST(HousekeepingTask, RunThatThrowsIsOneFailedRun) {
  int runs = 0;
  WatchedEnv env;
  const std::unique_ptr<shell_log::Task> task = env.NewTask([&runs] {
    ++runs;
    throw std::bad_alloc();
  });
  task->Request();
  env.WaitIdle();
  task->Request();
  env.WaitIdle();
  EXPECT_EQ(runs, 2);
}

TEST(HousekeepingTask, RequestsMergeIntoThePendingRun) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int runs = 0;
  WatchedEnv env;
  const std::unique_ptr<shell_log::Task> task = env.NewTask([&] {
    std::unique_lock lock(mu);
    ++runs;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  EXPECT_FALSE(task->Started());
  task->Request();
  EXPECT_TRUE(task->Started());
  {
    // The first run is in progress and held; three more requests fill the
    // one slot once.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return runs == 1; });
  }
  task->Request();
  task->Request();
  task->Request();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  env.WaitIdle();
  EXPECT_EQ(runs, 2);
  task->Request();
  env.WaitIdle();
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace kelto::testing

// The log writer against real files: the size limit, opening, starting new
// files, rotation with mode and owner carried over, and its backup names.
#include "launcher/shell_log/shell_log_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "launcher/shell_log_settings.h"
#include "tests/shell_log/clock_env.h"
#include "tests/shell_log/shell_log_test_util.h"
#include "tests/shell_log/watched_env.h"
#include "tests/support/privileges.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

class ShellLogWriterTest : public ::testing::Test {
 protected:
  // umask() returns the previous mask, which TearDown needs. With 022 a file created as 0644 and a
  // directory created as 0744 keep exactly those modes.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  // As the launcher makes them from a configuration with these values.
  shell_log::Settings Settings(int32_t max_size, std::string file = {}) const {
    ShellLogJSON s;
    s.FileName = file.empty() ? (dir_ / "frontend.log").string() : std::move(file);
    s.MaxSize = max_size;
    return ShellLogSettings(s);
  }

  // The length travels with the data, so an empty view reaches the writer as a real write of zero
  // bytes instead of being skipped here.
  static WriteResult Put(ShellLogWriter& w, std::string_view data) {
    return w.Write(std::span<const char>(data.data(), data.size()));
  }

  TempDir dir_;
  ClockEnv<> env_{kMarch5};
  mode_t old_umask_ = 0;
};

// Linux keeps one entry per thread in /proc/self/task, so a change in this count shows that a
// thread was started or ended.
int TaskCount() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST_F(ShellLogWriterTest, WriteReachingTheLimitStaysTheNextRotates) {
  ShellLogWriter w(Settings(1), env_);
  const std::string first(kMiB - 10, 'a');
  ASSERT_TRUE(Put(w, first).err.ok());
  const WriteResult r = Put(w, std::string(10, 'b'));
  EXPECT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.written, 10);
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"frontend.log"});
  EXPECT_EQ(fs::file_size(dir_ / "frontend.log"), static_cast<uintmax_t>(kMiB));

  ASSERT_TRUE(Put(w, "c").err.ok());
  EXPECT_EQ(ListDir(dir_.path()),
            (std::vector<std::string>{"frontend-2019-03-05T14-07-09.123.log", "frontend.log"}));
  EXPECT_EQ(ReadFile(dir_ / "frontend-2019-03-05T14-07-09.123.log"), first + std::string(10, 'b'));
  EXPECT_EQ(ReadFile(dir_ / "frontend.log"), "c");
}

TEST_F(ShellLogWriterTest, FirstWriteRotatesAnExistingFileThatItWouldFill) {
  struct Case {
    int64_t existing;
    int64_t write;
    bool rotates;
  };
  const Case cases[] = {
      {100, kMiB - 100, true},   // reaches the limit exactly: rotated first
      {100, kMiB - 101, false},  // one byte less: appended
      {kMiB, 1, true},           // already full
      {kMiB + 5, 0, true},       // over the limit, even for an empty write
      {0, kMiB, true},           // an empty file that the write fills
      {0, kMiB - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.existing << " + " << c.write);
    TempDir dir;
    const fs::path active = dir / "frontend.log";
    const std::string old(static_cast<size_t>(c.existing), 'o');
    WriteFile(active, old);
    ShellLogWriter w(Settings(1, active.string()), env_);
    const std::string data(static_cast<size_t>(c.write), 'n');
    const WriteResult r = Put(w, data);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.written, c.write);
    const fs::path backup = dir / "frontend-2019-03-05T14-07-09.123.log";
    if (c.rotates) {
      EXPECT_EQ(ReadFile(backup), old);
      EXPECT_EQ(ReadFile(active), data);
    } else {
      EXPECT_FALSE(Exists(backup));
      EXPECT_EQ(ReadFile(active), old + data);
    }
  }
}

TEST_F(ShellLogWriterTest, LimitInBytesFromMaxSize) {
  struct Case {
    int32_t max_size;
    int64_t limit;
  };
  const Case cases[] = {{0, 104'857'600}, {1, 1'048'576}, {3, 3 * 1'048'576}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_size);
    TempDir dir;
    const fs::path active = dir / "logs" / "frontend.log";
    ClockEnv<WatchedEnv> env(kMarch5);
    ShellLogWriter w(Settings(c.max_size, active.string()), env);
    const std::vector<char> big(static_cast<size_t>(c.limit) + 1, 'x');

    const WriteResult over = w.Write(big);
    EXPECT_FALSE(over.err.ok());
    EXPECT_EQ(over.written, 0);
    EXPECT_FALSE(Exists(dir / "logs")) << "a refused write creates nothing";
    EXPECT_EQ(env.Requests(), 0u);

    const WriteResult exact = w.Write(std::span<const char>(big.data(), big.size() - 1));
    EXPECT_TRUE(exact.err.ok()) << exact.err.text();
    EXPECT_EQ(exact.written, c.limit);
    EXPECT_EQ(fs::file_size(active), static_cast<uintmax_t>(c.limit));
    EXPECT_GT(env.Requests(), 0u);
  }
}

TEST_F(ShellLogWriterTest, RefusedWriteLeavesTheOpenFileAsItWas) {
  ShellLogWriter w(Settings(1), env_);
  ASSERT_TRUE(Put(w, "before").err.ok());
  const std::vector<char> big(kMiB + 1, 'x');
  EXPECT_FALSE(w.Write(big).err.ok());
  ASSERT_TRUE(Put(w, "after").err.ok());
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"frontend.log"});
  EXPECT_EQ(ReadFile(dir_ / "frontend.log"), "beforeafter");
}

TEST_F(ShellLogWriterTest, NegativeMaxSizeRefusesEveryWrite) {
  const int tasks = TaskCount();
  for (int32_t max_size : {-1, -100, INT32_MIN}) {
    SCOPED_TRACE(max_size);
    const fs::path active = dir_ / "logs" / "frontend.log";
    ClockEnv<WatchedEnv> env(kMarch5);
    ShellLogWriter w(Settings(max_size, active.string()), env);
    for (std::string_view data :
         {std::string_view(), std::string_view("x"), std::string_view("line\n")}) {
      const WriteResult r = Put(w, data);
      EXPECT_FALSE(r.err.ok());
      EXPECT_EQ(r.written, 0);
    }
    EXPECT_EQ(env.Requests(), 0u);
    EXPECT_EQ(TaskCount(), tasks);
    EXPECT_TRUE(ListDir(dir_.path()).empty());
  }
}

TEST_F(ShellLogWriterTest, RotationCarriesModeAndOwnerOver) {
  struct Case {
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  // Under umask 022 none of these bits is masked.
  const Case cases[] = {{0640, 1234, 5678}, {0600, 0, 5678}, {04750, 1234, 0}, {01604, 42, 43}};
  bool owners_as_asked = true;
  const bool keeps_set_id = HasCapability(CAP_FSETID);
  bool set_id_left_out = false;
  for (const Case& c : cases) {
    if ((c.mode & 06000) != 0 && !keeps_set_id) {
      set_id_left_out = true;
      continue;
    }
    const TestOwner owner = OwnerOrSelf(c.uid, c.gid);
    owners_as_asked = owners_as_asked && owner.as_asked;
    SCOPED_TRACE(::testing::Message()
                 << std::oct << c.mode << std::dec << " " << owner.uid << ":" << owner.gid);
    TempDir dir;
    const fs::path active = dir / "frontend.log";
    ShellLogWriter w(Settings(1, active.string()), env_);
    ASSERT_TRUE(Put(w, "old").err.ok());
    ASSERT_EQ(::chown(active.c_str(), owner.uid, owner.gid), 0);
    ASSERT_EQ(::chmod(active.c_str(), c.mode), 0);

    ASSERT_TRUE(Put(w, std::string(kMiB, 'n')).err.ok());  // rotates
    const struct stat now = StatOf(active);
    EXPECT_EQ(now.st_mode & 07777, c.mode);
    EXPECT_EQ(now.st_uid, owner.uid);
    EXPECT_EQ(now.st_gid, owner.gid);
    const struct stat backup = StatOf(dir / "frontend-2019-03-05T14-07-09.123.log");
    EXPECT_EQ(backup.st_mode & 07777, c.mode);
    EXPECT_EQ(backup.st_uid, owner.uid);
    EXPECT_EQ(backup.st_gid, owner.gid);
  }
  if (set_id_left_out) GTEST_SKIP() << kSetIdNeedsFsetid << "; the other cases ran";
  if (!owners_as_asked) GTEST_SKIP() << kOwnerChangeNeedsChown;
}

TEST_F(ShellLogWriterTest, CarriedModeIsReducedByTheUmask) {
  ::umask(027);
  const fs::path active = dir_ / "frontend.log";
  WriteFile(active, std::string(kMiB, 'o'), 0666);
  ASSERT_EQ(::chmod(active.c_str(), 0666), 0);
  ShellLogWriter w(Settings(1), env_);
  ASSERT_TRUE(Put(w, "n").err.ok());  // the existing full file is rotated
  EXPECT_EQ(StatOf(active).st_mode & 07777, 0640u);
  EXPECT_EQ(StatOf(dir_ / "frontend-2019-03-05T14-07-09.123.log").st_mode & 07777, 0666u);
}

TEST_F(ShellLogWriterTest, MissingDirectoryIsCreatedWithItsParents) {
  const fs::path active = dir_ / "a" / "b" / "c" / "frontend.log";
  ShellLogWriter w(Settings(1, active.string()), env_);
  ASSERT_TRUE(Put(w, "hello").err.ok());
  for (const fs::path& d : {dir_ / "a", dir_ / "a" / "b", dir_ / "a" / "b" / "c"}) {
    const struct stat st = StatOf(d);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    EXPECT_EQ(st.st_mode & 07777, 0744u) << d;
  }
  const struct stat file = StatOf(active);
  EXPECT_EQ(file.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadFile(active), "hello");
}

TEST_F(ShellLogWriterTest, AppendingChangesNeitherModeNorOwnerNorDirectory) {
  const fs::path active = dir_ / "frontend.log";
  WriteFile(active, "old ", 0600);
  const TestOwner owner = OwnerOrSelf(1234, 5678);
  ASSERT_EQ(::chown(active.c_str(), owner.uid, owner.gid), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  ShellLogWriter w(Settings(1), env_);
  ASSERT_TRUE(Put(w, "new").err.ok());
  EXPECT_EQ(ReadFile(active), "old new");
  const struct stat st = StatOf(active);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, owner.uid);
  EXPECT_EQ(st.st_gid, owner.gid);
  EXPECT_EQ(StatOf(dir_.path()).st_mode & 07777, 0711u);
  if (!owner.as_asked) GTEST_SKIP() << kOwnerChangeNeedsChown;
}

// Things that exist at the active path but cannot be opened for appending,
// even by root.
void MakeDirectory(const fs::path& p) {
  // The file inside shows later that the directory was moved with its contents and not emptied or
  // made anew.
  fs::create_directory(p);
  WriteFile(p / "inside", "kept");
}
// bind() creates the socket's entry in the file system. The fatal assertions need a function
// returning void, and a failing one leaves only this helper, not the test that called it.
void MakeSocket(const fs::path& p) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // strcpy also writes the terminating NUL, so the path must be strictly shorter than the fixed
  // array.
  ASSERT_LT(p.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, p.c_str());
  // The entry stays on disk after the descriptor is closed, since only unlinking removes it. The
  // test needs just that entry.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
}

// While it lives, the calling thread lacks CAP_DAC_OVERRIDE: root too is
// held by a file's mode bits. The writer opens its file on the writing
// thread.
class WithoutDacOverride {
 public:
  WithoutDacOverride() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WithoutDacOverride() {
    if (lowered_) ::syscall(SYS_capset, &header_, saved_);
  }
  WithoutDacOverride(const WithoutDacOverride&) = delete;
  WithoutDacOverride& operator=(const WithoutDacOverride&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool lowered_ = false;
};

TEST_F(ShellLogWriterTest, FileThatCannotBeAppendedToIsMovedToABackup) {
  const fs::path active = dir_ / "frontend.log";
  WriteFile(active, "read only\n", 0444);
  const struct stat before = StatOf(active);
  ShellLogWriter w(Settings(1, active.string()), env_);
  WithoutDacOverride held_by_modes;
  ASSERT_FALSE(HasCapability(CAP_DAC_OVERRIDE));
  const WriteResult r = Put(w, "line\n");
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.written, 5);
  EXPECT_EQ(ReadFile(active), "line\n");
  const fs::path backup = dir_ / "frontend-2019-03-05T14-07-09.123.log";
  EXPECT_EQ(StatOf(backup).st_ino, before.st_ino);
  EXPECT_EQ(ReadFile(backup), "read only\n");
}

TEST_F(ShellLogWriterTest, WhatIsNotARegularFileAndCannotBeOpenedStaysWhereItIs) {
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
    const char* error;
  };
  const Case cases[] = {
      {"directory", &MakeDirectory, "is a directory"},
      {"socket", &MakeSocket, "no such device or address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path active = dir / "frontend.log";
    c.make(active);
    const struct stat before = StatOf(active);
    ShellLogWriter w(Settings(1, active.string()), env_);
    const WriteResult r = Put(w, "line\n");
    EXPECT_EQ(r.err.text(), "open " + active.string() + ": " + c.error);
    EXPECT_EQ(r.written, 0);
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"frontend.log"});
    EXPECT_EQ(StatOf(active).st_ino, before.st_ino);
    if (S_ISDIR(before.st_mode)) {
      EXPECT_EQ(ReadFile(active / "inside"), "kept");
    }
  }
}

TEST_F(ShellLogWriterTest, BackupNamesForEachKindOfActiveFile) {
  struct Case {
    std::string active, backup;
  };
  const Case cases[] = {
      {"frontend.log", "frontend-2019-03-05T14-07-09.123.log"},
      {"backend", "backend-2019-03-05T14-07-09.123"},
      {"web.out.txt", "web.out-2019-03-05T14-07-09.123.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.active);
    TempDir dir;
    ShellLogWriter w(Settings(1, (dir / c.active).string()), env_);
    const std::string full(kMiB, 'f');
    ASSERT_TRUE(Put(w, full).err.ok());
    ASSERT_TRUE(Put(w, "next").err.ok());
    std::vector<std::string> expected{c.backup, c.active};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ListDir(dir.path()), expected);
    EXPECT_EQ(ReadFile(dir / c.backup), full);
    EXPECT_EQ(ReadFile(dir / c.active), "next");
  }
}

TEST_F(ShellLogWriterTest, LocalTimeStampsUseTheLocalZone) {
  const char* old = std::getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TZ", "KLT-02", 1);
  ::tzset();
  shell_log::Settings s = Settings(1);
  s.local_time = true;
  {
    ShellLogWriter w(s, env_);
    ASSERT_TRUE(Put(w, std::string(kMiB, 'f')).err.ok());
    ASSERT_TRUE(Put(w, "next").err.ok());
  }
  EXPECT_TRUE(Exists(dir_ / "frontend-2019-03-05T16-07-09.123.log"));
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(ShellLogWriterTest, RotationsInOneMillisecondKeepEveryBackup) {
  // The clock never moves: every rotation happens in the same millisecond.
  ShellLogWriter w(Settings(1), env_);
  std::string expected;
  for (char c : {'a', 'b', 'c', 'd'}) {
    const std::string piece(kMiB, c);
    ASSERT_TRUE(Put(w, piece).err.ok());
  }
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{
                                      "frontend-2019-03-05T14-07-09.123.log",
                                      "frontend-2019-03-05T14-07-09.124.log",
                                      "frontend-2019-03-05T14-07-09.125.log",
                                      "frontend.log",
                                  }));
  EXPECT_EQ(ReadFile(dir_ / "frontend-2019-03-05T14-07-09.123.log"), std::string(kMiB, 'a'));
  EXPECT_EQ(ReadFile(dir_ / "frontend-2019-03-05T14-07-09.124.log"), std::string(kMiB, 'b'));
  EXPECT_EQ(ReadFile(dir_ / "frontend-2019-03-05T14-07-09.125.log"), std::string(kMiB, 'c'));
  EXPECT_EQ(ReadFile(dir_ / "frontend.log"), std::string(kMiB, 'd'));
}

TEST_F(ShellLogWriterTest, ExistingFileWithTheBackupNameIsNotReplaced) {
  // Left by an earlier run whose clock was set ahead.
  WriteFile(dir_ / "frontend-2019-03-05T14-07-09.123.log", "earlier run");
  WriteFile(dir_ / "frontend-2019-03-05T14-07-09.124.log", "earlier run 2");
  WriteFile(dir_ / "frontend.log", std::string(kMiB, 'o'));
  ShellLogWriter w(Settings(1), env_);
  ASSERT_TRUE(Put(w, "n").err.ok());
  EXPECT_EQ(ReadFile(dir_ / "frontend-2019-03-05T14-07-09.123.log"), "earlier run");
  EXPECT_EQ(ReadFile(dir_ / "frontend-2019-03-05T14-07-09.124.log"), "earlier run 2");
  EXPECT_EQ(ReadFile(dir_ / "frontend-2019-03-05T14-07-09.125.log"), std::string(kMiB, 'o'));
  EXPECT_EQ(ReadFile(dir_ / "frontend.log"), "n");
}

// Collects what a writer reports.
struct Turns {
  // Reports in order of arrival. Tests read the list right after a write, so they rely on a report
  // having been made by the time Write returns.
  std::vector<ShellLogWriter::Health> seen;
  ShellLogWriter::Reporter Fn() {
    return [this](const ShellLogWriter::Health& h) { seen.push_back(h); };
  }
};

TEST_F(ShellLogWriterTest, ActiveFileTakenFromItsPathIsFollowedWithinTheInterval) {
  struct Case {
    const char* name;
    // Takes the active file from its path; returns where its bytes went.
    fs::path (*take)(const fs::path& logs);
  };
  const Case cases[] = {
      {"removed",
       [](const fs::path& logs) {
         fs::remove(logs / "frontend.log");
         return fs::path();
       }},
      {"moved",
       [](const fs::path& logs) {
         fs::rename(logs / "frontend.log", logs / "kept.txt");
         return logs / "kept.txt";
       }},
      {"folder removed",
       [](const fs::path& logs) {
         fs::remove_all(logs);
         return fs::path();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path logs = dir_ / "logs";
    fs::remove_all(logs);
    const fs::path active = logs / "frontend.log";
    ClockEnv<> env(kMarch5);
    ShellLogWriter w(Settings(1, active.string()), env);
    Turns turns;
    w.SetReporter(turns.Fn());
    ASSERT_TRUE(Put(w, "before ").err.ok());
    const fs::path old = c.take(logs);
    // Within the interval the path is not looked at: the bytes go where the
    // file went.
    env.AdvanceSteady(999);
    ASSERT_TRUE(Put(w, "meanwhile").err.ok());
    EXPECT_FALSE(Exists(active));
    if (!old.empty()) {
      EXPECT_EQ(ReadFile(old), "before meanwhile");
    }
    env.AdvanceSteady(1);
    ASSERT_TRUE(Put(w, "after").err.ok());
    EXPECT_EQ(ReadFile(active), "after");
    EXPECT_EQ(StatOf(active).st_mode & 07777, 0644u);
    if (!old.empty()) {
      EXPECT_EQ(ReadFile(old), "before meanwhile");
    }
    // Told once; the file at the path is followed from now on.
    env.AdvanceSteady(5000);
    ASSERT_TRUE(Put(w, " later").err.ok());
    EXPECT_EQ(ReadFile(active), "after later");
    ASSERT_EQ(turns.seen.size(), 1u);
    EXPECT_EQ(turns.seen[0].turn, ShellLogWriter::Health::kMoved);
    EXPECT_EQ(turns.seen[0].path, active.string());
  }
}

TEST_F(ShellLogWriterTest, RotationLooksAtThePathHoweverSoonItComes) {
  struct Case {
    const char* name;
    // Puts something else at the path of the full active file.
    void (*replace)(const fs::path& active);
    const char* error;  // of the write that rotates; empty: it succeeds
  };
  const Case cases[] = {
      {"removed", [](const fs::path& active) { fs::remove(active); }, ""},
      {"fifo with a reader",
       [](const fs::path& active) {
         fs::remove(active);
         ASSERT_EQ(::mkfifo(active.c_str(), 0644), 0);
       },
       ""},
      {"directory",
       [](const fs::path& active) {
         fs::remove(active);
         fs::create_directory(active);
       },
       "is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path active = dir / "frontend.log";
    // The clock for looks stands still: no look is due.
    ClockEnv<> env(kMarch5);
    ShellLogWriter w(Settings(1, active.string()), env);
    Turns turns;
    w.SetReporter(turns.Fn());
    ASSERT_TRUE(Put(w, std::string(kMiB, 'a')).err.ok());
    c.replace(active);
    const int reader = Exists(active) && S_ISFIFO(StatOf(active).st_mode)
                           ? ::open(active.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)
                           : -1;
    const WriteResult r = Put(w, "next");
    if (*c.error == '\0') {
      EXPECT_TRUE(r.err.ok()) << r.err.text();
      ASSERT_EQ(turns.seen.size(), 1u);
      EXPECT_EQ(turns.seen[0].turn, ShellLogWriter::Health::kMoved);
    } else {
      EXPECT_EQ(r.err.text(), "open " + active.string() + ": " + c.error);
    }
    // Nothing was renamed: what the writer wrote went with the file.
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"frontend.log"});
    if (reader >= 0) {
      char buf[8] = {};
      EXPECT_EQ(::read(reader, buf, sizeof buf), 4);
      EXPECT_EQ(std::string(buf), "next");
      ::close(reader);
    } else if (fs::is_regular_file(active)) {
      EXPECT_EQ(ReadFile(active), "next");
    }
  }
}

TEST_F(ShellLogWriterTest, WriteFailingForLackOfRoomAsksForHousekeeping) {
  // /dev/full takes nothing: every write fails with "no space left".
  const fs::path active = dir_ / "full.log";
  ASSERT_EQ(::symlink("/dev/full", active.c_str()), 0);
  shell_log::Settings settings = Settings(1, active.string());
  settings.max_age = std::chrono::hours(24);
  ClockEnv<WatchedEnv> env(kMarch5);
  ShellLogWriter w(settings, env);
  EXPECT_FALSE(Put(w, "data").err.ok());
  env.WaitIdle();
  // A backup past the age limit, made after the opening's run.
  const fs::path stale =
      dir_ / ("full-" +
              shell_log::FormatStamp(
                  shell_log::TimePoint(std::chrono::milliseconds(kMarch5 - 3 * kDayMs)), false) +
              ".log");
  WriteFile(stale, "old");
  env.AdvanceSteady(1000);
  EXPECT_FALSE(Put(w, "data").err.ok());
  env.WaitIdle();
  EXPECT_FALSE(Exists(stale));
}

TEST_F(ShellLogWriterTest, EmptiedActiveFileKeepsTheOldCount) {
  const fs::path active = dir_ / "frontend.log";
  ShellLogWriter w(Settings(1), env_);
  ASSERT_TRUE(Put(w, std::string(kMiB - 1, 'a')).err.ok());
  ASSERT_EQ(::truncate(active.c_str(), 0), 0);
  ASSERT_TRUE(Put(w, "bc").err.ok());  // counted past the limit: rotates
  EXPECT_EQ(ListDir(dir_.path()),
            (std::vector<std::string>{"frontend-2019-03-05T14-07-09.123.log", "frontend.log"}));
  EXPECT_EQ(ReadFile(active), "bc");
}

TEST_F(ShellLogWriterTest, FailedFileWriteIsReturnedAndTheFileStaysOpen) {
  // /dev/full takes nothing: every write fails with "no space left".
  const fs::path active = dir_ / "full.log";
  ASSERT_EQ(::symlink("/dev/full", active.c_str()), 0);
  ShellLogWriter w(Settings(1, active.string()), env_);
  for (int i = 0; i < 2; ++i) {
    const WriteResult r = Put(w, "data");
    EXPECT_FALSE(r.err.ok());
    EXPECT_EQ(r.written, 0);
    EXPECT_NE(r.err.text().find("no space left"), std::string::npos) << r.err.text();
  }
  // Still the link: no rotation, no new file.
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"full.log"});
  EXPECT_TRUE(S_ISLNK(StatOf(active).st_mode));
}

TEST_F(ShellLogWriterTest, FailedOpeningIsTriedAgainOnlyAfterTheInterval) {
  // A regular file where the log directory should be.
  WriteFile(dir_ / "logs", "not a directory");
  const fs::path active = dir_ / "logs" / "frontend.log";
  ClockEnv<WatchedEnv> env(kMarch5);
  ShellLogWriter w(Settings(1, active.string()), env);
  const WriteResult r = Put(w, "lost");
  EXPECT_FALSE(r.err.ok());
  EXPECT_EQ(r.written, 0);
  EXPECT_GT(env.Requests(), 0u) << "requested before the file is looked at";

  ASSERT_EQ(::unlink((dir_ / "logs").c_str()), 0);
  // The cause is gone, but within the interval the file is not even looked
  // at: the write is dropped with the last error.
  env.AdvanceSteady(999);
  const WriteResult dropped = Put(w, "dropped");
  EXPECT_EQ(dropped.written, 0);
  EXPECT_EQ(dropped.err.text(), r.err.text());
  EXPECT_FALSE(Exists(dir_ / "logs"));

  env.AdvanceSteady(1);
  ASSERT_TRUE(Put(w, "kept").err.ok());
  EXPECT_EQ(ReadFile(active), "kept");
}

TEST_F(ShellLogWriterTest, ReporterHearsWhenWritesFailAndWhenTheyResumeWithTheBytesLost) {
  const fs::path logs = dir_ / "logs";
  const fs::path active = logs / "frontend.log";
  WriteFile(logs, "in the way");
  ClockEnv<> env(kMarch5);
  ShellLogWriter w(Settings(1, active.string()), env);
  Turns turns;
  w.SetReporter(turns.Fn());

  ASSERT_TRUE(turns.seen.empty());
  int64_t handed = 0;
  // Failed tries a second apart and dropped writes between them: one turn.
  for (int second = 0; second < 3; ++second) {
    for (const char* piece : {"tried ", "dropped ", "dropped too "}) {
      EXPECT_FALSE(Put(w, piece).err.ok());
      handed += static_cast<int64_t>(std::strlen(piece));
    }
    env.AdvanceSteady(1000);
  }
  ASSERT_EQ(turns.seen.size(), 1u);
  EXPECT_EQ(turns.seen[0].turn, ShellLogWriter::Health::kFailing);
  EXPECT_EQ(turns.seen[0].path, active.string());
  EXPECT_EQ(turns.seen[0].err.text(), "stat " + active.string() + ": not a directory");

  ASSERT_EQ(::unlink(logs.c_str()), 0);
  ASSERT_TRUE(Put(w, "back").err.ok());
  ASSERT_EQ(turns.seen.size(), 2u);
  EXPECT_EQ(turns.seen[1].turn, ShellLogWriter::Health::kResumed);
  EXPECT_EQ(turns.seen[1].path, active.string());
  EXPECT_EQ(turns.seen[1].lost, handed);
  ASSERT_TRUE(Put(w, " again").err.ok());
  EXPECT_EQ(turns.seen.size(), 2u) << "a healthy write reports nothing";
  EXPECT_EQ(ReadFile(active), "back again");
}

TEST_F(ShellLogWriterTest, CloseTellsTheBytesLostThatNoTurnTold) {
  const fs::path logs = dir_ / "logs";
  const fs::path active = logs / "frontend.log";
  WriteFile(logs, "in the way");
  ClockEnv<> env(kMarch5);
  ShellLogWriter w(Settings(1, active.string()), env);
  Turns turns;
  w.SetReporter(turns.Fn());
  // Healthy or never written, a writer closes without a word.
  w.Close();
  EXPECT_TRUE(turns.seen.empty());

  // A failed try and a dropped write: both lost.
  EXPECT_FALSE(Put(w, "tried ").err.ok());
  EXPECT_FALSE(Put(w, "dropped").err.ok());
  w.Close();
  ASSERT_EQ(turns.seen.size(), 2u);
  EXPECT_EQ(turns.seen[1].turn, ShellLogWriter::Health::kClosed);
  EXPECT_EQ(turns.seen[1].path, active.string());
  EXPECT_EQ(turns.seen[1].lost, 13);
  w.Close();
  EXPECT_EQ(turns.seen.size(), 2u) << "told once";

  // After a close the writer starts afresh: within the interval of the last
  // failed try the file is tried at once, and a failure is a new turn.
  EXPECT_FALSE(Put(w, "again").err.ok());
  ASSERT_EQ(turns.seen.size(), 3u);
  EXPECT_EQ(turns.seen[2].turn, ShellLogWriter::Health::kFailing);

  // What a "resumed" told is not told again at the close.
  ASSERT_EQ(::unlink(logs.c_str()), 0);
  env.AdvanceSteady(1000);
  ASSERT_TRUE(Put(w, "back").err.ok());
  ASSERT_EQ(turns.seen.size(), 4u);
  EXPECT_EQ(turns.seen[3].lost, 5);
  w.Close();
  EXPECT_EQ(turns.seen.size(), 4u);
  // The closed file is opened again and appended to.
  ASSERT_TRUE(Put(w, " later").err.ok());
  EXPECT_EQ(ReadFile(active), "back later");
  EXPECT_EQ(turns.seen.size(), 4u);
}

// Sets the process's file size limit for its lifetime, with SIGXFSZ ignored
// so that a write past the limit fails (EFBIG) instead of ending the test.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // signal() returns the previous handler, which the destructor needs. The default action of
    // SIGXFSZ would end the whole test program.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    // Only the soft limit is lowered. The hard limit stays, so even a process without privileges
    // may raise the soft one again afterwards.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit is lifted before the handler is restored, so there is no moment when the low limit
  // applies and the signal is fatal.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(ShellLogWriterTest, BytesThatReachedTheFileAreNotCountedAsLost) {
  const fs::path active = dir_ / "frontend.log";
  ClockEnv<> env(kMarch5);
  ShellLogWriter w(Settings(1), env);
  Turns turns;
  w.SetReporter(turns.Fn());
  {
    // The file may grow to 1000 bytes: the second write stores 400 of 600.
    FileSizeLimit limit(1000);
    ASSERT_TRUE(Put(w, std::string(600, 'a')).err.ok());
    const WriteResult part = Put(w, std::string(600, 'b'));
    EXPECT_EQ(part.written, 400);
    EXPECT_EQ(part.err.text(), "write " + active.string() + ": file too large");
    EXPECT_EQ(Put(w, std::string(50, 'c')).written, 0);  // dropped
  }
  env.AdvanceSteady(1000);
  ASSERT_TRUE(Put(w, "d").err.ok());
  ASSERT_EQ(turns.seen.size(), 2u);
  EXPECT_EQ(turns.seen[0].err.text(), "write " + active.string() + ": file too large");
  EXPECT_EQ(turns.seen[1].lost, 200 + 50);
  EXPECT_EQ(ReadFile(active), std::string(600, 'a') + std::string(400, 'b') + "d");
}

TEST_F(ShellLogWriterTest, BackupStampsFollowTheClockWhenItStepsBack) {
  ShellLogWriter w(Settings(1), env_);
  ASSERT_TRUE(Put(w, std::string(kMiB, 'a')).err.ok());
  ASSERT_TRUE(Put(w, std::string(kMiB, 'b')).err.ok());  // rotates at March 5
  // The clock is stepped back a day (NTP, a restored machine).
  env_.SetWall(kMarch5 - kDayMs);
  ASSERT_TRUE(Put(w, std::string(kMiB, 'c')).err.ok());
  // The compressed twin of a backup takes its name as surely as the backup.
  WriteFile(dir_ / "frontend-2019-03-04T14-07-09.124.log.gz", "twin of an earlier run");
  env_.AdvanceWall(1);
  ASSERT_TRUE(Put(w, std::string(kMiB, 'd')).err.ok());
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{
                                      "frontend-2019-03-04T14-07-09.123.log",
                                      "frontend-2019-03-04T14-07-09.124.log.gz",
                                      "frontend-2019-03-04T14-07-09.125.log",
                                      "frontend-2019-03-05T14-07-09.123.log",
                                      "frontend.log",
                                  }));
  EXPECT_EQ(ReadFile(dir_ / "frontend-2019-03-05T14-07-09.123.log"), std::string(kMiB, 'a'));
  EXPECT_EQ(ReadFile(dir_ / "frontend-2019-03-04T14-07-09.123.log"), std::string(kMiB, 'b'));
  EXPECT_EQ(ReadFile(dir_ / "frontend-2019-03-04T14-07-09.124.log.gz"), "twin of an earlier run");
  EXPECT_EQ(ReadFile(dir_ / "frontend-2019-03-04T14-07-09.125.log"), std::string(kMiB, 'c'));
}

TEST_F(ShellLogWriterTest, StampBehindTheClockOnlyMovesPastNamesThatAreTaken) {
  ShellLogWriter w(Settings(1), env_);
  // Three rotations in one millisecond take .123, .124 and .125.
  for (char c : {'a', 'b', 'c', 'd'}) ASSERT_TRUE(Put(w, std::string(kMiB, c)).err.ok());
  // The clock is one millisecond on: .124 and .125 are taken, .126 is not.
  env_.AdvanceWall(1);
  ASSERT_TRUE(Put(w, std::string(kMiB, 'e')).err.ok());
  // Stepped back before them all: that name is free.
  env_.SetWall(kMarch5 - 1);
  ASSERT_TRUE(Put(w, std::string(kMiB, 'f')).err.ok());
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{
                                      "frontend-2019-03-05T14-07-09.122.log",
                                      "frontend-2019-03-05T14-07-09.123.log",
                                      "frontend-2019-03-05T14-07-09.124.log",
                                      "frontend-2019-03-05T14-07-09.125.log",
                                      "frontend-2019-03-05T14-07-09.126.log",
                                      "frontend.log",
                                  }));
  EXPECT_EQ(ReadFile(dir_ / "frontend-2019-03-05T14-07-09.126.log"), std::string(kMiB, 'd'));
  EXPECT_EQ(ReadFile(dir_ / "frontend-2019-03-05T14-07-09.122.log"), std::string(kMiB, 'e'));
}

TEST_F(ShellLogWriterTest, FifoWithoutReaderFailsAndStaysAFifo) {
  const fs::path fifo = dir_ / "frontend.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ClockEnv<> env(kMarch5);
  ShellLogWriter w(Settings(1), env);
  const WriteResult r = Put(w, "nobody reads");
  EXPECT_EQ(r.written, 0);
  EXPECT_EQ(r.err.text(), "open " + fifo.string() + ": no such device or address");
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"frontend.log"});
  EXPECT_TRUE(S_ISFIFO(StatOf(fifo).st_mode));

  // Once a reader is there, the next try finds it.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  env.AdvanceSteady(1000);
  ASSERT_TRUE(Put(w, "shipped").err.ok());
  char buf[16] = {};
  EXPECT_EQ(::read(reader, buf, sizeof buf), 7);
  EXPECT_EQ(std::string(buf), "shipped");
  ::close(reader);
}

TEST_F(ShellLogWriterTest, DeviceIsWrittenButNeverRotated) {
  const fs::path active = dir_ / "null.log";
  ASSERT_EQ(::symlink("/dev/null", active.c_str()), 0);
  ShellLogWriter w(Settings(1, active.string()), env_);
  for (int i = 0; i < 3; ++i) {
    const WriteResult r = Put(w, std::string(kMiB, 'x'));
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.written, kMiB);
  }
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"null.log"});
  EXPECT_TRUE(S_ISLNK(StatOf(active).st_mode));
}

TEST_F(ShellLogWriterTest, PathsThatNameNoFileFailWithoutHarm) {
  struct Case {
    const char* what;
    std::string file;
    std::string error;
  };
  WriteFile(dir_ / "front", "someone else's file");
  fs::create_directory(dir_ / "logs");
  WriteFile(dir_ / "logs" / "inside", "kept");
  const Case cases[] = {
      // Cut at the NUL the path would name "front".
      {"a NUL byte", (dir_ / "front").string() + std::string(1, '\0') + "end.log",
       "open " + (dir_ / "front").string() + "\\0end.log: invalid argument"},
      // The directory itself: it cannot be appended to, nor moved into itself.
      {"a trailing slash", (dir_ / "logs").string() + "/",
       "open " + (dir_ / "logs").string() + "/: is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClockEnv<WatchedEnv> env(kMarch5);
    ShellLogWriter w(Settings(1, c.file), env);
    for (int i = 0; i < 2; ++i) {
      const WriteResult r = Put(w, "data");
      EXPECT_EQ(r.err.text(), c.error);
      EXPECT_EQ(r.written, 0);
    }
    env.WaitIdle();
  }
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"front", "logs"}));
  EXPECT_EQ(ReadFile(dir_ / "front"), "someone else's file");
  EXPECT_EQ(ListDir(dir_ / "logs"), std::vector<std::string>{"inside"});
}

TEST_F(ShellLogWriterTest, DescriptorsAreCloseOnExec) {
  const fs::path active = dir_ / "frontend.log";
  ShellLogWriter w(Settings(1), env_);
  ASSERT_TRUE(Put(w, "x").err.ok());
  int found = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) != active) continue;
    const int fd = std::stoi(e.path().filename().string());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ++found;
  }
  EXPECT_EQ(found, 1);
}

TEST_F(ShellLogWriterTest, DefaultPathIsInTheTemporaryDirectory) {
  const char* old = std::getenv("TMPDIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  struct Case {
    std::optional<std::string> tmpdir;
    std::string expected;
  };
  const std::string name = std::string(program_invocation_short_name) + "-shell.log";
  const Case cases[] = {
      {dir_.path().string(), (dir_ / name).string()},
      {dir_.path().string() + "/", (dir_ / name).string()},
      {"", "/tmp/" + name},
      {std::nullopt, "/tmp/" + name},
  };
  ShellLogJSON s;  // file empty
  for (const Case& c : cases) {
    if (c.tmpdir) {
      ::setenv("TMPDIR", c.tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(ShellLogWriter(ShellLogSettings(s)).ActivePath(), c.expected);
  }
  EXPECT_EQ(name, "shell_log_writer_test-shell.log");

  ::setenv("TMPDIR", dir_.path().c_str(), 1);
  {
    ShellLogWriter w(ShellLogSettings(s), env_);
    ASSERT_TRUE(Put(w, "default").err.ok());
  }
  EXPECT_EQ(ReadFile(dir_ / name), "default");
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace kelto::testing

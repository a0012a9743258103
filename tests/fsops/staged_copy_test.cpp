// The copy that takes its destination's place in one step: what it leaves
// before and after it is placed, the modes and owners it gives, and the
// destinations it writes in place instead.
#include "fsops/staged_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fsops/file_checks.h"
#include "tests/support/privileges.h"
#include "tests/support/sandbox.h"

namespace kelto::fsops {
namespace {

namespace fs = std::filesystem;
using kelto::testing::OwnerOrSelf;
using kelto::testing::ReadFile;
using kelto::testing::TempDir;
using kelto::testing::WriteFile;

// The names in `dir`, sorted.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct stat StatOf(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

TEST(StagedCopyTest, DestinationIsTheOldFileUntilPlacedThenTheWholeCopy) {
  TempDir dir;
  const std::string content(300 * 1024 + 7, 'n');
  WriteFile(dir / "src", content, 0644);
  WriteFile(dir / "dst", "old content, longer than nothing", 0640);
  // A reader that holds the old file open keeps reading the old file.
  const int reader = ::open((dir / "dst").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  StagedCopy copy((dir / "dst").string(), (dir / "src").string());
  ASSERT_TRUE(copy.result().err.ok()) << copy.result().err.text();
  EXPECT_EQ(copy.result().written, static_cast<int64_t>(content.size()));
  EXPECT_FALSE(copy.result().created);
  EXPECT_EQ(ReadFile(dir / "dst"), "old content, longer than nothing");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{".dst.kelto-tmp", "dst", "src"}));
  EXPECT_EQ(ReadFile(dir / ".dst.kelto-tmp"), content);

  ASSERT_TRUE(copy.Place().ok());
  EXPECT_EQ(ReadFile(dir / "dst"), content);
  EXPECT_EQ(ModeOf(dir / "dst"), 0640);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"dst", "src"}));
  char buf[64] = {};
  EXPECT_EQ(::pread(reader, buf, sizeof buf - 1, 0), 32);
  EXPECT_STREQ(buf, "old content, longer than nothing");
  ::close(reader);
}

TEST(StagedCopyTest, NewDestinationTakesSourceBitsLessUmask) {
  struct Case {
    mode_t umask;
    mode_t src_mode;
    int dst_mode;
  };
  const Case cases[] = {{022, 0755, 0755}, {022, 0777, 0755}, {077, 0755, 0700}, {0, 0640, 0640}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << std::oct << "umask " << c.umask << " source " << c.src_mode);
    TempDir dir;
    WriteFile(dir / "src", "#!/bin/sh\n", c.src_mode);
    ScopedUmask mask(c.umask);
    StagedCopy copy((dir / "dst").string(), (dir / "src").string());
    ASSERT_TRUE(copy.result().err.ok()) << copy.result().err.text();
    EXPECT_TRUE(copy.result().created);
    EXPECT_FALSE(fs::exists(dir / "dst"));
    ASSERT_TRUE(copy.Place().ok());
    EXPECT_EQ(ModeOf(dir / "dst"), c.dst_mode);
    EXPECT_EQ(ReadFile(dir / "dst"), "#!/bin/sh\n");
  }
}

TEST(StagedCopyTest, ExistingDestinationKeepsModeAndOwner) {
  TempDir dir;
  WriteFile(dir / "src", "new", 0755);
  WriteFile(dir / "dst", "0123456789 and a stale tail", 0604);
  const kelto::testing::TestOwner owner = OwnerOrSelf(4321, 4322);
  ASSERT_EQ(::chown((dir / "dst").c_str(), owner.uid, owner.gid), 0);
  ScopedUmask mask(077);
  StagedCopy copy((dir / "dst").string(), (dir / "src").string());
  ASSERT_TRUE(copy.result().err.ok()) << copy.result().err.text();
  ASSERT_TRUE(copy.Place().ok());
  EXPECT_EQ(ReadFile(dir / "dst"), "new");
  EXPECT_EQ(ModeOf(dir / "dst"), 0604);
  EXPECT_EQ(StatOf(dir / "dst").st_uid, owner.uid);
  EXPECT_EQ(StatOf(dir / "dst").st_gid, owner.gid);
  if (!owner.as_asked) GTEST_SKIP() << kelto::testing::kOwnerChangeNeedsChown;
}

// Without the right to give a file away, a file that another user owns is
// written where it stands: it keeps its owner, and nothing stays beside it.
TEST(StagedCopyTest, DestinationThatCannotBeGivenItsOwnerIsWrittenInPlace) {
  const kelto::testing::TestOwner owner = OwnerOrSelf(4321, 4322);
  if (!owner.as_asked) GTEST_SKIP() << kelto::testing::kOwnerChangeNeedsChown;
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  WriteFile(dir / "src", "new", 0644);
  WriteFile(dir / "dst", "old old old", 0666);
  ASSERT_EQ(::chown((dir / "dst").c_str(), owner.uid, owner.gid), 0);
  const ino_t inode = StatOf(dir / "dst").st_ino;
  const std::string outcome = WithoutCapabilities([&dir] {
    StagedCopy copy((dir / "dst").string(), (dir / "src").string());
    if (!copy.result().err.ok()) return copy.result().err.text();
    const Error placed = copy.Place();
    return placed.ok() ? std::string("ok") : placed.text();
  });
  EXPECT_EQ(outcome, "ok");
  EXPECT_EQ(ReadFile(dir / "dst"), "new");
  EXPECT_EQ(StatOf(dir / "dst").st_ino, inode);
  EXPECT_EQ(StatOf(dir / "dst").st_uid, owner.uid);
  EXPECT_EQ(ModeOf(dir / "dst"), 0666);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"dst", "src"}));
}

// A file that this process may not write is refused as CopyFile refuses
// it, though its folder would let a new file take its place.
TEST(StagedCopyTest, DestinationThatMayNotBeWrittenIsRefusedAsBefore) {
  TempDir dir;
  WriteFile(dir / "src", "new", 0644);
  WriteFile(dir / "dst", "kept", 0444);
  const std::string outcome = WithoutCapabilities([&dir] {
    StagedCopy copy((dir / "dst").string(), (dir / "src").string());
    return copy.result().err.text() + (copy.Place().ok() ? "" : "; placing failed");
  });
  EXPECT_EQ(outcome, "open " + (dir / "dst").string() + ": permission denied");
  EXPECT_EQ(ReadFile(dir / "dst"), "kept");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"dst", "src"}));
}

// A copy never placed, and one that fails, leave the folder as it was; a
// staging file that an interrupted copy left is removed by the next copy,
// also when that one fails at once.
TEST(StagedCopyTest, NothingOfAnUnplacedOrFailedCopyStays) {
  struct Case {
    const char* name;
    bool source_missing;
    bool source_is_directory;
  };
  const Case cases[] = {
      {"never placed", false, false},
      {"source missing", true, false},
      {"read fails", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory(dir / "d");
    WriteFile(dir / "d" / ".dst.kelto-tmp", "left by a copy that was cut short");
    if (c.source_is_directory) {
      fs::create_directory(dir / "src");
    } else if (!c.source_missing) {
      WriteFile(dir / "src", "content");
    }
    {
      StagedCopy copy((dir / "d" / "dst").string(), (dir / "src").string());
      EXPECT_EQ(copy.result().err.ok(), !c.source_missing && !c.source_is_directory)
          << copy.result().err.text();
    }
    EXPECT_TRUE(fs::is_empty(dir / "d"));
  }
  TempDir dir;
  StagedCopy copy((dir / "dst").string(), (dir / "missing").string());
  EXPECT_EQ(copy.result().err.text(),
            "open " + (dir / "missing").string() + ": no such file or directory");
  EXPECT_TRUE(copy.Place().ok());
  EXPECT_FALSE(fs::exists(dir / "dst"));
}

// A link at the destination is followed: the file it leads to is replaced
// (or made, for a dangling link), and the link stays a link.
TEST(StagedCopyTest, LinkAtTheDestinationIsFollowed) {
  for (bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling" : "to a file");
    TempDir dir;
    fs::create_directory(dir / "real");
    if (!dangling) WriteFile(dir / "real" / "page", "old", 0600);
    fs::create_symlink("real/page", dir / "link");
    WriteFile(dir / "src", "new", 0644);
    StagedCopy copy((dir / "link").string(), (dir / "src").string());
    ASSERT_TRUE(copy.result().err.ok()) << copy.result().err.text();
    ASSERT_TRUE(copy.Place().ok());
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(ReadFile(dir / "real" / "page"), "new");
    EXPECT_EQ(ModeOf(dir / "real" / "page"), dangling ? 0644 : 0600);
    EXPECT_EQ(Names(dir / "real"), (std::vector<std::string>{"page"}));
  }
}

// Whatever lies at the staging name and is not a leftover of a copy (a
// folder, a link) stays as it is, and the copy is staged under another
// name, which goes with the placing: the destination is the whole copy.
TEST(StagedCopyTest, TakenStagingNameDoesNotBlockTheCopy) {
  for (bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "a folder" : "a link");
    TempDir dir;
    WriteFile(dir / "src", "new", 0644);
    if (folder) {
      fs::create_directory(dir / ".dst.kelto-tmp");
    } else {
      fs::create_symlink("elsewhere", dir / ".dst.kelto-tmp");
    }
    ScopedUmask mask(022);
    StagedCopy copy((dir / "dst").string(), (dir / "src").string());
    ASSERT_TRUE(copy.result().err.ok()) << copy.result().err.text();
    EXPECT_TRUE(copy.result().created);
    ASSERT_TRUE(copy.Place().ok());
    EXPECT_EQ(ReadFile(dir / "dst"), "new");
    EXPECT_EQ(ModeOf(dir / "dst"), 0644);
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{".dst.kelto-tmp", "dst", "src"}));
    EXPECT_EQ(folder, fs::is_directory(fs::symlink_status(dir / ".dst.kelto-tmp")));
  }
}

// Through a link, at the destination or on the way to its folder, the copy
// is staged in a folder that may be anyone's: a file there at the staging
// name is not removed, and the copy takes another name.
TEST(StagedCopyTest, ThroughALinkNothingButTheCopysOwnIsRemoved) {
  for (bool link_on_the_way : {false, true}) {
    SCOPED_TRACE(link_on_the_way ? "a folder that is a link" : "a destination that is a link");
    TempDir dir;
    fs::create_directory(dir / "theirs");
    WriteFile(dir / "theirs" / "page", "old", 0640);
    WriteFile(dir / "theirs" / ".page.kelto-tmp", "their own file", 0600);
    std::string dst;
    if (link_on_the_way) {
      fs::create_directory_symlink("theirs", dir / "linked");
      dst = (dir / "linked" / "page").string();
    } else {
      fs::create_symlink("theirs/page", dir / "link");
      dst = (dir / "link").string();
    }
    WriteFile(dir / "src", "new", 0644);
    StagedCopy copy(dst, (dir / "src").string());
    ASSERT_TRUE(copy.result().err.ok()) << copy.result().err.text();
    ASSERT_TRUE(copy.Place().ok());
    EXPECT_EQ(ReadFile(dir / "theirs" / "page"), "new");
    EXPECT_EQ(ReadFile(dir / "theirs" / ".page.kelto-tmp"), "their own file");
    EXPECT_EQ(Names(dir / "theirs"), (std::vector<std::string>{".page.kelto-tmp", "page"}));
  }
}

// What is not a regular file is written in place, as CopyFile writes it: a
// FIFO without a reader refuses at once and stays; a directory refuses.
TEST(StagedCopyTest, DestinationThatIsNoRegularFileIsLeftToCopyFile) {
  TempDir dir;
  WriteFile(dir / "src", "content");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  fs::create_directory(dir / "dir");
  struct Case {
    const char* dst;
    const char* error;
  };
  for (const Case& c :
       {Case{"fifo", ": no such device or address"}, Case{"dir", ": is a directory"}}) {
    SCOPED_TRACE(c.dst);
    StagedCopy copy((dir / c.dst).string(), (dir / "src").string());
    EXPECT_EQ(copy.result().err.text(), "open " + (dir / c.dst).string() + c.error);
    EXPECT_TRUE(copy.Place().ok());
  }
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
  EXPECT_TRUE(fs::is_empty(dir / "dir"));
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"dir", "fifo", "src"}));
}

}  // namespace
}  // namespace kelto::fsops

/*
 * Runs the fsops operations on real files in temporary directories and compares three things: the
 * returned values, the exact error texts and what is left on disk. Most tests loop over a table of
 * cases, with a trace that names the failing one. Paths are often given in forms that are easy to
 * mistake, such as with trailing slashes, through links or with a NUL inside. Several tests change
 * or count state of the whole process (the umask, the working directory, open descriptors), so the
 * tests must not run side by side in threads of one process.
 */
#include "fsops/fsops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/fsops/file_checks.h"
#include "tests/support/privileges.h"
#include "tests/support/sandbox.h"

namespace kelto::fsops {
namespace {

namespace fs = std::filesystem;
using kelto::testing::HasCapability;
using kelto::testing::ReadFile;
using kelto::testing::TempDir;
using kelto::testing::WriteFile;

// Uses lstat, so a symbolic link to a directory answers false, as does a missing path.
bool IsDir(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The iterator holds a descriptor on the directory it lists and counts that one too. The surplus
// is the same on each call, so only the difference between two counts has meaning.
int OpenFdCount() {
  int count = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) {
    ++count;
  }
  return count;
}

std::string RandomBytes(size_t size) {
  // The fixed seed makes a failure repeatable: the same size gives the same bytes in each run.
  std::mt19937_64 rng(12345);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Names, sizes, modes and modification times of everything below `root`.
std::vector<std::string> Snapshot(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // lstat describes a link itself, and the iterator does not enter linked directories. A
    // directory's modification time changes when an entry is added or removed, so even something
    // created and deleted again would normally show.
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    out.push_back(it->path().string() + " " + std::to_string(st.st_size) + " " +
                  std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                  std::to_string(st.st_mtim.tv_nsec));
  }
  // Directory order is unspecified, so two snapshots can be compared only once sorted.
  std::sort(out.begin(), out.end());
  return out;
}

// ---- PathExists ----------------------------------------------------------

TEST(PathExistsTest, AnswersForEachKindOfPath) {
  TempDir dir;
  WriteFile(dir / "file", "content");
  fs::create_directory(dir / "dir");
  fs::create_symlink(dir / "missing", dir / "dangling");
  fs::create_symlink(dir / "file", dir / "link_to_file");
  // The two links point at each other, so following either one never reaches a file and ends in
  // the kernel's limit on links.
  fs::create_symlink(dir / "loop_b", dir / "loop_a");
  fs::create_symlink(dir / "loop_a", dir / "loop_b");
  const std::string d = dir.path().string();

  struct Case {
    std::string path;
    bool exists;
    std::string error;  // empty: no error
  };
  // A path that is simply absent is no error, even when its parent is absent too or the path is
  // empty. A dangling link counts as absent, since links are followed. It is an error when a
  // regular file stands where a directory is needed, which includes `file/`. The name of 300
  // characters exceeds the usual limit of 255.
  const Case cases[] = {
      {d + "/file", true, ""},
      {d + "/dir", true, ""},
      {d + "/dir/", true, ""},
      {d + "/link_to_file", true, ""},
      {"/dev/null", true, ""},
      {d + "/missing", false, ""},
      {d + "/missing/below", false, ""},
      {"", false, ""},
      {d + "/dangling", false, ""},
      {d + "/file/below", false, "stat " + d + "/file/below: not a directory"},
      {d + "/file/", false, "stat " + d + "/file/: not a directory"},
      {d + "/loop_a", false, "stat " + d + "/loop_a: too many levels of symbolic links"},
      {d + "/" + std::string(300, 'x'), false,
       "stat " + d + "/" + std::string(300, 'x') + ": file name too long"},
      // Cut at the NUL this would name the existing file.
      {d + "/file" + std::string(1, '\0') + "x", false,
       "stat " + d + "/file\\0x: invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Both halves are checked because false alone is ambiguous: it comes with an empty error for
    // an absent path and with a text when the question could not be answered.
    auto [exists, err] = PathExists(c.path);
    EXPECT_EQ(exists, c.exists);
    EXPECT_EQ(err.text(), c.error);
  }
}

// Permission failures, as a user without root's privileges meets them.
TEST(FsopsTest, PermissionDeniedIsReported) {
  TempDir dir;
  const std::string d = dir.path().string();
  fs::create_directory(dir / "locked");
  fs::create_directory(dir / "readonly");
  WriteFile(dir / "src", "content");
  // Mode 0 denies reading even to the owner, once the capabilities that override file modes are
  // gone.
  WriteFile(dir / "secret", "hidden", 0);
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
  ASSERT_EQ(::chmod((dir / "readonly").c_str(), 0555), 0);

  // The lambda runs in a forked child, where a failed expectation would not reach this process. It
  // therefore writes each outcome as a line of text, and the parent compares them all at once.
  const std::string got = WithoutCapabilities([&d] {
    std::string out;
    auto [exists, err] = PathExists(d + "/locked/x");
    out += std::to_string(exists) + " " + err.text() + "\n";
    // Looking at the locked directory itself needs only search permission on its parent, so this
    // one succeeds.
    auto [dir_exists, dir_err] = PathExists(d + "/locked");
    out += std::to_string(dir_exists) + " " + dir_err.text() + "\n";
    out += MkDirIfNotExist(d + "/locked/a/b/", 0777).text() + "\n";
    out += MkDirIfNotExist(d + "/readonly/a/b/", 0777).text() + "\n";
    CopyResult to_readonly = CopyFile(d + "/readonly/dst", d + "/src");
    out += std::to_string(to_readonly.written) + " " + to_readonly.err.text() + "\n";
    CopyResult from_secret = CopyFile(d + "/dst", d + "/secret");
    out += std::to_string(from_secret.written) + " " + from_secret.err.text() + "\n";
    return out;
  });
  // One line for each call above, in the same order. The second ends in a space because an empty
  // error text follows the number. The mkdir lines name the first missing parent, `a`, and not the
  // full path asked for.
  const std::string expected[] = {
      "0 stat " + d + "/locked/x: permission denied",
      "1 ",
      "mkdir " + d + "/locked/a: permission denied",
      "mkdir " + d + "/readonly/a: permission denied",
      "0 open " + d + "/readonly/dst: permission denied",
      "0 open " + d + "/secret: permission denied",
  };
  std::string want;
  for (const std::string& line : expected) want += line + "\n";
  EXPECT_EQ(got, want);
  // Without this, a process that is not root could not list the directory in the next check.
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0755), 0);
  EXPECT_TRUE(fs::is_empty(dir / "locked"));
  EXPECT_TRUE(fs::is_empty(dir / "readonly"));
  // The unreadable source must fail before the destination is created.
  EXPECT_FALSE(fs::exists(dir / "dst"));
}

// ---- CopyFile ------------------------------------------------------------

TEST(CopyFileTest, MissingSourceCreatesNothing) {
  TempDir dir;
  const std::string src = (dir / "missing").string();
  const std::string dst = (dir / "dst").string();
  // The destination comes first and the source second, throughout these tests.
  CopyResult r = CopyFile(dst, src);
  EXPECT_EQ(r.written, 0);
  EXPECT_EQ(r.err.text(), "open " + src + ": no such file or directory");
  EXPECT_FALSE(fs::exists(dir / "dst"));
}

// Every way out of CopyFile closes what it opened: successes, a destination
// that cannot be opened, a read failure and a write failure.
TEST(CopyFileTest, ClosesDescriptorsOnEveryOutcome) {
  TempDir dir;
  WriteFile(dir / "src", "some bytes");
  fs::create_directory(dir / "srcdir");
  const std::string d = dir.path().string();

  struct Case {
    std::string dst;
    std::string src;
    int64_t written;
    std::string error;
  };
  // A directory can be opened for reading and fails only at the read, which gives a read failure
  // with both files open. /dev/full refuses every write for lack of space, which gives a write
  // failure without filling a disk.
  const Case cases[] = {
      {d + "/dst", d + "/src", 10, ""},
      {d + "/no/such/dir/dst", d + "/src", 0,
       "open " + d + "/no/such/dir/dst: no such file or directory"},
      {d + "/srcdir", d + "/src", 0, "open " + d + "/srcdir: is a directory"},
      {d + "/from_dir", d + "/srcdir", 0, "read " + d + "/srcdir: is a directory"},
      {"/dev/full", d + "/src", 0, "write /dev/full: no space left on device"},
      {d + "/missing_src_dst", d + "/missing", 0,
       "open " + d + "/missing: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dst + " <- " + c.src);
    // Counted anew for each case, so that a leak in one does not make the later ones fail.
    const int before = OpenFdCount();
    CopyResult r = CopyFile(c.dst, c.src);
    EXPECT_EQ(OpenFdCount(), before);
    EXPECT_EQ(r.written, c.written);
    EXPECT_EQ(r.err.text(), c.error);
  }
  EXPECT_FALSE(fs::exists(dir / "no"));
  EXPECT_FALSE(fs::exists(dir / "missing_src_dst"));
}

// The destination is created before the first read, and CopyFile does not remove it when that read
// fails. Cleaning up is left to the caller, who can go by the `created` flag.
TEST(CopyFileTest, DirectorySourceLeavesEmptyDestination) {
  TempDir dir;
  fs::create_directory(dir / "srcdir");
  const std::string src = (dir / "srcdir").string();
  CopyResult r = CopyFile((dir / "dst").string(), src);
  EXPECT_EQ(r.written, 0);
  EXPECT_EQ(r.err.text(), "read " + src + ": is a directory");
  // This must stop the test on failure, since file_size throws for a missing file.
  ASSERT_TRUE(fs::is_regular_file(dir / "dst"));
  EXPECT_EQ(fs::file_size(dir / "dst"), 0u);
}

TEST(CopyFileTest, CopiesContentExactly) {
  struct Case {
    const char* name;
    std::string content;
  };
  // The explicit length 5 keeps the NUL bytes; without it the string would end after `a`.
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"text", "<html>hello</html>\n"},
      {"with NUL bytes", std::string("a\0b\0c", 5)},
      // Many buffer fills, and a last piece shorter than the buffer.
      {"5 MiB + 7 random", RandomBytes(5 * 1024 * 1024 + 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "src", c.content);
    CopyResult r = CopyFile((dir / "dst").string(), (dir / "src").string());
    EXPECT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.written, static_cast<int64_t>(c.content.size()));
    ASSERT_TRUE(fs::is_regular_file(dir / "dst"));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
    EXPECT_TRUE(ReadFile(dir / "dst") == c.content);
  }
}

TEST(CopyFileTest, NewDestinationTakesSourceBitsLessUmask) {
  struct Case {
    mode_t umask;
    mode_t src_mode;
    // An int like the result of ModeOf, which is -1 for a missing file and so matches no case.
    int dst_mode;
  };
  // Each result is the source mode with the umask's bits cleared: 04777 under 022 gives 04755, so
  // the set-ID bit survives while group and others lose write.
  const Case cases[] = {
      {022, 0755, 0755}, {022, 0777, 0755}, {022, 0644, 0644},   {022, 0600, 0600},
      {077, 0755, 0700}, {0, 0777, 0777},   {0, 04755, 04755},   {0, 02755, 02755},
      {0, 01777, 01777}, {0, 06711, 06711}, {022, 04777, 04755},
  };
  // The copy writes the file after creating it, and the kernel clears the
  // set-ID bits of a file written by a process without CAP_FSETID.
  const bool keeps_set_id = HasCapability(CAP_FSETID);
  int set_id_cases_left_out = 0;
  for (const Case& c : cases) {
    // 06000 covers the set-user-ID and set-group-ID bits. The sticky case, 01777, is not caught by
    // it and runs without the capability; four of the eleven cases are left out.
    if ((c.src_mode & 06000) != 0 && !keeps_set_id) {
      ++set_id_cases_left_out;
      continue;
    }
    SCOPED_TRACE(::testing::Message()
                 << std::oct << "umask " << c.umask << " source " << c.src_mode);
    TempDir dir;
    WriteFile(dir / "src", "#!/bin/sh\n", c.src_mode);
    // If the source lacked the intended bits, the expected mode of the copy would mean nothing.
    ASSERT_EQ(ModeOf(dir / "src"), static_cast<int>(c.src_mode));
    // Set only after the source is written, so it bears on the copy alone; it is put back at the
    // end of each round.
    ScopedUmask mask(c.umask);
    CopyResult r = CopyFile((dir / "dst").string(), (dir / "src").string());
    EXPECT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(ModeOf(dir / "dst"), c.dst_mode);
  }
  // GTEST_SKIP returns from the test, so it has to come after the loop. A failure recorded in the
  // loop still makes the test fail.
  if (set_id_cases_left_out > 0) {
    GTEST_SKIP() << "the " << set_id_cases_left_out
                 << " cases with set-user-ID or set-group-ID bits need CAP_FSETID (root), "
                    "which this process lacks; the other cases ran";
  }
}

TEST(CopyFileTest, ExistingDestinationKeepsModeAndIsRewritten) {
  struct Case {
    const char* name;
    std::string old_content;
    std::string new_content;
  };
  // The first case catches a copy that does not cut: writing `xyz` over the old 16 bytes would
  // leave `xyz3456789ABCDEF`.
  const Case cases[] = {
      {"longer old file is cut", "0123456789ABCDEF", "xyz"},
      {"shorter old file grows", "ab", "0123456789"},
      {"same length", "aaaa", "bbbb"},
      {"emptied by an empty source", "stale", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "src", c.new_content, 0755);
    WriteFile(dir / "dst", c.old_content, 0600);
    ScopedUmask mask(022);
    CopyResult r = CopyFile((dir / "dst").string(), (dir / "src").string());
    EXPECT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.written, static_cast<int64_t>(c.new_content.size()));
    EXPECT_EQ(ReadFile(dir / "dst"), c.new_content);
    // Neither the source's 0755 nor the umask may touch the mode of a file that was already there.
    EXPECT_EQ(ModeOf(dir / "dst"), 0600);
  }
}

TEST(CopyFileTest, FailedReadKeepsOldDestination) {
  // The source fails on its first read: nothing was copied, so nothing of
  // the old destination is cut either.
  TempDir dir;
  fs::create_directory(dir / "srcdir");
  WriteFile(dir / "dst", "old content", 0640);
  // Opening the destination with truncation would fail here, as it empties the file before the
  // first read. An empty source differs: its read succeeds with zero bytes, and the old content is
  // then cut.
  CopyResult r = CopyFile((dir / "dst").string(), (dir / "srcdir").string());
  EXPECT_FALSE(r.err.ok());
  EXPECT_EQ(ReadFile(dir / "dst"), "old content");
  EXPECT_EQ(ModeOf(dir / "dst"), 0640);
}

// Cutting the destination first would destroy the source, as both are one file. The hard link and
// the symbolic link reach it under other names, so comparing the path strings would not be enough
// to notice.
TEST(CopyFileTest, CopyOntoItselfChangesNothing) {
  TempDir dir;
  const std::string content = RandomBytes(300 * 1024);
  WriteFile(dir / "file", content, 0640);
  fs::create_hard_link(dir / "file", dir / "hardlink");
  fs::create_symlink(dir / "file", dir / "symlink");
  for (const char* other : {"file", "hardlink", "symlink"}) {
    SCOPED_TRACE(other);
    CopyResult r = CopyFile((dir / other).string(), (dir / "file").string());
    EXPECT_TRUE(r.err.ok()) << r.err.text();
    // The full size is reported although the file ends up as it was.
    EXPECT_EQ(r.written, static_cast<int64_t>(content.size()));
    EXPECT_TRUE(ReadFile(dir / "file") == content);
    EXPECT_EQ(ModeOf(dir / "file"), 0640);
  }
}

TEST(CopyFileTest, NonRegularDestinationIsWrittenNotCut) {
  TempDir dir;
  WriteFile(dir / "src", "to nowhere");
  // Cutting a character device to a length fails, so a copy that did this to every destination
  // would report an error here.
  CopyResult r = CopyFile("/dev/null", (dir / "src").string());
  EXPECT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.written, 10);
}

TEST(CopyFileTest, TellsWhetherItCreatedTheDestination) {
  TempDir dir;
  WriteFile(dir / "src", "content");
  WriteFile(dir / "existing", "old and longer");
  fs::create_directory(dir / "srcdir");
  struct Case {
    const char* what;
    std::string dst, src;
    bool created;
    bool ok;
  };
  // `created` and `ok` vary independently: a failed copy may still have made the file, and a
  // successful one may have reused an old file. Where an open fails, nothing is created.
  const Case cases[] = {
      {"new", (dir / "new").string(), (dir / "src").string(), true, true},
      {"existing", (dir / "existing").string(), (dir / "src").string(), false, true},
      // Created, then the read fails: the caller decides what to do with it.
      {"new, the read fails", (dir / "empty").string(), (dir / "srcdir").string(), true, false},
      {"missing source", (dir / "never").string(), (dir / "missing").string(), false, false},
      {"missing directory", (dir / "no" / "dst").string(), (dir / "src").string(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CopyResult r = CopyFile(c.dst, c.src);
    EXPECT_EQ(r.created, c.created);
    EXPECT_EQ(r.err.ok(), c.ok) << r.err.text();
  }
  // The 7 new bytes replace all 14 old ones.
  EXPECT_EQ(ReadFile(dir / "existing"), "content");
}

TEST(CopyFileTest, FifoDestinationNeverMakesTheCopyWait) {
  TempDir dir;
  // 1 MiB is far more than a pipe holds by default on Linux (64 KiB), so the copy is sure to meet
  // a full pipe.
  const std::string content = RandomBytes(1 << 20);
  WriteFile(dir / "src", content);
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  // Without a reader the open fails at once.
  CopyResult r = CopyFile(fifo.string(), (dir / "src").string());
  // This is what a non-blocking open for writing gives on a FIFO that nobody reads; a blocking
  // open would hang the test.
  EXPECT_EQ(r.err.text(), "open " + fifo.string() + ": no such device or address");
  EXPECT_EQ(r.written, 0);
  EXPECT_FALSE(r.created);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));

  // A reader that reads nothing: what the pipe holds is written, then the
  // write fails instead of waiting.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // The reader must stay open during this call, or the open would fail as it did above.
  r = CopyFile(fifo.string(), (dir / "src").string());
  EXPECT_EQ(r.err.text(), "write " + fifo.string() + ": resource temporarily unavailable");
  // `written` counts what went through before the failure, so an error does not imply zero.
  EXPECT_GT(r.written, 0);
  EXPECT_LT(r.written, static_cast<int64_t>(content.size()));
  ::close(reader);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
}

TEST(RemoveFileTest, RemovesAFileAndSaysWhyNot) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  fs::create_directory(dir / "directory");
  EXPECT_TRUE(RemoveFile((dir / "file").string()).ok());
  EXPECT_FALSE(fs::exists(dir / "file"));
  EXPECT_EQ(RemoveFile((dir / "file").string()).text(),
            "unlink " + (dir / "file").string() + ": no such file or directory");
  // Linux gives this error when unlink meets a directory; the directory must survive.
  EXPECT_EQ(RemoveFile((dir / "directory").string()).text(),
            "unlink " + (dir / "directory").string() + ": is a directory");
  EXPECT_TRUE(fs::is_directory(dir / "directory"));
  // `file` is already gone, so a path cut at the NUL would give `no such file or directory`. The
  // different error proves that the whole path was looked at.
  EXPECT_EQ(RemoveFile((dir / "file").string() + std::string(1, '\0')).text(),
            "unlink " + (dir / "file").string() + "\\0: invalid argument");
}

TEST(CopyFileTest, SourceThroughSymlinkTakesTargetBits) {
  TempDir dir;
  WriteFile(dir / "target", "prog", 0750);
  fs::create_symlink(dir / "target", dir / "link");
  // With no bits masked, the 0750 below can come only from the link's target and not from the mode
  // of the link itself.
  ScopedUmask mask(0);
  CopyResult r = CopyFile((dir / "dst").string(), (dir / "link").string());
  EXPECT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(ReadFile(dir / "dst"), "prog");
  EXPECT_EQ(ModeOf(dir / "dst"), 0750);
}

TEST(CopyFileTest, PathWithNulIsRefused) {
  TempDir dir;
  WriteFile(dir / "src", "content");
  const std::string d = dir.path().string();
  const std::string nul(1, '\0');

  // Cut at the NUL, the destination would be d/dst and the source d/src.
  CopyResult r = CopyFile(d + "/dst" + nul + "x", d + "/src");
  // The source is good here, so a destination cut at the NUL would have been created and the copy
  // would have succeeded.
  EXPECT_EQ(r.written, 0);
  EXPECT_EQ(r.err.text(), "open " + d + "/dst\\0x: invalid argument");
  r = CopyFile(d + "/dst", d + "/src" + nul + "x");
  EXPECT_EQ(r.written, 0);
  EXPECT_EQ(r.err.text(), "open " + d + "/src\\0x: invalid argument");
  EXPECT_FALSE(fs::exists(dir / "dst"));
}

// ---- MkDirIfNotExist -----------------------------------------------------

TEST(MkDirIfNotExistTest, ExistingObjectIsLeftAlone) {
  TempDir dir;
  fs::create_directory(dir / "dir");
  ::chmod((dir / "dir").c_str(), 0700);
  WriteFile(dir / "dir" / "inside", "x");
  WriteFile(dir / "file", "content", 0600);
  fs::create_symlink(dir / "dir", dir / "link_to_dir");
  // Names, modes and modification times are all compared, so a mode set again to another value or
  // a file made inside would show.
  const std::vector<std::string> before = Snapshot(dir.path());

  // Anything that exists satisfies the call, even a regular file. With a trailing slash the
  // regular file is an error instead, which FailuresCreateNothing covers.
  for (const char* name : {"dir", "dir/", "file", "link_to_dir", "link_to_dir/"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(MkDirIfNotExist((dir / name).string(), 0777).text(), "");
  }
  EXPECT_EQ(Snapshot(dir.path()), before);
}

TEST(MkDirIfNotExistTest, CreatesMissingParentsWithPermLessUmask) {
  struct Case {
    std::string path;  // below the temporary directory
    mode_t umask;
    uint32_t perm;
    int mode;
  };
  // Each mode is perm with the umask's bits cleared: 0777 under 027 gives 0750. Doubled and
  // trailing slashes make no difference to what is created.
  const Case cases[] = {
      {"a/b/c/", 022, 0777, 0755},  {"a/b/c", 022, 0777, 0755},  {"a/b/c/", 022, 0700, 0700},
      {"a/b/c//", 027, 0777, 0750}, {"a//b///c", 0, 0777, 0777}, {"a/b/c", 0, 0711, 0711},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.path << std::oct << " umask " << c.umask << " perm " << c.perm);
    TempDir dir;
    ScopedUmask mask(c.umask);
    EXPECT_EQ(MkDirIfNotExist((dir / c.path).string(), c.perm).text(), "");
    // The parents get the same mode as the last directory, not a default of their own.
    for (const char* made : {"a", "a/b", "a/b/c"}) {
      SCOPED_TRACE(made);
      EXPECT_TRUE(IsDir(dir / made));
      EXPECT_EQ(ModeOf(dir / made), c.mode);
    }
  }
}

TEST(MkDirIfNotExistTest, ExistingParentsAreNotChanged) {
  TempDir dir;
  fs::create_directories(dir / "a" / "b");
  ::chmod((dir / "a").c_str(), 0700);
  ::chmod((dir / "a" / "b").c_str(), 0711);
  // With this umask a new directory gets 0755, which differs from the modes of both old parents,
  // so a changed parent cannot go unnoticed.
  ScopedUmask mask(022);
  EXPECT_EQ(MkDirIfNotExist((dir / "a/b/c/d/").string(), 0777).text(), "");
  EXPECT_EQ(ModeOf(dir / "a"), 0700);
  EXPECT_EQ(ModeOf(dir / "a/b"), 0711);
  EXPECT_EQ(ModeOf(dir / "a/b/c"), 0755);
  EXPECT_EQ(ModeOf(dir / "a/b/c/d"), 0755);
}

TEST(MkDirIfNotExistTest, RelativePathIsCreatedBelowWorkingDirectory) {
  TempDir dir;
  const fs::path old_cwd = fs::current_path();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // The result is kept and checked only after the working directory is restored. A check that
  // ended the test in between would leave later tests in a directory that is about to go.
  Error err = MkDirIfNotExist("rel/sub/", 0777);
  ASSERT_EQ(::chdir(old_cwd.c_str()), 0);
  EXPECT_EQ(err.text(), "");
  EXPECT_TRUE(IsDir(dir / "rel" / "sub"));
}

TEST(MkDirIfNotExistTest, FailuresCreateNothing) {
  TempDir dir;
  WriteFile(dir / "file", "content", 0644);
  const std::string d = dir.path().string();
  const std::string nul(1, '\0');

  struct Case {
    std::string path;
    std::string error;
  };
  // The error names the part that is not a directory: `file` when something is wanted below it,
  // and `file/` with its slash when it is the path itself. An empty path gives a text with no path
  // in it.
  const Case cases[] = {
      // A regular file where a parent should be.
      {d + "/file/x/y/", "mkdir " + d + "/file: not a directory"},
      {d + "/file/x", "mkdir " + d + "/file: not a directory"},
      // The path itself is a regular file, asked for as a directory.
      {d + "/file/", "mkdir " + d + "/file/: not a directory"},
      // Cut at the NUL this would name d/new.
      {d + "/new" + nul + "/x", "mkdir " + d + "/new\\0/x: invalid argument"},
      {"", "mkdir: no such file or directory"},
  };
  const std::vector<std::string> before = Snapshot(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(MkDirIfNotExist(c.path, 0777).text(), c.error);
  }
  // Not even the parents may be left behind by a failed call, nor the directory `new` from the
  // path with a NUL.
  EXPECT_EQ(Snapshot(dir.path()), before);
  EXPECT_EQ(ReadFile(dir / "file"), "content");
}

}  // namespace
}  // namespace kelto::fsops

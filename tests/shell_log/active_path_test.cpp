// When two active-file paths name one file, however they are spelt; which
// file a rotation renames when the path is a symbolic link.
#include "launcher/shell_log/active_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

// The table mixes files that exist with names that don't. present.log is on disk, so its links can
// be resolved to one file. a.log and b.log are not created here, so those cases rest on the
// resolved directory plus the last name.
TEST(SameLogFile, DecidesByTheFileNotByTheText) {
  TempDir dir;
  const std::string d = dir.path().string();
  fs::create_directory(dir / "logs");
  fs::create_directory(dir / "other");
  // The link target is relative and is read from the directory that holds the link, so alias leads
  // to logs beside it.
  fs::create_directory_symlink("logs", dir / "alias");
  fs::create_directory(dir / "logs" / "sub");
  // inner points one level below logs, so inner/.. is logs when the link is followed, but the top
  // directory when the text is merely shortened. Two cases below tell these readings apart.
  fs::create_directory_symlink(dir / "logs" / "sub", dir / "inner");
  WriteFile(dir / "logs" / "present.log", "x");
  fs::create_hard_link(dir / "logs" / "present.log", dir / "other" / "hard.log");
  fs::create_symlink("present.log", dir / "logs" / "link.log");
  struct Case {
    const char* what;
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"one text", d + "/logs/a.log", d + "/logs/a.log", true},
      {"dots and doubled slashes", d + "/logs/a.log", d + "//other/../logs/./a.log", true},
      {"a directory through a link, no file yet", d + "/logs/a.log", d + "/alias/a.log", true},
      {"a directory through a link, the file there", d + "/logs/present.log",
       d + "/alias/present.log", true},
      {"a link to the file", d + "/logs/present.log", d + "/logs/link.log", true},
      {"a hard link", d + "/logs/present.log", d + "/other/hard.log", true},
      {".. after a link goes up from the link's target", d + "/logs/a.log", d + "/inner/../a.log",
       true},
      {"... not from the link", d + "/a.log", d + "/inner/../a.log", false},
      {"other name", d + "/logs/a.log", d + "/logs/b.log", false},
      {"other directory", d + "/logs/a.log", d + "/other/a.log", false},
      {"a NUL byte names only itself", d + "/logs/a.log", d + "/logs/a.log" + std::string(1, '\0'),
       false},
  };
  // Each pair is asked both ways round, since the answer must not depend on which path comes
  // first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shell_log::SameLogFile(c.a, c.b), c.same);
    EXPECT_EQ(shell_log::SameLogFile(c.b, c.a), c.same);
  }
}

TEST(SameLogFile, RelativePathIsTakenFromTheWorkingDirectory) {
  TempDir dir;
  fs::create_directory(dir / "logs");
  const fs::path old = fs::current_path();
  // The working directory belongs to the whole process, so it is put back at the end for the tests
  // that follow.
  fs::current_path(dir.path());
  EXPECT_TRUE(shell_log::SameLogFile("logs/a.log", (dir / "logs" / "a.log").string()));
  EXPECT_FALSE(shell_log::SameLogFile("logs/a.log", (dir / "a.log").string()));
  fs::current_path(old);
}

TEST(RotatedFile, FollowsLinksToARegularFileOrToNothing) {
  TempDir dir;
  const std::string d = dir.path().string();
  fs::create_directories(dir / "logs" / "real");
  WriteFile(dir / "logs" / "real" / "fe.log", "x");
  fs::create_symlink("real/fe.log", dir / "logs" / "link.log");
  fs::create_symlink("link.log", dir / "logs" / "chain.log");
  fs::create_symlink(dir / "logs" / "real" / "fe.log", dir / "logs" / "absolute.log");
  fs::create_symlink("real/none.log", dir / "logs" / "dangling.log");
  fs::create_symlink("/dev/null", dir / "logs" / "device.log");
  fs::create_directory_symlink("real", dir / "logs" / "folder.log");
  fs::create_symlink("loop.log", dir / "logs" / "loop.log");
  struct Case {
    const char* what;
    std::string path, rotated;
  };
  const Case cases[] = {
      {"a file", d + "/logs/real/fe.log", d + "/logs/real/fe.log"},
      {"nothing", d + "/logs/none.log", d + "/logs/none.log"},
      {"a link, read from its folder", d + "/logs/link.log", d + "/logs/real/fe.log"},
      {"a chain of links", d + "/logs/chain.log", d + "/logs/real/fe.log"},
      {"an absolute link", d + "/logs/absolute.log", d + "/logs/real/fe.log"},
      {"a link to nothing yet", d + "/logs/dangling.log", d + "/logs/real/none.log"},
      {"a link to a device stays", d + "/logs/device.log", d + "/logs/device.log"},
      {"a link to a folder stays", d + "/logs/folder.log", d + "/logs/folder.log"},
      {"a link to itself stays", d + "/logs/loop.log", d + "/logs/loop.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shell_log::RotatedFile(c.path), c.rotated);
  }
  // A relative path gives a relative file.
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_EQ(shell_log::RotatedFile("logs/link.log"), "logs/real/fe.log");
  fs::current_path(old);
}

}  // namespace
}  // namespace kelto::testing

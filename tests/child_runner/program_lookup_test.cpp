// The pieces of the runner that are plain text: path cleaning, the quoting of
// a name in the lookup error, the descriptions of signals and exit statuses.
#include "launcher/child_runner/program_lookup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "fsops/lexical_path.h"
#include "launcher/child_runner/child_end.h"
#include "tests/support/sandbox.h"

namespace kelto {
namespace {

TEST(CleanLexically, TheLookupsCandidates) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"", "."},
           {".", "."},
           {"./app", "app"},
           {"app", "app"},
           {"/usr/bin/app", "/usr/bin/app"},
           {"/usr/bin//app", "/usr/bin/app"},
           {"/usr/bin/./app", "/usr/bin/app"},
           {"/usr/bin/../app", "/usr/app"},
           {"/../app", "/app"},
           {"../app", "../app"},
           {"../../a/../app", "../../app"},
           {"a/b/../../..", ".."},
           {"/", "/"},
           {"//", "/"},
           {"bin/", "bin"},
           {"/usr/bin/..", "/usr"},
       }) {
    EXPECT_EQ(fsops::CleanLexically(c.in), c.want) << "in: " << c.in;
  }
}

TEST(QuoteName, Table) {
  struct Case {
    // A std::string rather than a pointer, so that the row with a zero byte keeps all four of its
    // bytes.
    std::string in;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"app", "\"app\""},
           {"", "\"\""},
           {"a b", "\"a b\""},
           {"say \"hi\"", "\"say \\\"hi\\\"\""},
           {"back\\slash", "\"back\\\\slash\""},
           {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
           {std::string("nul\0", 4), "\"nul\\x00\""},
           {"\x1b[1m", "\"\\x1b[1m\""},
           {"del\x7f", "\"del\\x7f\""},
           {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable: as it is
           {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
           {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600
           {"\xff", "\"\\xff\""},                         // not UTF-8
           {"\xc3", "\"\\xc3\""},                         // cut sequence
           {"\xc0\xaf", "\"\\xc0\\xaf\""},                // overlong
           {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},       // surrogate
           {"\xc2\x85", "\"\\u0085\""},                   // C1 control
           {"\xc2\xa0", "\"\\u00a0\""},                   // no-break space
           {"\xe2\x80\x8b", "\"\\u200b\""},               // zero width space
           {"\xef\xbb\xbf", "\"\\ufeff\""},               // byte order mark
           {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},       // language tag
           {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD
       }) {
    EXPECT_EQ(QuoteName(c.in), c.want);
  }
}

// With an empty search path nothing could be found, so an entry with a slash must come back
// without a search. "/nonexistent/app" shows that existence is not checked, and "./app" that the
// entry is not cleaned either.
TEST(LookupProgram, EntryWithSlashIsUnchangedAndUnexamined) {
  for (const char* entry : {"/nonexistent/app", "./app", "a/b", "/"}) {
    ProgramPath p = LookupProgram(entry, "");
    EXPECT_TRUE(p.err.ok());
    EXPECT_EQ(p.path, entry);
  }
}

TEST(LookupProgram, FindsCleanedCandidateFollowingLinks) {
  testing::TempDir dir;
  testing::WriteFile(dir / "bin" / "real", "#!/bin/sh\n", 0700);
  std::filesystem::create_symlink(dir / "bin" / "real", dir / "bin" / "link");
  std::filesystem::create_symlink(dir / "bin" / "missing", dir / "bin" / "dangling");
  // The execute bit for others does not apply to the file's owner, who runs the test; finding this
  // file shows that one execute bit of the three is enough.
  testing::WriteFile(dir / "other" / "dangling", "#!/bin/sh\n", 0001);  // other-execute only
  // "x" is never created, so the system could not resolve "x/..". The link is found only if the
  // candidate is cleaned as text before it is looked at.
  std::string path = (dir / "x" / ".." / "bin").string() + "/:" + (dir / "other").string();
  // The result names the link and not the "real" file it leads to.
  EXPECT_EQ(LookupProgram("link", path).path, (dir / "bin" / "link").string());
  // The link of this name in "bin" has no target, so the search goes on to the next directory.
  EXPECT_EQ(LookupProgram("dangling", path).path, (dir / "other" / "dangling").string());
  EXPECT_EQ(LookupProgram("nothing", path).err.text(),
            "exec: \"nothing\": executable file not found in $PATH");
  // "." and ".." as names lead to directories.
  EXPECT_FALSE(LookupProgram("..", path).err.ok());
  EXPECT_FALSE(LookupProgram(".", path).err.ok());
}

// The numbers are written out as Linux assigns them. One without a description, 0 included, falls
// back to "signal" and the number.
TEST(SignalDescription, Table) {
  struct Case {
    int signo;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{1, "hangup"},
                                         {2, "interrupt"},
                                         {5, "trace/breakpoint trap"},
                                         {6, "aborted"},
                                         {9, "killed"},
                                         {11, "segmentation fault"},
                                         {16, "stack fault"},
                                         {19, "stopped (signal)"},
                                         {23, "urgent I/O condition"},
                                         {31, "bad system call"},
                                         {32, "signal 32"},
                                         {34, "signal 34"},
                                         {64, "signal 64"},
                                         {0, "signal 0"}}) {
    EXPECT_EQ(SignalDescription(c.signo), c.want) << c.signo;
  }
}

// Each status is built by hand, so no child has to run: 1 << 8 is 256 and means exit code 1, while
// a bare 9 means death by signal 9.
TEST(ChildEndError, WaitStatuses) {
  // Wait statuses as the kernel encodes them: exit code in bits 8-15, the
  // signal in bits 0-6, the core flag in bit 7.
  EXPECT_TRUE(ChildEndError(0).ok());
  EXPECT_EQ(ChildEndError(1 << 8).text(), "exit status 1");
  EXPECT_EQ(ChildEndError(255 << 8).text(), "exit status 255");
  EXPECT_EQ(ChildEndError(9).text(), "signal: killed");
  // 11 | 0x80 is 139: the low seven bits still give signal 11, and the core flag only adds the
  // suffix.
  EXPECT_EQ(ChildEndError(11 | 0x80).text(), "signal: segmentation fault (core dumped)");
  EXPECT_EQ(ChildEndError(6 | 0x80).text(), "signal: aborted (core dumped)");
}

}  // namespace
}  // namespace kelto

// Reading a whole file: its bytes, or the failed call and its reason.
#include "fsops/read_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

TEST(ReadWholeFile, ReadsEveryByteOfAFile) {
  TempDir dir;
  std::string content(300 * 1024, '\0');
  // The i / 251 term breaks the 256-byte cycle of i * 7, so a lost or repeated 4096-byte block
  // shows: byte 0 is 0, byte 4096 is 16.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  WriteFile(dir / "page", content);
  std::string out = "old";
  ASSERT_TRUE(fsops::ReadWholeFile((dir / "page").string(), &out).ok());
  EXPECT_EQ(out, content);
  WriteFile(dir / "empty", "");
  // The output still holds the first file's 300 KiB, which an empty file must clear.
  ASSERT_TRUE(fsops::ReadWholeFile((dir / "empty").string(), &out).ok());
  EXPECT_EQ(out, "");
}

TEST(ReadWholeFile, FailuresNameTheCallAndLeaveTheOutputAlone) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  const std::string missing = (dir / "missing").string();
  const std::string directory = dir.path().string();
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {missing, "open " + missing + ": no such file or directory"},
      {directory, "read " + directory + ": is a directory"},
      {(dir / "file").string() + std::string("\0x", 2), ""},
  };
  // The NUL shown as "\0", so that the text stays one printable line.
  cases[2].error = "open " + (dir / "file").string() + "\\0x: invalid argument";
  for (const auto& c : cases) {
    std::string out = "kept";
    Error err = fsops::ReadWholeFile(c.path, &out);
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
}  // namespace kelto::testing

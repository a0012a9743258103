// Reading a whole file under a size limit, and files that are not regular
// files: the reader never reads far past the limit and never waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "fsops/read_file.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

constexpr size_t kLimit = 100000;

struct LimitCase {
  std::string name;
  // Puts the file at the path; returns a descriptor to close afterwards, or -1.
  std::function<int(const fs::path&)> make;
  std::string content;  // what is read, when `error` is empty
  std::string error;    // the error after "<op> <path>: "
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class ReadWholeFileLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ReadWholeFileLimit, ReadsWithinTheLimitWithoutWaiting) {
  TempDir dir;
  fs::path path = dir / "file";
  int held = GetParam().make(path);
  std::string out = "kept";
  Error err = fsops::ReadWholeFile(path.string(), &out, kLimit);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(out, GetParam().content);
  } else {
    EXPECT_EQ(err.text(), "read " + path.string() + ": " + GetParam().error);
    EXPECT_EQ(out, "kept");
  }
  if (held >= 0) ::close(held);
}

int Write(const fs::path& path, const std::string& content) {
  WriteFile(path, content);
  return -1;
}

int Fifo(const fs::path& path) {
  EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
  return -1;
}

// A FIFO and its writer, which has written `content` and holds it open.
int FifoWithWriter(const fs::path& path, const std::string& content) {
  Fifo(path);
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  return fd;
}

const std::string kTooLarge = "file too large (the limit is 100000 bytes)";
const std::string kNotReady = "no input ready (not a regular file)";

INSTANTIATE_TEST_SUITE_P(
    Table, ReadWholeFileLimit,
    ::testing::Values(
        LimitCase{"AtTheLimit",
                  [](const fs::path& p) { return Write(p, std::string(kLimit, 'a')); },
                  std::string(kLimit, 'a'), ""},
        LimitCase{"OneByteOver",
                  [](const fs::path& p) { return Write(p, std::string(kLimit + 1, 'a')); }, "",
                  kTooLarge},
        LimitCase{"EndlessDevice",
                  [](const fs::path& p) {
                    fs::create_symlink("/dev/zero", p);
                    return -1;
                  },
                  "", kTooLarge},
        LimitCase{"EmptyDevice",
                  [](const fs::path& p) {
                    fs::create_symlink("/dev/null", p);
                    return -1;
                  },
                  "", ""},
        LimitCase{"FifoWithoutWriter", Fifo, "", ""},
        LimitCase{"FifoWithSilentWriter", [](const fs::path& p) { return FifoWithWriter(p, ""); },
                  "", kNotReady},
        // What was written is not all there is while the writer holds on.
        LimitCase{"FifoWithWriterThatHoldsOn",
                  [](const fs::path& p) { return FifoWithWriter(p, "{}"); }, "", kNotReady}),
    [](const auto& info) { return info.param.name; });

TEST(ReadWholeFile, WithoutALimitReadsLargeFiles) {
  TempDir dir;
  std::string content(3 * 1024 * 1024 + 17, 'x');
  WriteFile(dir / "large", content);
  std::string out;
  ASSERT_TRUE(fsops::ReadWholeFile((dir / "large").string(), &out).ok());
  EXPECT_EQ(out, content);
}

}  // namespace
}  // namespace kelto::testing

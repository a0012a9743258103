// Every byte written reaches the log files, in order: 50 MiB in pieces of
// random sizes through 1 MiB files with compression, read back through zlib.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "launcher/shell_log/backup_name.h"
#include "launcher/shell_log/shell_log_writer.h"
#include "launcher/shell_log_settings.h"
#include "tests/shell_log/shell_log_test_util.h"
#include "tests/shell_log/watched_env.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

// One backup as its parsed name describes it; stamp is the sort key that puts the pieces back in
// writing order.
struct Piece {
  shell_log::TimePoint stamp;
  fs::path path;
  bool compressed;
};

TEST(ShellLogStream, BackupsInStampOrderThenTheActiveFileAreTheInput) {
  TempDir dir;
  ShellLogJSON s;
  s.FileName = (dir / "frontend.log").string();
  s.MaxSize = 1;
  s.Compress = true;
  // The system clock: rotations follow each other within a millisecond
  // often enough that their backups must not replace one another.
  WatchedEnv env;
  ShellLogWriter w(ShellLogSettings(s), env);

  std::mt19937_64 rng(20190305);
  std::uniform_int_distribution<size_t> size(1, 64 * 1024);
  std::string input;
  input.reserve(50 * kMiB);
  while (input.size() < 50 * kMiB) {
    const size_t n = std::min(size(rng), 50 * kMiB - input.size());
    const size_t at = input.size();
    input.resize(at + n);
    for (size_t i = 0; i < n; ++i) input[at + i] = static_cast<char>(rng());
    const WriteResult r = w.Write(std::span<const char>(input.data() + at, n));
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    ASSERT_EQ(r.written, static_cast<int64_t>(n));
  }
  env.WaitIdle();

  std::vector<Piece> pieces;
  for (const std::string& name : ListDir(dir.path())) {
    if (name == "frontend.log") continue;
    const auto match = shell_log::ParseBackupName(name, "frontend", ".log", false);
    ASSERT_TRUE(match) << "not a backup: " << name;
    pieces.push_back({match->stamp, dir / name, match->compressed});
  }
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return a.stamp < b.stamp; });
  ASSERT_GE(pieces.size(), 49u);

  std::string output;
  output.reserve(input.size());
  for (const Piece& p : pieces) {
    EXPECT_TRUE(p.compressed) << p.path << " left uncompressed";
    const std::string part = p.compressed ? Gunzip(p.path) : ReadFile(p.path);
    EXPECT_LE(part.size(), static_cast<size_t>(kMiB)) << p.path;
    output += part;
  }
  output += ReadFile(dir / "frontend.log");
  ASSERT_EQ(output.size(), input.size());
  EXPECT_TRUE(output == input) << "bytes differ at "
                               << std::mismatch(output.begin(), output.end(), input.begin()).first -
                                      output.begin();
}

}  // namespace
}  // namespace kelto::testing

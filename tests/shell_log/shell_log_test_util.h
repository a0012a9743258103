// Helpers shared by the log writer's tests: a settable clock, directory
// listings, and reading files back (gzip ones through zlib's own reader).
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/shell_log/shell_log_writer.h"

namespace kelto::testing {

// A clock that stands still until the test moves it. Thread-safe, since the
// housekeeping thread reads it too.
class TestClock {
 public:
  explicit TestClock(int64_t ms) : ms_(ms) {}
  std::chrono::system_clock::time_point Now() const {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms_.load()));
  }
  void Set(int64_t ms) { ms_.store(ms); }
  void Advance(int64_t ms) { ms_.fetch_add(ms); }
  ShellLogWriter::Clock Fn() const {
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> ms_;
};

// 2019-03-05T14:07:09.123 UTC, in milliseconds since the epoch.
inline constexpr int64_t kMarch5 = 1551794829123;
inline constexpr int64_t kDayMs = 24LL * 3600 * 1000;
inline constexpr int64_t kMiB = 1'048'576;

// The names in `dir`, sorted, without "." and "..".
inline std::vector<std::string> ListDir(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_FALSE(ec) << "list " << dir << ": " << ec.message();
  std::sort(names.begin(), names.end());
  return names;
}

// The decompressed content of the gzip file `path`; fails the test when it
// is not a complete, valid gzip stream.
inline std::string Gunzip(const std::filesystem::path& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) {
    ADD_FAILURE() << "gzopen " << path;
    return {};
  }
  // Without this zlib would hand back a file that is not gzip as it is.
  gzdirect(gz);
  EXPECT_EQ(gzdirect(gz), 0) << path << " is not gzip";
  std::string out;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const int n = gzread(gz, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) {
      int errnum = 0;
      ADD_FAILURE() << "gzread " << path << ": " << gzerror(gz, &errnum);
      break;
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  EXPECT_EQ(gzclose(gz), Z_OK) << "gzclose " << path << " (truncated or corrupt stream)";
  return out;
}

inline struct stat StatOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << "lstat " << path;
  return st;
}

inline bool Exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace kelto::testing

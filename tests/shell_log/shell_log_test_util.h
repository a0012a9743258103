// Helpers shared by the log writer's tests: directory listings, reading
// files back (gzip ones through zlib's own reader), and the records of the
// log_records service.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/shell_log/backup_name.h"
#include "launcher/shell_log/shell_log_writer.h"
#include "tests/programs/log_record.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {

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

// The decompressed content of the gzip stream `gz` (from a file `name`);
// fails the test when it is not one complete, valid gzip stream.
inline std::string GunzipBytes(const std::string& gz, const std::string& name) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) {
    ADD_FAILURE() << "inflateInit2";
    return {};
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  std::vector<char> buf(1 << 16);
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf.data(), buf.size() - z.avail_out);
  } while (rc != Z_STREAM_END);
  EXPECT_TRUE(rc == Z_STREAM_END && z.avail_in == 0) << name << " is not one complete gzip stream";
  inflateEnd(&z);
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

// Records [from, to) of the log_records service with `tag`, as it writes them.
inline std::string RecordStream(char tag, uint64_t from, uint64_t to,
                                size_t width = log_record::kMinWidth) {
  std::string s;
  s.reserve((to - from) * width);
  for (uint64_t i = from; i < to; ++i) log_record::Append(s, tag, i, width);
  return s;
}

// Waits until `done` holds, looking again every 50 ms for up to `timeout`:
// housekeeping gives no sign of its own when it has finished.
template <typename Pred>
bool WaitUntil(Pred done, std::chrono::seconds timeout = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The console lines of `sandbox` that begin with `prefix`.
inline std::vector<std::string> ConsoleLinesStarting(const LauncherSandbox& sandbox,
                                                     const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : sandbox.Lines()) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

// Everything a log file holds, oldest first: the backups of
// `dir`/`stem``ext` in stamp order (compressed ones read through zlib), then
// the active file when it exists. False when a file that was listed went
// away before it was read (housekeeping at work): the caller may look again.
inline bool TryLogInOrder(const std::filesystem::path& dir, const std::string& stem,
                          const std::string& ext, std::string* all) {
  struct Piece {
    shell_log::TimePoint stamp;
    std::string name;
    bool compressed;
  };
  std::vector<Piece> pieces;
  for (const std::string& name : ListDir(dir)) {
    const auto match = shell_log::ParseBackupName(name, stem, ext, false);
    if (match) pieces.push_back({match->stamp, name, match->compressed});
  }
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return a.stamp < b.stamp; });
  all->clear();
  for (const Piece& p : pieces) {
    // Once open, a file reads whole even if it is deleted meanwhile; and a
    // compressed backup is named only when complete.
    std::ifstream in(dir / p.name, std::ios::binary);
    if (!in) return false;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    *all += p.compressed ? GunzipBytes(bytes.str(), p.name) : bytes.str();
  }
  const std::filesystem::path active = dir / (stem + ext);
  if (Exists(active)) *all += ReadFile(active);
  return true;
}

inline std::string LogInOrder(const std::filesystem::path& dir, const std::string& stem,
                              const std::string& ext) {
  std::string all;
  EXPECT_TRUE(TryLogInOrder(dir, stem, ext, &all)) << "a file of " << dir << " went away";
  return all;
}

}  // namespace kelto::testing

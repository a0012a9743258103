// A service's log file that cannot be written for a while, through the real
// launcher: what is lost is only what came while the file could not be
// written, logging resumes by itself, the console says so once each way, and
// a service never waits for a log it cannot write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/shell_log/shell_log_test_util.h"
#include "tests/support/emulation.h"
#include "tests/support/fill_disk.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

const char kStopped[] = "All Task Stopped. Please Restart.";
const char kFailedPrefix[] = "frontend shell log '/data/logs/frontend.log' failed:  ";
const char kResumedPrefix[] = "frontend shell log '/data/logs/frontend.log' resumed, ";
const char kClosedPrefix[] = "frontend shell log '/data/logs/frontend.log' closed, ";

// The frontend runs log_records with `args`; the backend is off.
void SetUpFrontend(const LauncherSandbox& sandbox, const std::string& args,
                   const std::string& shell_log) {
  WriteFile(sandbox.data() / "frontend" / "run",
            "#!/bin/sh\nexec " + TestProgram("log_records").string() + " " + args + "\n", 0755);
  WriteFile(sandbox.data() / "config.json",
            R"({"frontend": {"enable": true, "entry": "/data/frontend/run", "shell_log": )" +
                shell_log + R"(}, "backend": {"enable": false}})");
}

// Lines of the console that begin with `prefix`.
std::vector<std::string> LinesStarting(const LauncherSandbox& sandbox, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : sandbox.Lines()) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

// Waits for a console line beginning with `prefix` and returns it ("" when
// none came).
std::string WaitForLineStarting(LauncherSandbox& sandbox, const std::string& prefix,
                                std::chrono::milliseconds timeout = kStateDeadline) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::vector<std::string> found = LinesStarting(sandbox, prefix);
    if (!found.empty()) return found.front();
    if (std::chrono::steady_clock::now() > until) return "";
    sandbox.WaitForLineCount(sandbox.Lines().size() + 1, std::chrono::milliseconds(200));
  }
}

// The number N of a line `prefix` "N bytes lost." (by default a "resumed"
// line); -1 when it has no such ending.
int64_t LostBytes(const std::string& line, const char* prefix = kResumedPrefix) {
  const std::string rest = line.substr(std::strlen(prefix));
  const std::string tail = " bytes lost.";
  if (rest.size() <= tail.size() || rest.substr(rest.size() - tail.size()) != tail) return -1;
  return std::stoll(rest.substr(0, rest.size() - tail.size()));
}

// Waits until `path` holds at least `bytes` bytes.
bool WaitForSize(const fs::path& path, uintmax_t bytes) {
  const auto until = std::chrono::steady_clock::now() + kStateDeadline;
  for (;;) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    if (!ec && size >= bytes) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Checks that `stored` is the service's stream with exactly `lost` bytes
// missing at one place: a prefix of the stream, then the stream from `lost`
// bytes further on, up to a record's end.
void ExpectStreamWithOneGap(const std::string& stored, int64_t lost) {
  const size_t records = stored.size() / log_record::kMinWidth + 1 +
                         static_cast<size_t>(lost) / log_record::kMinWidth + 1;
  const std::string all = RecordStream('F', 0, records);
  const size_t head = static_cast<size_t>(
      std::mismatch(stored.begin(), stored.end(), all.begin()).first - stored.begin());
  ASSERT_LT(head, stored.size()) << "nothing is missing";
  const size_t resume = head + static_cast<size_t>(lost);
  ASSERT_LE(resume + (stored.size() - head), all.size());
  EXPECT_TRUE(stored.compare(head, std::string::npos, all, resume, stored.size() - head) == 0)
      << "after the first " << head << " bytes the file does not go on " << lost
      << " bytes further in the stream";
  EXPECT_EQ((resume + stored.size() - head) % log_record::kMinWidth, 0u) << "a record cut short";
}

TEST(ShellLogFailureE2E, FullLogDiskLosesOnlyWhatCameMeanwhile) {
  LauncherSandbox sandbox;
  // 1 KiB every 5 ms until told to stop.
  SetUpFrontend(sandbox, "F 0 64 5000 /data/stop",
                R"({"file": "/data/logs/frontend.log", "max_size": 100})");
  SandboxOptions options;
  options.tmpfs = {{4 << 20, "/data/logs"}};
  sandbox.Start(options);
  ASSERT_TRUE(sandbox.WaitForLine("Launcher Sleeping.")) << sandbox.Stdout() << sandbox.Stderr();
  const fs::path active = sandbox.InsidePath("/data/logs/frontend.log");
  ASSERT_TRUE(WaitForSize(active, 16 * 1024)) << sandbox.Stdout();

  // Fill what is left of the disk.
  const fs::path filler = sandbox.InsidePath("/data/logs/filler");
  EXPECT_EQ(FillDisk(filler), ENOSPC);
  const std::string failed = WaitForLineStarting(sandbox, kFailedPrefix);
  EXPECT_EQ(failed,
            std::string(kFailedPrefix) + "write /data/logs/frontend.log: no space left on device")
      << sandbox.Stdout();
  // Some hundred writes fail meanwhile, and the writer tries again now and
  // then; neither shows on the console.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_EQ(::unlink(filler.c_str()), 0);

  const std::string resumed = WaitForLineStarting(sandbox, kResumedPrefix);
  ASSERT_FALSE(resumed.empty()) << sandbox.Stdout();
  const int64_t lost = LostBytes(resumed);
  EXPECT_GT(lost, 0) << resumed;
  WriteFile(sandbox.data() / "stop", "");
  ASSERT_TRUE(sandbox.WaitForLine(kStopped)) << sandbox.Stdout();
  EXPECT_EQ(LinesStarting(sandbox, kFailedPrefix).size(), 1u) << sandbox.Stdout();
  EXPECT_EQ(LinesStarting(sandbox, kResumedPrefix).size(), 1u) << sandbox.Stdout();
  EXPECT_TRUE(LinesStarting(sandbox, kClosedPrefix).empty()) << "nothing was left to tell";
  ExpectStreamWithOneGap(ReadFile(active), lost);
}

// A service that ends while its log cannot be written: the console says how
// many bytes were lost since the log failed, once, and the count is exactly
// what the service wrote beyond what the file holds.
TEST(ShellLogFailureE2E, ServiceEndingWhileItsLogFailsTellsTheBytesLost) {
  struct Case {
    const char* name;
    // Makes /data/logs (host path `logs`) unwritable before the start.
    void (*spoil)(const fs::path& logs);
    bool tmpfs;  // a 256 KiB tmpfs at /data/logs, filled by the log itself
    const char* error;
  };
  const Case cases[] = {
      {"fifo without a reader",
       [](const fs::path& logs) {
         fs::create_directory(logs);
         ASSERT_EQ(::mkfifo((logs / "frontend.log").c_str(), 0644), 0);
       },
       false, "open /data/logs/frontend.log: no such device or address"},
      {"unsearchable folder",
       [](const fs::path& logs) {
         fs::create_directory(logs);
         ASSERT_EQ(::chmod(logs.c_str(), 0), 0);
       },
       false, "stat /data/logs/frontend.log: permission denied"},
      {"full disk", [](const fs::path&) {}, true,
       "write /data/logs/frontend.log: no space left on device"},
  };
  // 640,000 bytes at full speed, more than the small disk holds.
  constexpr int64_t kRecords = 40000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherSandbox sandbox;
    SetUpFrontend(sandbox, "F " + std::to_string(kRecords) + " 64 0",
                  R"({"file": "/data/logs/frontend.log", "max_size": 100})");
    c.spoil(sandbox.data() / "logs");
    SandboxOptions options;
    // Without capabilities root, too, is held by the folder's mode.
    options.drop_capabilities = !c.tmpfs;
    if (c.tmpfs) options.tmpfs = {{256 << 10, "/data/logs"}};
    sandbox.Start(options);
    const bool stopped = sandbox.WaitForLine(kStopped);
    // So that the test's folder can be removed, whatever comes next.
    std::error_code ec;
    fs::permissions(sandbox.data() / "logs", fs::perms::owner_all, ec);
    ASSERT_TRUE(stopped) << sandbox.Stdout() << sandbox.Stderr();

    EXPECT_EQ(LinesStarting(sandbox, kFailedPrefix),
              std::vector<std::string>{std::string(kFailedPrefix) + c.error})
        << sandbox.Stdout();
    EXPECT_TRUE(LinesStarting(sandbox, kResumedPrefix).empty()) << sandbox.Stdout();
    const std::vector<std::string> closed = LinesStarting(sandbox, kClosedPrefix);
    EXPECT_EQ(closed.size(), 1u) << sandbox.Stdout();
    if (closed.size() != 1) continue;
    const int64_t lost = LostBytes(closed[0], kClosedPrefix);
    int64_t stored = 0;
    if (c.tmpfs) {
      const std::string kept = ReadFile(sandbox.InsidePath("/data/logs/frontend.log"));
      EXPECT_TRUE(kept == RecordStream('F', 0, kRecords).substr(0, kept.size()))
          << "the file does not hold the stream's first " << kept.size() << " bytes";
      stored = static_cast<int64_t>(kept.size());
      EXPECT_GT(stored, 0);
    }
    std::printf("%s: \"%s\", the file holds %lld bytes\n", c.name, closed[0].c_str(),
                static_cast<long long>(stored));
    EXPECT_EQ(lost + stored, kRecords * static_cast<int64_t>(log_record::kMinWidth))
        << closed[0] << "; the file holds " << stored << " bytes";
  }
}

TEST(ShellLogFailureE2E, UnsearchableLogDirectoryLosesOnlyUntilItIsSearchable) {
  LauncherSandbox sandbox;
  SetUpFrontend(sandbox, "F 0 64 5000 /data/stop",
                R"({"file": "/data/logs/frontend.log", "max_size": 1})");
  const fs::path logs = sandbox.data() / "logs";
  fs::create_directory(logs);
  ASSERT_EQ(::chmod(logs.c_str(), 0), 0);
  SandboxOptions options;
  // Without capabilities root, too, is held by the directory's mode.
  options.drop_capabilities = true;
  sandbox.Start(options);

  const std::string failed = WaitForLineStarting(sandbox, kFailedPrefix);
  EXPECT_EQ(failed, std::string(kFailedPrefix) + "stat /data/logs/frontend.log: permission denied")
      << sandbox.Stdout();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(::chmod(logs.c_str(), 0755), 0);
  const std::string resumed = WaitForLineStarting(sandbox, kResumedPrefix);
  ASSERT_FALSE(resumed.empty()) << sandbox.Stdout();
  const int64_t lost = LostBytes(resumed);
  ASSERT_GT(lost, 0) << resumed;
  EXPECT_EQ(lost % 1024, 0) << "whole writes are lost, nothing of them reached a file";
  WriteFile(sandbox.data() / "stop", "");
  ASSERT_TRUE(sandbox.WaitForLine(kStopped)) << sandbox.Stdout();

  // Everything from the first write after the directory could be searched.
  const std::string stored = LogInOrder(logs, "frontend", ".log");
  const size_t first = static_cast<size_t>(lost) / log_record::kMinWidth;
  const size_t count = stored.size() / log_record::kMinWidth;
  EXPECT_TRUE(stored == RecordStream('F', first, first + count))
      << "the file does not hold the stream from byte " << lost << " on";
  EXPECT_EQ(LinesStarting(sandbox, kFailedPrefix).size(), 1u) << sandbox.Stdout();
}

TEST(ShellLogFailureE2E, FifoWithoutReaderNeitherBlocksNorIsReplaced) {
  LauncherSandbox sandbox;
  SetUpFrontend(sandbox, "F 5000 64 0", R"({"file": "/data/logs/frontend.log", "max_size": 1})");
  const fs::path logs = sandbox.data() / "logs";
  fs::create_directory(logs);
  ASSERT_EQ(::mkfifo((logs / "frontend.log").c_str(), 0644), 0);
  sandbox.Start();

  ASSERT_TRUE(sandbox.WaitForLine(kStopped)) << sandbox.Stdout();
  EXPECT_EQ(LinesStarting(sandbox, kFailedPrefix),
            std::vector<std::string>{std::string(kFailedPrefix) +
                                     "open /data/logs/frontend.log: no such device or address"})
      << sandbox.Stdout();
  const HttpReply reply = HttpGet(sandbox, 8080);
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(ListDir(logs), std::vector<std::string>{"frontend.log"});
  EXPECT_TRUE(S_ISFIFO(StatOf(logs / "frontend.log").st_mode));
}

TEST(ShellLogFailureE2E, FifoWithReaderCarriesTheWholeOutputUnrotated) {
  LauncherSandbox sandbox;
  // 3 MiB through a FIFO of a writer that rotates at 1 MiB.
  constexpr uint64_t kRecords = 3 * 65536;
  SetUpFrontend(sandbox, "F " + std::to_string(kRecords) + " 256 0",
                R"({"file": "/data/logs/frontend.log", "max_size": 1, "compress_history": true})");
  const fs::path logs = sandbox.data() / "logs";
  fs::create_directory(logs);
  const fs::path fifo = logs / "frontend.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Opened for reading and writing, the reader never sees an end of its
  // own: the test reads until it has what the service wrote.
  const int reader = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  sandbox.Start();

  const std::string expected = RecordStream('F', 0, kRecords);
  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[65536];
  while (got.size() < expected.size() && std::chrono::steady_clock::now() < until) {
    pollfd p{reader, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::read(reader, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  ::close(reader);
  EXPECT_TRUE(got == expected) << "read " << got.size() << " of " << expected.size() << " bytes";
  ASSERT_TRUE(sandbox.WaitForLine(kStopped)) << sandbox.Stdout();
  EXPECT_TRUE(LinesStarting(sandbox, "frontend shell log").empty()) << sandbox.Stdout();
  EXPECT_EQ(ListDir(logs), std::vector<std::string>{"frontend.log"});
  EXPECT_TRUE(S_ISFIFO(StatOf(fifo).st_mode));
}

TEST(ShellLogFailureE2E, FileNameWithANulIsShownPrintableOnTheConsole) {
  LauncherSandbox sandbox;
  SetUpFrontend(sandbox, "F 100 64 0", R"({"file": "/data/logs/fe\u0000.log"})");
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine(kStopped)) << sandbox.Stdout();
  // The sandbox drops the zero bytes it reads, so a raw NUL shows as a name
  // cut short ("fe.log").
  const std::string console = sandbox.Stdout();
  EXPECT_EQ(LinesStarting(sandbox, "frontend shell log"),
            (std::vector<std::string>{
                "frontend shell log '/data/logs/fe\\0.log' failed:  open /data/logs/fe\\0.log: "
                "invalid argument",
                "frontend shell log '/data/logs/fe\\0.log' closed, 1600 bytes lost."}))
      << console;
  // Nothing was made under the name cut at the NUL.
  EXPECT_FALSE(Exists(sandbox.data() / "logs" / "fe"));
}

TEST(ShellLogFailureE2E, SharedLogNamesBothServices) {
  LauncherSandbox sandbox;
  // Both begin once both are started, so the writer they share is told of
  // both before it is first used.
  for (const char* service : {"frontend", "backend"}) {
    WriteFile(sandbox.data() / service / "run",
              "#!/bin/sh\nwhile [ ! -e /data/go ]; do sleep 0.01; done\nexec " +
                  TestProgram("log_records").string() + " " +
                  (std::string(service) == "frontend" ? "F" : "B") + " 1000 64 0\n",
              0755);
  }
  const fs::path logs = sandbox.data() / "logs";
  fs::create_directory(logs);
  fs::create_directory_symlink("logs", sandbox.data() / "logalias");
  ASSERT_EQ(::mkfifo((logs / "shared.log").c_str(), 0644), 0);
  WriteFile(sandbox.data() / "config.json",
            R"({"frontend": {"enable": true, "entry": "/data/frontend/run",
                             "shell_log": {"file": "/data/logs/shared.log"}},
                "backend": {"enable": true, "entry": "/data/backend/run",
                            "shell_log": {"file": "/data/logalias/shared.log"}}})");
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine("Launcher Sleeping.")) << sandbox.Stdout() << sandbox.Stderr();
  WriteFile(sandbox.data() / "go", "");
  ASSERT_TRUE(sandbox.WaitForLine(kStopped)) << sandbox.Stdout();
  // Closed once, when the second service ends, with the output of both.
  const std::vector<std::string> about_logs = LinesStarting(sandbox, "frontend");
  EXPECT_EQ(about_logs,
            (std::vector<std::string>{
                "frontend and backend shell log '/data/logs/shared.log' failed:  open "
                "/data/logs/shared.log: no such device or address",
                "frontend and backend shell log '/data/logs/shared.log' closed, 32000 bytes "
                "lost."}))
      << sandbox.Stdout();
  EXPECT_TRUE(LinesStarting(sandbox, "backend").empty()) << sandbox.Stdout();
}

// Console lines about the frontend's log and the bytes they say were lost.
struct LogTurns {
  size_t failed = 0;
  int64_t lost = 0;
};
LogTurns CountTurns(const LauncherSandbox& sandbox) {
  LogTurns turns;
  turns.failed = LinesStarting(sandbox, kFailedPrefix).size();
  for (const std::string& line : LinesStarting(sandbox, kResumedPrefix))
    turns.lost += LostBytes(line);
  return turns;
}

TEST(ShellLogFailureE2E, NearlyFullLogDiskKeepsTheActiveFileWritten) {
  KELTO_SKIP_UNDER_EMULATION(kEmulatedBounds);
  LauncherSandbox sandbox;
  // 256-byte records that gzip hardly shrinks, 4 KiB every 125 us (32 MiB
  // a second), into 1 MiB files on an 8 MiB disk of which other files hold
  // 3 MiB: a compressed file is as large as its backup, and a backup is
  // compressed while the next file fills, so compressing takes the room the
  // active file needs. The service never has more than the three backups
  // kept on the disk when it writes: removing the backups beyond the count
  // takes the housekeeping a moment, which a busy machine can make longer
  // than a 1 MiB file takes to fill, and the disk has no room for a fourth
  // backup beside the active file.
  constexpr size_t kWidth = 256;
  // The service begins once the disk is nearly full.
  WriteFile(sandbox.data() / "frontend" / "run",
            "#!/bin/sh\nwhile [ ! -e /data/go ]; do sleep 0.01; done\nexec " +
                TestProgram("log_records").string() + " F 0 16 125 /data/stop " +
                std::to_string(kWidth) + " /data/logs frontend- 3\n",
            0755);
  WriteFile(sandbox.data() / "config.json",
            R"({"frontend": {"enable": true, "entry": "/data/frontend/run", "shell_log":
                 {"file": "/data/logs/frontend.log", "max_size": 1, "max_backups": 3,
                  "compress_history": true}}, "backend": {"enable": false}})");
  SandboxOptions options;
  options.tmpfs = {{8 << 20, "/data/logs"}};
  sandbox.Start(options);
  ASSERT_TRUE(sandbox.WaitForLine("Launcher Sleeping.")) << sandbox.Stdout() << sandbox.Stderr();
  const fs::path logs = sandbox.InsidePath("/data/logs");
  WriteFile(logs / "other", std::string(3 << 20, 'o'));
  WriteFile(sandbox.data() / "go", "");
  // Ten seconds of output: some 300 rotations.
  uint64_t least_free = UINT64_MAX;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    struct statvfs st {};
    if (::statvfs(logs.c_str(), &st) == 0) {
      least_free = std::min<uint64_t>(least_free, st.f_bavail * st.f_frsize);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  WriteFile(sandbox.data() / "stop", "");
  ASSERT_TRUE(sandbox.WaitForLine(kStopped)) << sandbox.Stdout();
  const uint64_t written = std::stoull(ReadFile(sandbox.data() / "stop.count"));

  // No write of the active file failed, and what is kept is the tail of the
  // output up to its last record, without a gap.
  const LogTurns turns = CountTurns(sandbox);
  std::printf("least free space: %llu KiB; log failures: %zu, %lld bytes lost; files: %s\n",
              static_cast<unsigned long long>(least_free >> 10), turns.failed,
              static_cast<long long>(turns.lost), ::testing::PrintToString(ListDir(logs)).c_str());
  EXPECT_EQ(turns.failed, 0u) << sandbox.Stdout();
  // Housekeeping may still be at work: a file it takes away while it is
  // listed makes the look start again.
  std::string stored;
  const auto settle_until = std::chrono::steady_clock::now() + kStateDeadline;
  bool whole = false;
  while (!(whole = TryLogInOrder(logs, "frontend", ".log", &stored)) &&
         std::chrono::steady_clock::now() < settle_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(whole) << "the files kept changing: " << ::testing::PrintToString(ListDir(logs));
  ASSERT_GE(stored.size(), kWidth);
  ASSERT_EQ(stored.size() % kWidth, 0u);
  const uint64_t kept = stored.size() / kWidth;
  ASSERT_LE(kept, written);
  EXPECT_TRUE(stored == RecordStream('F', written - kept, written, kWidth))
      << "the kept output is not the tail of the " << written
      << " records written: it ends with record "
      << std::stoull(stored.substr(stored.size() - kWidth + 1, 14));
}

}  // namespace
}  // namespace kelto::testing

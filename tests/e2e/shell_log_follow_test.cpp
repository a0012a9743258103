// A log file or its folder removed while the service writes, through the
// real launcher: the writer notices, opens the path anew, says so once, and
// the later output is in the file at the path; also while the log rotates
// several times a second, when a rotation comes before the next look. A
// FIFO or a directory put at the path is never renamed to a backup.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/shell_log/shell_log_test_util.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char kStopped[] = "All Task Stopped. Please Restart.";
const char kAboutTheLog[] = "frontend shell log '/data/logs/fe.log' ";

// Waits until the file at `path` holds at least `bytes` bytes.
bool WaitForSize(const fs::path& path, uintmax_t bytes) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    if (!ec && size >= bytes) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

struct Removal {
  const char* name;
  void (*remove)(const fs::path& logs);
};

class ShellLogFollowE2E : public ::testing::TestWithParam<Removal> {};

TEST_P(ShellLogFollowE2E, LaterOutputIsInTheFileAtThePath) {
  LauncherSandbox sandbox;
  // A 16-byte record every millisecond until told to stop.
  WriteFile(sandbox.data() / "frontend" / "run",
            "#!/bin/sh\nexec " + TestProgram("log_records").string() + " F 0 1 1000 /data/stop\n",
            0755);
  WriteFile(sandbox.data() / "config.json",
            R"({"frontend": {"enable": true, "entry": "/data/frontend/run",
                             "shell_log": {"file": "/data/logs/fe.log"}},
                "backend": {"enable": false}})");
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine("Launcher Sleeping.")) << sandbox.Stdout() << sandbox.Stderr();
  const fs::path logs = sandbox.data() / "logs";
  ASSERT_TRUE(WaitForSize(logs / "fe.log", 4096)) << sandbox.Stdout();

  GetParam().remove(logs);
  // The new file holds a few seconds of output.
  ASSERT_TRUE(WaitForSize(logs / "fe.log", 32 * 1024)) << sandbox.Stdout();
  WriteFile(sandbox.data() / "stop", "");
  ASSERT_TRUE(sandbox.WaitForLine(kStopped)) << sandbox.Stdout();
  const uint64_t written = std::stoull(ReadFile(sandbox.data() / "stop.count"));

  // Everything from some record on up to the last one, without a gap.
  const std::string stored = ReadFile(logs / "fe.log");
  ASSERT_GE(stored.size(), 32u * 1024);
  ASSERT_EQ(stored.size() % log_record::kMinWidth, 0u);
  const uint64_t count = stored.size() / log_record::kMinWidth;
  ASSERT_LE(count, written);
  EXPECT_TRUE(stored == RecordStream('F', written - count, written))
      << "the file at the path is not the tail of the " << written << " records written";
  const std::vector<std::string> about = ConsoleLinesStarting(sandbox, kAboutTheLog);
  ASSERT_EQ(about.size(), 1u) << sandbox.Stdout();
  EXPECT_EQ(about[0], std::string(kAboutTheLog) + "moved or removed, opened anew.");
}

const Removal kFileRemoved{"File", [](const fs::path& logs) { fs::remove(logs / "fe.log"); }};
// Taken away whole at one instant, then deleted: removed file by file, the
// writer could make the file anew in the folder while it is still being
// emptied.
const Removal kFolderRemoved{"Folder", [](const fs::path& logs) {
                               const fs::path gone = logs.parent_path() / "logs.gone";
                               fs::rename(logs, gone);
                               fs::remove_all(gone);
                             }};

INSTANTIATE_TEST_SUITE_P(Removals, ShellLogFollowE2E,
                         ::testing::Values(kFileRemoved, kFolderRemoved),
                         [](const auto& info) { return std::string(info.param.name); });

// The names in `logs` that are backups of fe.log, with what kind of file
// each is.
std::vector<std::string> BackupKinds(const fs::path& logs) {
  std::vector<std::string> kinds;
  if (!Exists(logs)) return kinds;  // taken away by the test meanwhile
  for (const std::string& name : ListDir(logs)) {
    struct stat st {};
    // One that housekeeping deleted since the listing is no backup any more.
    if (name.rfind("fe-", 0) != 0 || ::lstat((logs / name).c_str(), &st) != 0) continue;
    const mode_t mode = st.st_mode;
    kinds.push_back(name + (S_ISREG(mode) ? " file" : S_ISDIR(mode) ? " directory" : " other"));
  }
  return kinds;
}

// The frontend writes a 16-byte record every 4 microseconds or so, 64 at a
// time, into 1 MiB files, three backups kept: about four rotations a second,
// each of which comes before the writer's next look at the path would.
// Returns once the log has rotated twice.
void StartFastRotation(LauncherSandbox& sandbox) {
  WriteFile(sandbox.data() / "frontend" / "run",
            "#!/bin/sh\nexec " + TestProgram("log_records").string() + " F 0 64 250 /data/stop\n",
            0755);
  WriteFile(sandbox.data() / "config.json",
            R"({"frontend": {"enable": true, "entry": "/data/frontend/run",
                             "shell_log": {"file": "/data/logs/fe.log", "max_size": 1,
                                           "max_backups": 3}},
                "backend": {"enable": false}})");
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine("Launcher Sleeping.")) << sandbox.Stdout() << sandbox.Stderr();
  const fs::path logs = sandbox.data() / "logs";
  ASSERT_TRUE(WaitUntil([&] { return BackupKinds(logs).size() >= 2; }))
      << ::testing::PrintToString(ListDir(logs));
}

// Every backup of fe.log is a regular file: nothing else was renamed.
void ExpectOnlyFilesRenamed(const fs::path& logs) {
  for (const std::string& b : BackupKinds(logs)) {
    EXPECT_EQ(b.substr(b.size() - 5), " file") << b;
  }
}

class ShellLogFollowFastE2E : public ::testing::TestWithParam<Removal> {};

TEST_P(ShellLogFollowFastE2E, RemovalIsToldAndLaterOutputIsAtThePath) {
  LauncherSandbox sandbox;
  ASSERT_NO_FATAL_FAILURE(StartFastRotation(sandbox));
  const fs::path logs = sandbox.data() / "logs";

  const std::vector<std::string> before = BackupKinds(logs);
  GetParam().remove(logs);
  // The output goes on at the path through several rotations, until the
  // backups made before are all gone by the count: what was written to the
  // file after its removal and before the writer looked is the operator's
  // to lose.
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<std::string> now = BackupKinds(logs);
    return now.size() == 3 && std::none_of(now.begin(), now.end(), [&](const std::string& b) {
             return std::find(before.begin(), before.end(), b) != before.end();
           });
  })) << ::testing::PrintToString(ListDir(logs));
  WriteFile(sandbox.data() / "stop", "");
  ASSERT_TRUE(sandbox.WaitForLine(kStopped)) << sandbox.Stdout();
  const uint64_t written = std::stoull(ReadFile(sandbox.data() / "stop.count"));

  EXPECT_EQ(ConsoleLinesStarting(sandbox, kAboutTheLog),
            std::vector<std::string>{std::string(kAboutTheLog) + "moved or removed, opened anew."})
      << sandbox.Stdout();
  // What the path's files hold is the tail of the output, without a gap.
  std::string stored;
  ASSERT_TRUE(WaitUntil([&] { return TryLogInOrder(logs, "fe", ".log", &stored); }));
  ASSERT_EQ(stored.size() % log_record::kMinWidth, 0u);
  const uint64_t count = stored.size() / log_record::kMinWidth;
  ASSERT_LE(count, written);
  EXPECT_TRUE(stored == RecordStream('F', written - count, written))
      << "the files at the path are not the tail of the " << written << " records written";
}

INSTANTIATE_TEST_SUITE_P(Removals, ShellLogFollowFastE2E,
                         ::testing::Values(kFileRemoved,
                                           Removal{"FileMovedAway",
                                                   [](const fs::path& logs) {
                                                     fs::rename(logs / "fe.log",
                                                                logs / "elsewhere.txt");
                                                   }},
                                           kFolderRemoved),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ShellLogFollowFastE2E, FifoMovedToThePathIsWrittenToAndNeverRenamed) {
  LauncherSandbox sandbox;
  ASSERT_NO_FATAL_FAILURE(StartFastRotation(sandbox));
  const fs::path logs = sandbox.data() / "logs";

  // A log shipper's FIFO, with its reader, takes the file's place.
  const fs::path fifo = logs / "shipper";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
  // Opened for reading and writing, the reader never sees an end of its own.
  const int reader = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  fs::rename(fifo, logs / "fe.log");

  // The reader gets the output, whole records one after another.
  std::string got;
  char buf[65536];
  auto read_some = [&] {
    pollfd p{reader, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) return;
    const ssize_t n = ::read(reader, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  };
  const auto until = std::chrono::steady_clock::now() + kStateDeadline;
  while (got.size() < 256 * 1024 && std::chrono::steady_clock::now() < until) read_some();
  WriteFile(sandbox.data() / "stop", "");
  while (!sandbox.WaitForLine(kStopped, std::chrono::milliseconds(0)) &&
         std::chrono::steady_clock::now() < until) {
    read_some();
  }
  ::close(reader);
  ASSERT_TRUE(sandbox.WaitForLine(kStopped)) << sandbox.Stdout();

  EXPECT_TRUE(S_ISFIFO(StatOf(logs / "fe.log").st_mode));
  ExpectOnlyFilesRenamed(logs);
  EXPECT_EQ(ConsoleLinesStarting(sandbox, kAboutTheLog),
            std::vector<std::string>{std::string(kAboutTheLog) + "moved or removed, opened anew."})
      << sandbox.Stdout();
  ASSERT_GE(got.size(), 256u * 1024) << "the FIFO's reader got " << got.size() << " bytes";
  ASSERT_EQ(got.size() % log_record::kMinWidth, 0u);
  const uint64_t first = std::stoull(got.substr(1, 14));
  EXPECT_TRUE(got == RecordStream('F', first, first + got.size() / log_record::kMinWidth))
      << "the FIFO did not get the records one after another";
}

TEST(ShellLogFollowFastE2E, DirectoryPutAtThePathIsNeitherRenamedNorWritten) {
  LauncherSandbox sandbox;
  ASSERT_NO_FATAL_FAILURE(StartFastRotation(sandbox));
  const fs::path logs = sandbox.data() / "logs";

  // The file removed and a directory put in its place; should the writer
  // start a new file in between, that one goes too.
  const fs::path dir = logs / "kept";
  fs::create_directory(dir);
  WriteFile(dir / "note.txt", "the operator's\n");
  ASSERT_TRUE(WaitUntil([&] {
    fs::remove(logs / "fe.log");
    return ::rename(dir.c_str(), (logs / "fe.log").c_str()) == 0;
  }));
  const std::string failed =
      std::string(kAboutTheLog) + "failed:  open /data/logs/fe.log: is a directory";
  EXPECT_TRUE(sandbox.WaitForLine(failed)) << sandbox.Stdout();
  // Several seconds of rotations' worth of output meanwhile.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(fs::is_directory(logs / "fe.log"));
  EXPECT_EQ(ReadFile(logs / "fe.log" / "note.txt"), "the operator's\n");
  ExpectOnlyFilesRenamed(logs);

  // Once it is gone the log goes on.
  fs::remove_all(logs / "fe.log");
  const std::string resumed = std::string(kAboutTheLog) + "resumed, ";
  EXPECT_TRUE(WaitUntil([&] { return !ConsoleLinesStarting(sandbox, resumed).empty(); }))
      << sandbox.Stdout();
  WriteFile(sandbox.data() / "stop", "");
  ASSERT_TRUE(sandbox.WaitForLine(kStopped)) << sandbox.Stdout();
  EXPECT_TRUE(fs::is_regular_file(logs / "fe.log"));
}

}  // namespace
}  // namespace kelto::testing

// The launcher killed outright while a service writes at full speed, with
// rotation at 1 MiB and compression on: what the log files hold afterwards is
// a prefix of the service's output, in order, without gap or duplicate, and
// every compressed backup is complete.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "launcher/child_runner/child_relay.h"
#include "tests/support/sandbox.h"
#include "tests/support/stored_log.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

// Backups so far: a backup and its compressed twin, both there while it is
// compressed, count once.
size_t CountBackups(const fs::path& dir) {
  std::set<std::string> keys;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind("stream-", 0) != 0) continue;
    if (name.size() > 3 && name.substr(name.size() - 3) == ".gz") name.resize(name.size() - 3);
    keys.insert(name);
  }
  return keys.size();
}

TEST(LogCrash, KillDuringRotationAndCompressionLosesNothingStored) {
  LauncherSandbox sandbox;
  WriteFile(sandbox.data() / "config.json",
            R"({"frontend": {"enable": true, "entry": ")" + TestProgram("log_stream").string() +
                R"(", "shell_log": {"file": "/data/logs/stream.log", "max_size": 1,
                                    "compress_history": true}}})");
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine("Launcher Sleeping.")) << sandbox.Stdout();
  const fs::path logs = sandbox.data() / "logs";
  // Let it rotate and compress a good number of times, then kill everything.
  // A rotation comes when a write (at most one relay chunk) would pass
  // 1 MiB, so these backups hold more than 20 MiB.
  constexpr size_t kBackups = 21;
  static_assert(kBackups * ((1u << 20) - kRelayChunk) > (20u << 20));
  auto deadline = std::chrono::steady_clock::now() + 3min;
  while (CountBackups(logs) < kBackups && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  sandbox.Signal(SIGKILL);
  ASSERT_TRUE(sandbox.WaitExit(60s).has_value());
  ASSERT_GE(CountBackups(logs), kBackups) << "the service did not write enough to rotate";

  // A backup and its compressed twin share one key; both, when present, must
  // hold the same bytes.
  std::map<std::string, std::string> backups;  // key (name without .gz) -> content
  for (const auto& e : fs::directory_iterator(logs)) {
    std::string name = e.path().filename().string();
    if (name.rfind("stream-", 0) != 0) continue;
    std::string content;
    std::string key = name;
    if (name.size() > 3 && name.substr(name.size() - 3) == ".gz") {
      key = name.substr(0, name.size() - 3);
      ASSERT_TRUE(Gunzip(ReadFile(e.path()), &content)) << name << " is not a complete gzip file";
    } else {
      content = ReadFile(e.path());
    }
    auto [it, inserted] = backups.emplace(key, content);
    if (!inserted) {
      EXPECT_EQ(it->second, content) << key << " and its twin differ";
    }
  }
  // Stamps are fixed-width, so names sort in time order.
  std::string stored;
  for (const auto& [key, content] : backups) stored += content;
  stored += ReadFile(logs / "stream.log");

  ASSERT_GT(stored.size(), 20u << 20);
  size_t whole = stored.size() / 16;
  for (size_t i = 0; i < whole; ++i) {
    char rec[32];
    std::snprintf(rec, sizeof rec, "%015zu\n", i);
    if (stored.compare(i * 16, 16, rec, 16) != 0) {
      FAIL() << "record " << i << " is wrong: '" << stored.substr(i * 16, 16) << "'";
    }
  }
  // A cut at the kill may leave a partial last record, never anything else.
  std::string tail = stored.substr(whole * 16);
  char next[32];
  std::snprintf(next, sizeof next, "%015zu\n", whole);
  EXPECT_EQ(std::string(next).substr(0, tail.size()), tail);
}

}  // namespace
}  // namespace kelto::testing

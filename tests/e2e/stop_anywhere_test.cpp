// Stops and kills at random instants. Each round starts the launcher on a
// fresh or a used volume, with both services writing steadily into logs
// that rotate at 1 MiB and are compressed, ends it with SIGTERM or SIGKILL
// at a random instant of a chosen phase (the lay-out, the configuration,
// the services' start, steady logging, a rotation, a compression, the page),
// then starts it again on the same volume and stops that start. After each
// start every promise is checked: the volume is laid out whole or not
// marked as laid out; no staging file stays beside a laid-out volume; every
// .gz is complete; each service's log, its backups decompressed in order
// and its active file last, is its runs' record streams, each from its
// first record on without a gap but reported ones, cut short only where a
// kill cut it; and a SIGTERM ends the launcher with 128 + 15 within 7 s.
//
// The rounds of one volume come from one seed, printed before they run.
//   KELTO_STOP_SEED=<seed>  runs the rounds of that seed's volume again;
//   KELTO_STOP_ROUNDS=<n>   runs at least n rounds; by default 70, or as
//                           many as 100 s allow (the soak target runs many
//                           more).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/volume_names.h"
#include "tests/programs/log_record.h"
#include "tests/support/sandbox.h"
#include "tests/support/stored_log.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

enum Phase { kLayOut, kConfiguration, kServicesStart, kSteady, kRotation, kCompression, kPage };
const char* const kPhaseNames[] = {
    "lay-out",     "configuration", "services' start", "steady logging", "rotation",
    "compression", "page"};

// When each phase is reached, and how long after that the signal may come,
// at most: the instant is drawn from that span. The lay-out's span is
// measured (LayOutSpan), since it depends on the machine's disk.
struct PhaseTrigger {
  const char* line;  // the console line that begins the phase
  int max_delay_us;
};
const PhaseTrigger kTriggers[] = {
    {"Initializing Container...", 0},
    {"Load Config '/data/config.json'", 300},
    {"Config Loaded.", 1'500},
    {"Launcher Sleeping.", 400'000},
    {"Launcher Sleeping.", 300},     // then a new backup
    {"Launcher Sleeping.", 40'000},  // then a backup not yet compressed
    {"All Task Stopped. Please Restart.", 60'000},
};

// As tests/programs/records_service writes them.
constexpr size_t kRecordWidth = 256;
// Records each service writes when the page is to come: about 0.3 s.
constexpr int kRecordsBeforeThePage = 2400;

struct Service {
  char tag;
  const char* log;  // below the volume
};
const Service kServices[] = {
    {'F', "logs/frontend.log"},
    {'B', "logs/backend.log"},
};

const char* const kSeeds[][2] = {
    {"config.json", "config.default.json"},
    {"wwwroot/index.html", "index.default.html"},
    {"frontend/KeltoFrontend", "KeltoFrontend_linux"},
};

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// How long a lay-out takes here, in microseconds, as last measured.
int& LayOutSpan() {
  static int span_us = 30'000;
  return span_us;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string ConfigText(bool services_end) {
  const std::string entry = TestProgram("records_service").string();
  const std::string count = services_end ? std::to_string(kRecordsBeforeThePage) : "0";
  auto log = [](const char* file) {
    return R"("shell_log": {"file": "/data/)" + std::string(file) +
           R"(", "max_size": 1, "compress_history": true})";
  };
  return R"({"frontend": {"enable": true, "entry": ")" + entry +
         R"(", "listen": ":8080", "wwwroot": "/data/wwwroot", "backend_proxy": {"prefix": ")" +
         count + R"("}, )" + log(kServices[0].log) +
         R"(}, "backend": {"enable": true, "entry": ")" + entry + R"(", "listen": ")" + count +
         R"(", )" + log(kServices[1].log) + "}}";
}

// Backups of both services in the volume's log folder: all of them (a
// backup and its twin once), and those not compressed yet.
struct Backups {
  int all = 0;
  int uncompressed = 0;
};
Backups CountBackups(const fs::path& data) {
  Backups b;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "logs", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("frontend-", 0) != 0 && name.rfind("backend-", 0) != 0) continue;
    const bool gz = name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
    if (!gz) ++b.uncompressed;
    // A backup with its twin beside it is counted with the twin.
    if (!gz || !fs::exists(e.path().parent_path() / name.substr(0, name.size() - 3), ec)) ++b.all;
  }
  return b;
}

// The bytes each service's console lines say were lost, in total.
uint64_t ReportedLoss(const std::vector<std::string>& lines) {
  uint64_t lost = 0;
  for (const std::string& line : lines) {
    // Told when the log works again, or when the service ends before.
    size_t at = line.find("' resumed, ");
    if (at == std::string::npos) at = line.find("' closed, ");
    if (at != std::string::npos) {
      lost += std::strtoull(line.c_str() + line.find(", ", at) + 2, nullptr, 10);
    }
  }
  return lost;
}

// What one volume has been through so far.
struct History {
  int kills = 0;          // starts ended by SIGKILL
  uint64_t reported = 0;  // bytes that the console said were lost
};

// Checks that `stored` is a sequence of runs of `tag`'s records, each from
// record 0 on. A run may be cut short inside a record (a kill ended its
// relay) at most `history.kills` times, and at the very end only when
// `whole_end` is false; records may be missing only as far as the console
// reported bytes lost.
void CheckRuns(const std::string& stored, char tag, const History& history, bool whole_end) {
  const size_t w = kRecordWidth;
  const std::string first = log_record::Record(tag, 0, w);
  uint64_t skipped = 0;
  int cuts = 0;
  uint64_t expect = 0;
  size_t pos = 0;
  while (pos < stored.size()) {
    std::string record = log_record::Record(tag, expect, w);
    if (stored.compare(pos, w, record) == 0) {
      pos += w;
      ++expect;
      continue;
    }
    if (expect > 0 && stored.compare(pos, w, first) == 0) {
      expect = 0;  // the next run
      continue;
    }
    // A record cut short: a prefix of it, then the next run or the end.
    size_t next = stored.find(first.substr(0, 15), pos + 1);
    const size_t cut_end = std::min({next, stored.size(), pos + w - 1});
    if (stored.compare(pos, cut_end - pos, record, 0, cut_end - pos) == 0 &&
        (cut_end == stored.size() || cut_end == next)) {
      ASSERT_FALSE(whole_end && cut_end == stored.size())
          << tag << ": the log ends inside record " << expect << " after a stop";
      ++cuts;
      pos = cut_end;
      expect = 0;
      continue;
    }
    // Bytes lost, which the console must have told: go on at the next
    // whole record.
    size_t resume = pos + 1;
    for (; resume < stored.size(); ++resume) {
      if (stored[resume] != tag || resume + w > stored.size()) continue;
      const uint64_t n = std::strtoull(stored.substr(resume + 1, 14).c_str(), nullptr, 10);
      if (stored.compare(resume, w, log_record::Record(tag, n, w)) == 0) {
        expect = n;
        break;
      }
    }
    skipped += resume - pos;
    ASSERT_LE(skipped, history.reported)
        << tag << ": " << resume - pos << " bytes at offset " << pos << " are not record " << expect
        << " of a run, and no loss was reported for them";
    pos = resume;
  }
  EXPECT_LE(cuts, history.kills) << tag << ": runs cut short inside a record";
}

// The volume is laid out whole, or it is not marked as laid out; and once
// it is, nothing but its files stays beside them. `completed`: the start
// ended after its lay-out, so the volume must be laid out.
void CheckVolume(const fs::path& rel, const fs::path& data, bool completed) {
  if (!fs::exists(data / "config.json")) {
    EXPECT_FALSE(completed) << "a start that went on past the lay-out left no configuration";
    return;
  }
  for (const auto& [dst, src] : kSeeds) {
    EXPECT_TRUE(ReadFile(data / dst) == ReadFile(rel / src)) << dst << " is not whole";
  }
  EXPECT_EQ(NamesBelow(data), kLaidOutNames);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "logs", ec)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name.rfind("frontend", 0) == 0 || name.rfind("backend", 0) == 0)
        << "a stray file in the log folder: " << name;
  }
}

// Every .gz in the log folder, read while the launcher runs and compresses:
// a compressed backup is never seen but whole.
void CheckVisibleGzAreWhole(const fs::path& data) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "logs", ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".gz") != 0) continue;
    std::ifstream in(e.path(), std::ios::binary);
    if (!in) continue;  // deleted since it was listed
    std::ostringstream content;
    content << in.rdbuf();
    std::string plain;
    EXPECT_TRUE(Gunzip(content.str(), &plain)) << name << " is visible but not whole";
  }
}

void CheckLogs(const fs::path& data, const History& history, bool whole_end) {
  for (const Service& s : kServices) {
    SCOPED_TRACE(s.log);
    const StoredLog log = ReadStoredLog(data / s.log);
    EXPECT_EQ(log.error, "");
    CheckRuns(log.bytes, s.tag, history, whole_end);
  }
}

// One start on the volume, ended at a random instant of `phase` by `signo`.
// Returns the last console line before the signal: what the launcher was
// doing.
std::string RunInterrupted(const fs::path& rel, const fs::path& data, Phase phase, int signo,
                           int delay_us, History* history) {
  LauncherSandbox sandbox;
  SandboxOptions options;
  options.packaged_rel = false;
  options.binds = {{data, "/data"}, {rel, "/rel"}};
  sandbox.Start(options);
  const PhaseTrigger& trigger = kTriggers[phase];
  bool reached = sandbox.WaitForLine(trigger.line, 30s);
  if (reached && phase == kRotation) {
    const int before = CountBackups(data).all;
    reached = WaitUntil([&] { return CountBackups(data).all > before; });
  } else if (reached && phase == kCompression) {
    reached = WaitUntil([&] { return CountBackups(data).uncompressed > 0; });
  }
  EXPECT_TRUE(reached) << "phase " << kPhaseNames[phase] << " not reached:\n" << sandbox.Stdout();
  if (phase == kSteady) CheckVisibleGzAreWhole(data);
  std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
  const std::vector<std::string> before = sandbox.Lines();
  const std::string doing = before.empty() ? "" : before.back();
  const auto signalled = Clock::now();
  sandbox.Signal(signo);
  const std::optional<int> status = sandbox.WaitExit(30s);
  const auto took = Clock::now() - signalled;
  EXPECT_EQ(status, 128 + signo) << sandbox.Stdout() << sandbox.Stderr();
  if (signo == SIGTERM) {
    EXPECT_LE(took, 7s) << "the stop took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
    const std::vector<std::string> lines = sandbox.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Launcher Stopping By Signal: terminated."),
              lines.end())
        << sandbox.Stdout();
  } else {
    ++history->kills;
  }
  history->reported += ReportedLoss(sandbox.Lines());
  return doing;
}

// The start that follows, on the same volume: it must lay the volume out if
// need be, run the services, and stop on SIGTERM.
void RunToTheEnd(const fs::path& rel, const fs::path& data, bool services_end, History* history) {
  const bool laid_out = fs::exists(data / "config.json");
  LauncherSandbox sandbox;
  SandboxOptions options;
  options.packaged_rel = false;
  options.binds = {{data, "/data"}, {rel, "/rel"}};
  sandbox.Start(options);
  if (!laid_out && sandbox.WaitForLine("Initializing Container...", 30s)) {
    const auto began = Clock::now();
    if (sandbox.WaitForLine("Container Initialized. Please Edit 'config.json'.", 30s)) {
      LayOutSpan() = static_cast<int>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count());
    }
  }
  ASSERT_TRUE(sandbox.WaitForLine(
      services_end ? "All Task Stopped. Please Restart." : "Launcher Sleeping.", 30s))
      << sandbox.Stdout() << sandbox.Stderr();
  if (!services_end) {
    // Both services have written into this start's logs.
    const auto stored = [&data] {
      uintmax_t total = 0;
      std::error_code ec;
      for (const Service& s : kServices) {
        const uintmax_t size = fs::file_size(data / s.log, ec);
        total += ec ? 0 : size;
      }
      return total;
    };
    const uintmax_t before = stored();
    EXPECT_TRUE(WaitUntil([&] { return stored() != before; })) << sandbox.Stdout();
  }
  CheckVisibleGzAreWhole(data);
  const auto signalled = Clock::now();
  sandbox.Signal(SIGTERM);
  EXPECT_EQ(sandbox.WaitExit(30s), 128 + SIGTERM) << sandbox.Stdout() << sandbox.Stderr();
  EXPECT_LE(Clock::now() - signalled, 7s);
  const std::vector<std::string> lines = sandbox.Lines();
  const bool initialised =
      std::find(lines.begin(), lines.end(), "Container Initialized. Please Edit 'config.json'.") !=
      lines.end();
  EXPECT_EQ(initialised, !laid_out) << sandbox.Stdout();
  history->reported += ReportedLoss(lines);
}

// Runs the rounds of one volume; returns how many ran. `instants` counts
// the console lines after which the signals came.
int RunVolume(const fs::path& rel, uint64_t seed, std::map<std::string, int>* instants) {
  std::mt19937_64 rng(seed);
  TempDir volume;
  const fs::path data = volume / "data";
  fs::create_directory(data);
  History history;
  const int rounds = 1 + static_cast<int>(rng() % 3);
  for (int round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) {
    const bool laid_out = fs::exists(data / "config.json");
    // A volume not laid out yet is mostly stopped while it is laid out.
    const Phase phase = !laid_out && rng() % 2 == 0
                            ? kLayOut
                            : static_cast<Phase>(1 + rng() % (std::size(kTriggers) - 1));
    const int signo = rng() % 2 == 0 ? SIGTERM : SIGKILL;
    // The instant, as a share of the phase's span: the same seed picks the
    // same point of a lay-out however long it takes.
    const double share = static_cast<double>(rng() % 1'000'000) / 1e6;
    const int delay_us =
        static_cast<int>(share * (phase == kLayOut ? LayOutSpan() : kTriggers[phase].max_delay_us));
    const bool services_end = phase == kPage;
    const std::string config = ConfigText(services_end);
    WriteFile(rel / "config.default.json", config);
    // The operator's own change on a volume in use.
    if (laid_out) WriteFile(data / "config.json", config);

    SCOPED_TRACE(::testing::Message() << "seed " << seed << ", round " << round);
    const std::string doing = RunInterrupted(rel, data, phase, signo, delay_us, &history);
    std::printf("  round %d: %s %s %d us into the %s, after '%s'\n", round,
                laid_out ? "used volume," : "fresh volume,",
                signo == SIGTERM ? "SIGTERM" : "SIGKILL", delay_us, kPhaseNames[phase],
                doing.c_str());
    std::fflush(stdout);
    ++(*instants)[doing];
    CheckVolume(rel, data, false);
    CheckLogs(data, history, signo == SIGTERM);
    if (::testing::Test::HasFailure()) return round + 1;

    RunToTheEnd(rel, data, services_end, &history);
    CheckVolume(rel, data, true);
    CheckLogs(data, history, true);
  }
  return rounds;
}

TEST(StopAnywhere, EveryPromiseHoldsAfterAStopOrAKillAtARandomInstant) {
  const char* seed_env = std::getenv("KELTO_STOP_SEED");
  const char* rounds_env = std::getenv("KELTO_STOP_ROUNDS");
  const int rounds = rounds_env != nullptr ? std::atoi(rounds_env) : 70;
  const uint64_t base = seed_env != nullptr
                            ? std::strtoull(seed_env, nullptr, 10)
                            : (uint64_t{std::random_device()()} << 32) | std::random_device()();

  // The packaged files: a page large enough that its copy takes a while.
  TempDir packaged;
  const fs::path rel = packaged.path();
  for (const char* name : {"index.default.html", "failure.html"}) {
    fs::copy_file(PackagedRelDir() / name, rel / name);
  }
  std::string page = ReadFile(rel / "index.default.html");
  while (page.size() < (16u << 20)) page += "<!-- " + std::to_string(page.size()) + " -->\n";
  WriteFile(rel / "index.default.html", page);
  fs::copy_file(FrontendBinary(), rel / "KeltoFrontend_linux");
  ::chmod((rel / "KeltoFrontend_linux").c_str(), 0755);

  int done = 0;
  std::map<std::string, int> instants;
  // Without a number of rounds asked for, the test also ends after its
  // time, so that a slow build (under a sanitizer) still ends in time.
  const auto ends = Clock::now() + (rounds_env != nullptr ? std::chrono::hours(1000) : 100s);
  for (uint64_t volume = 0;
       (done < rounds && Clock::now() < ends) || (seed_env != nullptr && volume == 0); ++volume) {
    const uint64_t seed = seed_env != nullptr ? base : Mix(base + volume);
    std::printf("volume %llu: seed %llu (replay: KELTO_STOP_SEED=%llu)\n",
                static_cast<unsigned long long>(volume), static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    done += RunVolume(rel, seed, &instants);
    if (::testing::Test::HasFailure()) {
      FAIL() << "replay with KELTO_STOP_SEED=" << seed;
    }
    if (seed_env != nullptr) break;
  }
  std::printf("%d rounds; the signals came after:\n", done);
  for (const auto& [line, count] : instants) std::printf("  %4d  '%s'\n", count, line.c_str());
}

}  // namespace
}  // namespace kelto::testing

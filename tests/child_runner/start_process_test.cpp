// One run of a child program: its output, its environment and descriptors,
// and the texts that tell how it ended or why it could not start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/child_runner/child_table.h"
#include "launcher/child_runner/process.h"
#include "tests/child_runner/collecting_writer.h"
#include "tests/child_runner/notifying_writer.h"
#include "tests/support/emulation.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

// The helper program behind many of these tests; the ACT variable in its environment selects what
// it does.
std::string Child() { return TestProgram("proc_child").string(); }

struct RunResult {
  Error err;
  CollectingWriter writer;
};

// Runs `entry` to its end before returning. The result is on the heap, so the writer that
// StartProcess holds by reference keeps its address when the pointer is handed on.
std::unique_ptr<RunResult> RunChild(
    const std::string& entry, const std::vector<std::string>& env,
    CollectingWriter::Mode mode = CollectingWriter::Mode::kTakeAll) {
  auto run = std::make_unique<RunResult>(RunResult{Error(), CollectingWriter(mode)});
  run->err = StartProcess(entry, env, run->writer);
  return run;
}

// Newlines are dropped, and one at the end of the text adds no empty line: "a\nb\n" gives two
// lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The probe's lines that begin with `prefix`, without it.
std::vector<std::string> Field(const std::string& output, const std::string& prefix) {
  std::vector<std::string> values;
  for (const std::string& line : Lines(output)) {
    // Searching backwards from position 0 can match only at the start of the line, so
    // "env=ACT=probe" yields "ACT=probe" for the prefix "env=". Matches keep their order, which
    // the tests compare too.
    if (line.rfind(prefix, 0) == 0) values.push_back(line.substr(prefix.size()));
  }
  return values;
}

// Sets the test process's own PATH for the scope (unset for nullopt).
class ScopedPath {
 public:
  // The environment belongs to the whole process, so no other thread may read or change it while a
  // scope begins or ends.
  explicit ScopedPath(std::optional<std::string> value) {
    // Copied, because the pointer from getenv need not survive the setenv below.
    if (const char* old = std::getenv("PATH")) old_ = old;
    if (value) {
      ::setenv("PATH", value->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  // An earlier PATH that was unset is unset again, not left empty.
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

class ScopedCwd {
 public:
  // The old directory is read in the initialiser, before the body changes it.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Supplies the interpreter line and the final newline. A mode such as 0644 makes a script that
// cannot be executed.
void WriteScript(const fs::path& path, const std::string& body, mode_t mode = 0755) {
  WriteFile(path, "#!/bin/sh\n" + body + "\n", mode);
}

// How a child ends, and what reaches the writer.
struct EndCase {
  const char* name;
  std::vector<std::string> env;
  const char* error;   // "" for none
  const char* output;  // exact bytes in the writer
};
// GoogleTest finds this by argument lookup and prints the case's name instead of the bytes of the
// struct.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ChildEnds : public ::testing::TestWithParam<EndCase> {};

// The end and the output are both checked in each case, so a child that writes to stderr and exits
// with 0 must give the text and no error.
TEST_P(ChildEnds, ReportsTheEndAndRelaysTheOutput) {
  const EndCase& c = GetParam();
  auto run = RunChild(Child(), c.env);
  EXPECT_EQ(run->err.text(), c.error);
  EXPECT_EQ(run->writer.bytes, c.output);
}

// "oe" needs stdout and stderr to arrive through one stream, since two would not keep their order.
// 255 is the largest exit code a wait status carries. Signal 34 has no description of its own,
// hence the doubled word in "signal: signal 34". The case names become parts of test names, so
// they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, ChildEnds,
    ::testing::Values(
        EndCase{"StdoutThenStderrInOrder", {"ACT=two_bytes"}, "", "oe"},
        EndCase{"ExitStatus3", {"ACT=exit", "CODE=3"}, "exit status 3", ""},
        EndCase{"ExitStatus255", {"ACT=exit", "CODE=255"}, "exit status 255", ""},
        EndCase{"ExitZeroWithStderrIsNoError", {"ACT=stderr_ok"}, "", "warning\n"},
        EndCase{"Killed", {"ACT=kill"}, "signal: killed", ""},
        EndCase{"Terminated", {"ACT=signal", "SIGNO=15"}, "signal: terminated", ""},
        EndCase{"Hangup", {"ACT=signal", "SIGNO=1"}, "signal: hangup", ""},
        EndCase{"UserSignal2", {"ACT=signal", "SIGNO=12"}, "signal: user defined signal 2", ""},
        EndCase{"SignalWithoutName", {"ACT=signal", "SIGNO=34"}, "signal: signal 34", ""},
        EndCase{"BrokenPipeIsNotIgnoredInTheChild",
                {"ACT=signal", "SIGNO=13"},
                "signal: broken pipe",
                ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartProcess, SegmentationFaultWithCore) {
  KELTO_SKIP_UNDER_EMULATION(kEmulatedCoreDump);
  std::string pattern = ReadFile("/proc/sys/kernel/core_pattern");
  if (!pattern.empty() && pattern.front() == '|') {
    GTEST_SKIP() << "cores go to a program here (core_pattern " << pattern
                 << "), so whether one is made cannot be told";
  }
  if (pattern.find('/') != std::string::npos) {
    GTEST_SKIP() << "cores are written outside the child's directory (core_pattern " << pattern
                 << ")";
  }
  TempDir dir;
  auto run = RunChild(Child(), {"ACT=segv_core", "CORE_DIR=" + dir.path().string()});
  bool core_made = !fs::is_empty(dir.path());
  if (!core_made) {
    GTEST_SKIP() << "the system made no core image (core_pattern " << pattern
                 << "); result was: " << run->err.text();
  }
  EXPECT_EQ(run->err.text(), "signal: segmentation fault (core dumped)");
}

TEST(StartProcess, SegmentationFaultWithoutCore) {
  // The child inherits RLIMIT_CORE 0 from here unless it raises it itself.
  auto run = RunChild(Child(), {"ACT=signal", "SIGNO=11"});
  // With a core the suffix would be right, so that outcome is a skip and not a failure.
  if (run->err.text().find("core dumped") != std::string::npos) {
    GTEST_SKIP() << "this test process allows cores";
  }
  EXPECT_EQ(run->err.text(), "signal: segmentation fault");
}

TEST(StartProcess, ChildEnvironmentIsExactlyTheList) {
  // Without a PATH here, its absence from the child would prove nothing.
  ASSERT_NE(std::getenv("PATH"), nullptr) << "the test needs a PATH of its own to keep out";
  auto run = RunChild(Child(), {"ACT=probe"});
  ASSERT_TRUE(run->err.ok()) << run->err.text();
  // The whole list is compared, so one variable added or inherited would fail the test.
  EXPECT_EQ(Field(run->writer.bytes, "env="), std::vector<std::string>{"ACT=probe"});
  EXPECT_EQ(Field(run->writer.bytes, "argc="), std::vector<std::string>{"1"});
  EXPECT_EQ(Field(run->writer.bytes, "argv0="), std::vector<std::string>{Child()});
}

// The second B and C replace the first ones where those stood. "=x" and "=y" share the empty name,
// so "=y" takes the place of "=x". A text without '=' has no name to match and stays each time it
// occurs, so "NOEQ" is there twice.
TEST(StartProcess, DuplicateNamesTakeTheLaterTextAtTheEarlierPlace) {
  KELTO_SKIP_UNDER_EMULATION(kEmulatedEnvironment);
  auto run = RunChild(
      Child(), {"ACT=probe", "B=1", "C=2", "B=3", "NOEQ", "=x", "NOEQ", "=y", "EMPTY=", "C=4"});
  ASSERT_TRUE(run->err.ok()) << run->err.text();
  EXPECT_EQ(Field(run->writer.bytes, "env="),
            (std::vector<std::string>{"ACT=probe", "B=3", "C=4", "NOEQ", "=y", "NOEQ", "EMPTY="}));
}

TEST(StartProcess, StdinAtEndOfFileAndOnlyStandardDescriptorsAndDefaultSignals) {
  // A descriptor of the test process without close-on-exec, as one that the
  // launcher inherited would be, must not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // dup2 leaves close-on-exec off, so the copy at 57 would survive into the child unless it is
  // closed on purpose.
  ASSERT_GE(::dup2(leaked, 57), 0);
  // What the launcher ignores or blocks for itself must not reach the child.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  // A spawned child starts with the signal mask of the thread that spawns it, so blocking in this
  // thread is enough for the test.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  // Ignoring is the disposition to test with: it survives exec, whereas a caught signal goes back
  // to its default there.
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto old_usr2 = ::signal(SIGUSR2, SIG_IGN);

  auto run = RunChild(Child(), {"ACT=probe"});

  ::signal(SIGPIPE, old_pipe);
  ::signal(SIGUSR2, old_usr2);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(57);
  ::close(leaked);

  // Checked only after everything is restored: a failing ASSERT leaves the test at once, and the
  // changed signals would reach later tests.
  ASSERT_TRUE(run->err.ok()) << run->err.text();
  const std::string& out = run->writer.bytes;
  EXPECT_EQ(Field(out, "stdin="), std::vector<std::string>{"eof"});
  // The exact list rules out both leaked descriptors and also whatever the runner opened for
  // itself.
  EXPECT_EQ(Field(out, "fd="), (std::vector<std::string>{"0", "1", "2"})) << out;
  EXPECT_EQ(Field(out, "blocked="), std::vector<std::string>{"0"});
  EXPECT_EQ(Field(out, "ignored="), std::vector<std::string>{"0"});
}

// The first directory does not exist and is passed over. The program is found in the second, yet
// argument zero stays the bare name and does not become the path found.
TEST(StartProcess, ArgumentZeroIsTheEntryAlsoAfterTheLookup) {
  ScopedPath path("/nonexistent:" + TestProgram("").string());
  auto run = RunChild("proc_child", {"ACT=probe"});
  ASSERT_TRUE(run->err.ok()) << run->err.text();
  EXPECT_EQ(Field(run->writer.bytes, "argv0="), std::vector<std::string>{"proc_child"});
  EXPECT_EQ(Field(run->writer.bytes, "argc="), std::vector<std::string>{"1"});
}

// The lookup in the launcher's own PATH, from a working directory holding an
// executable "tool".
struct LookupCase {
  const char* name;
  std::optional<std::string> path;  // "$OTHER" and "$NOEXEC" are replaced
  const char* error;                // "" when it runs
  const char* output;
};
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class Lookup : public ::testing::TestWithParam<LookupCase> {};

// Each script prints the name of its own directory, so the output tells which candidate was run.
// The entry has no slash, which sends it through the lookup.
TEST_P(Lookup, SearchesOnlyThePathOfTheLauncher) {
  const LookupCase& c = GetParam();
  TempDir dir;
  fs::create_directories(dir / "cwd");
  fs::create_directories(dir / "other");
  fs::create_directories(dir / "noexec");
  // Here "tool" is itself a directory: it has execute bits but is no program.
  fs::create_directories(dir / "isdir" / "tool");
  WriteScript(dir / "cwd" / "tool", "printf cwd");
  WriteScript(dir / "other" / "tool", "printf other");
  WriteScript(dir / "noexec" / "tool", "printf noexec", 0644);
  std::optional<std::string> value = c.path;
  if (value) {
    for (auto [key, sub] :
         {std::pair{"$OTHER", "other"}, {"$NOEXEC", "noexec"}, {"$ISDIR", "isdir"}}) {
      // Replaces until the key is gone, which ends only because the inserted path does not contain
      // the key. "$OTHER/../cwd/" becomes the full path of "other" followed by "/../cwd/".
      for (size_t at; (at = value->find(key)) != std::string::npos;) {
        value->replace(at, std::strlen(key), (dir / sub).string());
      }
    }
  }
  // Declared after `dir` and so destroyed before it: the process has left the directory by the
  // time `dir` ends.
  ScopedCwd cwd(dir / "cwd");
  ScopedPath path(value);
  // The child's environment is empty, so the PATH that is searched can only be that of this
  // process.
  auto run = RunChild("tool", {});
  EXPECT_EQ(run->err.text(), c.error);
  EXPECT_EQ(run->writer.bytes, c.output);
}

constexpr const char* kToolNotFound = "exec: \"tool\": executable file not found in $PATH";

// An empty PATH searches nothing, but an empty element within a PATH means the working directory:
// ":$OTHER" splits into an empty element and "other", and "/nonexistent:" ends with an empty one.
// A candidate that is a directory or lacks execute bits does not end the search; the next element
// is tried.
INSTANTIATE_TEST_SUITE_P(
    Table, Lookup,
    ::testing::Values(LookupCase{"NotInWorkingDirectoryWithoutDot", "/nonexistent:/usr/bin",
                                 kToolNotFound, ""},
                      LookupCase{"EmptyPathSearchesNothing", "", kToolNotFound, ""},
                      LookupCase{"UnsetPathSearchesNothing", std::nullopt, kToolNotFound, ""},
                      LookupCase{"EmptyElementFirstIsTheWorkingDirectory", ":$OTHER", "", "cwd"},
                      LookupCase{"DotFirst", ".:$OTHER", "", "cwd"},
                      LookupCase{"TrailingEmptyElement", "/nonexistent:", "", "cwd"},
                      LookupCase{"FirstQualifyingDirectoryWins", "$OTHER:.", "", "other"},
                      LookupCase{"FileWithoutExecuteBitIsSkipped", "$NOEXEC:.", "", "cwd"},
                      LookupCase{"OnlyNonExecutableFile", "$NOEXEC", kToolNotFound, ""},
                      LookupCase{"DirectoryIsSkipped", "$ISDIR:$OTHER", "", "other"},
                      LookupCase{"ElementIsCleaned", "$OTHER/../cwd/", "", "cwd"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartProcess, LookupErrorQuotesTheEntry) {
  ScopedPath path("/nonexistent");
  // The zero byte is added as a string of length one, since in a literal it would end the text.
  // The entry has no slash and is therefore searched for.
  std::string entry = std::string("a\"b\\c\x01\t\xff") + "\xc3\xa9" + std::string(1, '\0') + "z";
  auto run = RunChild(entry, {});
  EXPECT_EQ(run->err.text(),
            "exec: \"a\\\"b\\\\c\\x01\\t\\xff\xc3\xa9\\x00z\": executable file not found in $PATH");
  // `sizes` has an entry for each call, even an empty one, so this shows that the writer was never
  // called.
  EXPECT_TRUE(run->writer.sizes.empty());
}

// Programs named with "/" that the system refuses to execute.
struct RefusedCase {
  const char* name;
  const char* file;  // relative to a temporary directory
  const char* reason;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class Refused : public ::testing::TestWithParam<RefusedCase> {};

// The paths contain slashes, so no lookup takes place and the refusal comes from the attempt to
// execute.
TEST_P(Refused, IsAStartErrorWithTheSystemsReason) {
  KELTO_SKIP_UNDER_EMULATION(kEmulatedExecFailure);
  TempDir dir;
  fs::create_directories(dir / "a_directory");
  WriteScript(dir / "no_exec_bit", "printf ran", 0644);
  // The bytes match no program format. The expected "exec format error" also shows that the file
  // is not handed to a shell instead, as execvp would do.
  WriteFile(dir / "garbage", std::string("\x01\x02garbage\x7f\n", 11), 0755);
  // The script exists, but the system reports its missing interpreter with the same error as a
  // missing program.
  WriteFile(dir / "no_interpreter", "#!/nonexistent/interpreter\n", 0755);
  std::string program = (dir / GetParam().file).string();
  auto run = RunChild(program, {});
  EXPECT_EQ(run->err.text(), "fork/exec " + program + ": " + GetParam().reason);
  EXPECT_TRUE(run->writer.sizes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(RefusedCase{"Directory", "a_directory", "permission denied"},
                      RefusedCase{"NoExecuteBit", "no_exec_bit", "permission denied"},
                      RefusedCase{"GarbageWithExecuteBit", "garbage", "exec format error"},
                      RefusedCase{"MissingInterpreter", "no_interpreter",
                                  "no such file or directory"},
                      RefusedCase{"Missing", "missing", "no such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartProcess, RelativePathWithSlashIsFromTheWorkingDirectory) {
  TempDir dir;
  WriteScript(dir / "tool", "printf here");
  ScopedCwd cwd(dir.path());
  // With an empty PATH a search would find nothing, so the script can run only because the slash
  // bypasses it.
  ScopedPath path("");
  auto run = RunChild("./tool", {});
  EXPECT_TRUE(run->err.ok()) << run->err.text();
  EXPECT_EQ(run->writer.bytes, "here");
}

TEST(StartProcess, ZeroByteIsInvalidArgumentNeverCut) {
  std::string in_env = std::string("A=x") + '\0' + "y";
  auto run = RunChild(Child(), {"ACT=two_bytes", in_env});
  EXPECT_EQ(run->err.text(), "fork/exec " + Child() + ": invalid argument");
  EXPECT_TRUE(run->writer.sizes.empty());

  // Cut at the zero byte, this path would name a real program.
  std::string in_path = Child() + '\0' + "x";
  run = RunChild(in_path, {"ACT=two_bytes"});
  // The NUL shown as "\0", so that the text stays one printable line.
  EXPECT_EQ(run->err.text(), "fork/exec " + Child() + "\\0x: invalid argument");
  EXPECT_TRUE(run->writer.sizes.empty());
}

TEST(StartProcess, LargeOutputArrivesInChunksOfAtMost32KiB) {
  constexpr size_t kSize = 1 << 20;
  auto run = RunChild(Child(), {"ACT=big", "SIZE=" + std::to_string(kSize)});
  ASSERT_TRUE(run->err.ok()) << run->err.text();
  // An ASSERT, because the loop below indexes up to kSize.
  ASSERT_EQ(run->writer.bytes.size(), kSize);
  for (size_t i = 0; i < kSize; ++i) {
    // The first term alone repeats every 256 bytes; adding the number of the 4096-byte block makes
    // the blocks differ, so a lost or swapped one is noticed. Byte 0 is 0, and byte 4096 is 28672
    // + 1, whose low eight bits are 1.
    ASSERT_EQ(run->writer.bytes[i], static_cast<char>((i * 7 + i / 4096) & 0xFF)) << "byte " << i;
  }
  // 1,048,576 bytes in chunks of at most 32,768 need 32 writes or more.
  EXPECT_GE(run->writer.sizes.size(), kSize / 32768);
  EXPECT_LE(*std::max_element(run->writer.sizes.begin(), run->writer.sizes.end()), 32768u);
  // The end of the output must not be passed on as an empty write.
  EXPECT_EQ(std::count(run->writer.sizes.begin(), run->writer.sizes.end(), 0u), 0);
}

// Neither an error from the writer nor a short count may stop the reading or show up in the run's
// result, which tells only how the child ended.
TEST(StartProcess, WriterThatFailsIsStillOfferedEveryByteAndTheChildEnds) {
  for (auto mode : {CollectingWriter::Mode::kFail, CollectingWriter::Mode::kShort}) {
    // Far more than a pipe holds: the child ends only if the rest is read.
    constexpr size_t kSize = 64 << 20;
    auto run = RunChild(Child(), {"ACT=flood", "SIZE=" + std::to_string(kSize)}, mode);
    EXPECT_TRUE(run->err.ok()) << run->err.text();
    // A failed write costs only its own bytes: every later read is offered.
    EXPECT_GE(run->writer.sizes.size(), kSize / 32768);
    // The writer records the bytes before it refuses them, so this counts what was offered, not
    // what was accepted.
    EXPECT_EQ(run->writer.bytes.size(), kSize);
    EXPECT_EQ(std::count(run->writer.bytes.begin(), run->writer.bytes.end(), 'x'),
              static_cast<std::ptrdiff_t>(kSize));
  }
  auto run = RunChild(Child(), {"ACT=exit", "CODE=7"}, CollectingWriter::Mode::kFail);
  EXPECT_EQ(run->err.text(), "exit status 7");
}

// A writer that throws at every call (as one that cannot allocate would).
class ThrowingWriter : public ByteWriter {
 public:
  WriteResult Write(std::span<const char> data) override {
    // Counted before the throw, so that the total covers the refused chunks as well.
    bytes += data.size();
    throw std::bad_alloc();
  }
  size_t bytes = 0;
};

// An exception costs only its own chunk: the full count of 8,388,608 bytes is reached only if the
// writer is called again after each throw.
TEST(StartProcess, WriterThatThrowsEndsNeitherTheRelayNorTheRun) {
  constexpr size_t kSize = 8 << 20;
  ThrowingWriter writer;
  const Error err = StartProcess(Child(), {"ACT=flood", "SIZE=" + std::to_string(kSize)}, writer);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(writer.bytes, kSize);
}

TEST(StartProcess, WaitsForEveryHolderOfTheOutput) {
  // The child ends at once; the process it leaves behind writes later.
  TempDir dir;
  // The background subshell inherits the script's stdout and keeps it open for a second after the
  // script has exited, so the output ends only when the subshell does.
  WriteScript(dir / "leaves", "(/bin/sleep 1; printf late) &\nprintf early");
  auto run = RunChild((dir / "leaves").string(), {});
  EXPECT_TRUE(run->err.ok()) << run->err.text();
  EXPECT_EQ(run->writer.bytes, "earlylate");
}

TEST(StartProcess, SeveralRunsAtOnce) {
  constexpr size_t kSize = 8 << 20;
  // The slots exist before the threads start and each thread fills only its own, so no lock is
  // needed; they are read after the joins.
  std::vector<std::unique_ptr<RunResult>> runs(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < runs.size(); ++i) {
    threads.emplace_back([&, i] {
      // Even runs flood and odd ones exit with 10 + i, that is 11 and 13, so a status or output
      // given to the wrong run shows.
      runs[i] = i % 2 == 0 ? RunChild(Child(), {"ACT=flood", "SIZE=" + std::to_string(kSize)})
                           : RunChild(Child(), {"ACT=exit", "CODE=" + std::to_string(10 + i)});
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < runs.size(); ++i) {
    if (i % 2 == 0) {
      EXPECT_TRUE(runs[i]->err.ok()) << runs[i]->err.text();
      EXPECT_EQ(runs[i]->writer.bytes, std::string(kSize, 'x'));
    } else {
      EXPECT_EQ(runs[i]->err.text(), "exit status " + std::to_string(10 + i));
    }
  }
}

TEST(StartProcess, SignalReachesTheChildOfARun) {
  TempDir dir;
  WriteScript(dir / "waits", "printf ready\nexec /bin/sleep 60");
  NotifyingWriter writer;
  auto ready = writer.FirstBytes();
  std::future<Error> run = std::async(
      std::launch::async, [&] { return StartProcess((dir / "waits").string(), {}, writer); });
  ASSERT_EQ(ready.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(Children().Signal(SIGHUP, Forward::kNow), 1);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(run.get().text(), "signal: hangup");
  EXPECT_EQ(writer.bytes(), "ready");
  EXPECT_EQ(Children().Signal(SIGHUP, Forward::kNow), 0);
}

// Only the first '=' separates, so "k" with "x=y z" simply gives "k=x=y z". An empty key is
// accepted, and the "%s" row shows that neither part is taken as a format.
TEST(MakeEnvMember, JoinsWithoutChecking) {
  struct Case {
    std::string key, value, want;
  };
  for (const Case& c : std::vector<Case>{{"a", "", "a="},
                                         {"listen", ":8080", "listen=:8080"},
                                         {"", "v", "=v"},
                                         {"k", "x=y z", "k=x=y z"},
                                         {"%s", "%d\n", "%s=%d\n"}}) {
    EXPECT_EQ(makeEnvMember(c.key, c.value), c.want);
  }
}

}  // namespace
}  // namespace kelto::testing

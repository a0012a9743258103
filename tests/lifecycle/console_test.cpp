// The console of a reader that stops reading: printing never waits for it,
// lines it cannot take are dropped, and their count comes as one line once
// it is read again, after every line that got through.
#include "launcher/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>

namespace kelto {
namespace {

using namespace std::chrono_literals;

struct ConsoleCase {
  std::string name;
  bool socket;  // a stream socket, as a journal's; else a pipe
};
void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.name; }

class StalledConsole : public ::testing::TestWithParam<ConsoleCase> {};

constexpr int kLines = 20000;

// Reads `fd` until `text` has come or the time is up.
std::string ReadUntil(int fd, const std::string& text, std::chrono::milliseconds timeout) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (got.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST_P(StalledConsole, DropsAndCountsWhatItCannotTake) {
  int ends[2];
  if (GetParam().socket) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  } else {
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  }
  int printed[2];
  ASSERT_EQ(::pipe2(printed, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(ends[1], 1);
    StartConsole();
    // Nobody reads meanwhile: far more than the console can hold.
    for (int i = 0; i < kLines; ++i) PrintLine("line " + std::to_string(i));
    (void)!::write(printed[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ends[1]);
  ::close(printed[1]);
  // Every print returned while nothing was read.
  EXPECT_EQ(ReadUntil(printed[0], "x", 60s), "x");
  std::string console = ReadUntil(ends[0], " lines lost.\n", 60s);
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
  ::close(ends[0]);
  ::close(printed[0]);

  // The lines that got through are the first ones, whole and in order; the
  // count is the rest.
  int seen = 0;
  size_t at = 0;
  for (size_t nl; (nl = console.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = console.substr(at, nl - at);
    if (line == "line " + std::to_string(seen)) {
      ++seen;
      continue;
    }
    EXPECT_EQ(line, "console resumed, " + std::to_string(kLines - seen) + " lines lost.");
    EXPECT_EQ(nl + 1, console.size()) << "after the count";
    break;
  }
  EXPECT_GT(seen, 0);
  EXPECT_LT(seen, kLines);
}

INSTANTIATE_TEST_SUITE_P(Table, StalledConsole,
                         ::testing::Values(ConsoleCase{"Pipe", false}, ConsoleCase{"Socket", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelto

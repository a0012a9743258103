#include "launcher/console_write.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace kelto {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the rest of a line may take once its first part went out: only a
// terminal takes a line in parts, and a line left half written would run
// into the next.
constexpr auto kRestOfLine = 50ms;

}  // namespace

void ConsoleLineWriter::Open() {
  int fd = STDOUT_FILENO;
  Way way = Way::kLookFirst;
  struct stat st {};
  const bool known = ::fstat(STDOUT_FILENO, &st) == 0;
  if (known && S_ISSOCK(st.st_mode)) {
    way = Way::kSocket;
  } else if (known && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
    // A description of its own that never blocks: O_NONBLOCK on the
    // inherited one would reach whoever shares it (the shell of a
    // terminal, the engine). Refused when the pipe or terminal belongs to
    // another user than the launcher's.
    int own = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
      fd = own;
      way = Way::kOwnDescription;
    }
  }
  fd_ = fd;
  way_ = way;
}

LineWritten ConsoleLineWriter::Write(iovec* pieces, int count) {
  bool begun = false;
  Clock::time_point rest_by;
  while (count > 0) {
    if (way_ == Way::kLookFirst && !HasRoom(begun ? rest_by : Clock::now())) {
      return begun ? LineWritten::kCut : LineWritten::kWouldBlock;
    }
    const ssize_t n = WriteOnce(pieces, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return begun ? LineWritten::kCut : LineWritten::kFailed;
      if (!begun) return LineWritten::kWouldBlock;
      if (!HasRoom(rest_by)) return LineWritten::kCut;
      continue;
    }
    if (!begun) rest_by = Clock::now() + kRestOfLine;
    begun = true;
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= pieces->iov_len) {
      left -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
  return LineWritten::kWhole;
}

ssize_t ConsoleLineWriter::WriteOnce(iovec* pieces, int count) const {
  if (way_ != Way::kSocket) return ::writev(fd_, pieces, count);
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = static_cast<size_t>(count);
  return ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

bool ConsoleLineWriter::HasRoom(Clock::time_point by) const {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(by - Clock::now()).count();
  pollfd p{fd_, POLLOUT, 0};
  int ready;
  while ((ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)))) < 0 &&
         errno == EINTR) {
  }
  return ready > 0 && (p.revents & POLLOUT) != 0;
}

}  // namespace kelto

#include "launcher/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kelto {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the rest of a line may take once its first part went out: only a
// terminal takes a line in parts, and a line left half written would run
// into the next.
constexpr auto kRestOfLine = 50ms;
// A terminal may say it has room while its output is stopped; then the
// count is tried again this much later.
constexpr auto kRetryCount = 100ms;

iovec Piece(std::string_view text) { return {const_cast<char*>(text.data()), text.size()}; }

// How the console is written so that no write waits.
enum class Way {
  kPlain,           // before StartConsole: plain blocking writes
  kOwnDescription,  // a non-blocking description of the console's own
  kSocket,          // a socket: each send is told not to wait
  // Otherwise (a regular file, or a pipe or terminal that could not be
  // opened anew): a write only when the console says it has room, which a
  // pipe then takes whole; a terminal might still take a line in parts.
  kLookFirst,
};

enum class Outcome {
  kWritten,     // the whole line
  kWouldBlock,  // nothing: the console takes no writes now
  kCut,         // a part only: the console stopped taking writes inside the line
  kFailed,      // nothing: the console is gone (no reader), or another error
};

class Console {
 public:
  void Start() {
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
    std::lock_guard lock(mu_);
    fd_ = fd;
    way_ = way;
  }

  void Print(iovec* pieces, int count) noexcept {
    std::lock_guard lock(mu_);
    if (lost_ > 0 && !TellLoss()) {
      ++lost_;
      return;
    }
    Lose(Write(pieces, count));
  }

  void EndTeller() noexcept {
    std::thread teller;
    int wake = -1;
    {
      std::lock_guard lock(mu_);
      quit_ = true;
      teller = std::move(teller_);
      wake = wake_fd_;
    }
    owed_.notify_all();
    if (!teller.joinable()) return;
    const uint64_t one = 1;
    (void)::write(wake, &one, sizeof one);
    teller.join();
  }

  void End() noexcept {
    // Never waits: a thread may be inside a write that waits (before
    // StartConsole), or on the rest of a line.
    std::unique_lock lock(mu_, std::try_to_lock);
    if (lock.owns_lock() && lost_ > 0) TellLoss();
  }

 private:
  // REQUIRES: mu_ held.
  void Lose(Outcome outcome) {
    if (outcome != Outcome::kWouldBlock && outcome != Outcome::kCut) return;
    ++lost_;
    cut_ = outcome == Outcome::kCut;
    if (way_ != Way::kPlain && !teller_tried_ && !quit_) {
      // Made only when first needed: an ordinary run holds no thread for it,
      // nor the descriptor that ends its wait.
      teller_tried_ = true;
      wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      try {
        // Without a way to end its wait, the thread could not be ended.
        if (wake_fd_ >= 0) teller_ = std::thread([this] { TellLossWhenWritable(); });
      } catch (...) {
        // No teller: the next line that gets through tells the count.
      }
    }
    owed_.notify_one();
  }

  // Writes the count line; true when nothing is owed any more. REQUIRES: mu_
  // held.
  bool TellLoss() {
    char number[24];
    auto end = std::to_chars(number, number + sizeof number, lost_).ptr;
    iovec pieces[] = {Piece(cut_ ? "\n" : ""), Piece("console resumed, "),
                      Piece(std::string_view(number, static_cast<size_t>(end - number))),
                      Piece(" lines lost.\n")};
    Outcome outcome = Write(pieces, 4);
    if (outcome == Outcome::kWouldBlock) return false;
    if (outcome == Outcome::kCut) {
      cut_ = true;
      return false;
    }
    // Told, or nobody is left to tell.
    lost_ = 0;
    cut_ = false;
    return true;
  }

  // Writes the pieces as one line with a single write, so that the line is
  // written whole and nothing needs to be allocated for it (a line about a
  // failed allocation must still come out). A console line is far below
  // PIPE_BUF, so a pipe takes it whole or not at all; the loop only covers a
  // terminal or file that takes it in pieces. REQUIRES: mu_ held.
  Outcome Write(iovec* pieces, int count) {
    bool begun = false;
    Clock::time_point rest_by;
    while (count > 0) {
      if (way_ == Way::kLookFirst && !HasRoom(begun ? rest_by : Clock::now())) {
        return begun ? Outcome::kCut : Outcome::kWouldBlock;
      }
      ssize_t n;
      if (way_ == Way::kSocket) {
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = static_cast<size_t>(count);
        n = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      } else {
        n = ::writev(fd_, pieces, count);
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
          return begun ? Outcome::kCut : Outcome::kFailed;
        if (!begun) return Outcome::kWouldBlock;
        if (!HasRoom(rest_by)) return Outcome::kCut;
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
    return Outcome::kWritten;
  }

  // Whether the console has room for a write, waiting for it until `by` at
  // most. REQUIRES: mu_ held.
  bool HasRoom(Clock::time_point by) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(by - Clock::now()).count();
    pollfd p{fd_, POLLOUT, 0};
    int ready;
    while ((ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)))) < 0 &&
           errno == EINTR) {
    }
    return ready > 0 && (p.revents & POLLOUT) != 0;
  }

  // The teller's thread: asleep while nothing is owed; otherwise waits,
  // without a timer, until the console has room, and tells the count. Ends
  // when EndTeller asks.
  void TellLossWhenWritable() {
    std::unique_lock lock(mu_);
    for (;;) {
      owed_.wait(lock, [&] { return lost_ > 0 || quit_; });
      if (quit_) return;
      pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
      lock.unlock();
      int ready = ::poll(p, 2, -1);
      lock.lock();
      if (quit_) return;
      if (ready > 0 && (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        lost_ = 0;  // the reader is gone: nobody is left to tell
        continue;
      }
      if (ready > 0 && (lost_ == 0 || TellLoss())) continue;
      owed_.wait_for(lock, kRetryCount, [&] { return quit_; });
    }
  }

  std::mutex mu_;
  std::condition_variable owed_;  // lost_ became above zero
  int fd_ = STDOUT_FILENO;        // GUARDED_BY(mu_)
  Way way_ = Way::kPlain;         // GUARDED_BY(mu_)
  uint64_t lost_ = 0;             // GUARDED_BY(mu_): lines dropped since the last count
  bool cut_ = false;              // GUARDED_BY(mu_): the last line written was cut short
  bool teller_tried_ = false;     // GUARDED_BY(mu_): the teller's thread was asked for
  bool quit_ = false;             // GUARDED_BY(mu_): the teller is to end, or has
  std::thread teller_;            // GUARDED_BY(mu_)
  int wake_fd_ = -1;              // GUARDED_BY(mu_): written to end the teller's wait
};

Console& TheConsole() {
  // Never destroyed: threads may print while the process ends.
  static Console* console = new Console;
  return *console;
}

}  // namespace

void StartConsole() { TheConsole().Start(); }

void PrintLine(std::string_view line) noexcept {
  iovec pieces[] = {Piece(line), Piece("\n")};
  TheConsole().Print(pieces, 2);
}

void PrintLine(std::string_view fixed, std::string_view error) noexcept {
  iovec pieces[] = {Piece(fixed), Piece(" "), Piece(error), Piece("\n")};
  TheConsole().Print(pieces, 4);
}

void EndConsoleTeller() noexcept { TheConsole().EndTeller(); }

void EndConsole() noexcept { TheConsole().End(); }

}  // namespace kelto

#include "launcher/console.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "fsops/unique_fd.h"
#include "launcher/console_write.h"

namespace kelto {

namespace {

using namespace std::chrono_literals;

// A terminal may say it has room while its output is stopped; then the
// count is tried again this much later.
constexpr auto kRetryCount = 100ms;

// The count of lost lines, and the thread that tells it once the console
// takes writes again.
class Console {
 public:
  void Start();
  void Print(iovec* pieces, int count) noexcept;
  void EndTeller() noexcept;
  void End() noexcept;

 private:
  enum class Teller {
    kNotAsked,  // no line lost yet since StartConsole
    kAsked,     // made at the first loss, or it could not be
    kEnded,     // to end, or ended: none is made from now on
  };

  // Counts a line that the console did not take whole. REQUIRES: mu_ held.
  void Lose(LineWritten written);
  // Made only when first needed: an ordinary run holds no thread for it,
  // nor the descriptor that ends its wait. REQUIRES: mu_ held.
  void StartTeller();
  // Writes the count line; true when nothing is owed any more. REQUIRES: mu_
  // held.
  bool TellLoss();
  // The teller's thread: asleep while nothing is owed; otherwise waits,
  // without a timer, until the console has room, and tells the count. Ends
  // when EndTeller asks.
  void TellLossWhenWritable();

  std::mutex mu_;
  std::condition_variable owed_;             // lost_ became above zero
  ConsoleLineWriter writer_;                 // GUARDED_BY(mu_)
  uint64_t lost_ = 0;                        // GUARDED_BY(mu_): lines dropped since the last count
  bool cut_ = false;                         // GUARDED_BY(mu_): the last line written was cut short
  Teller teller_state_ = Teller::kNotAsked;  // GUARDED_BY(mu_)
  std::thread teller_;                       // GUARDED_BY(mu_)
  fsops::UniqueFd wake_fd_;                  // GUARDED_BY(mu_): written to end the teller's wait
};

void Console::Start() {
  std::lock_guard lock(mu_);
  writer_.Open();
}

void Console::Print(iovec* pieces, int count) noexcept {
  std::lock_guard lock(mu_);
  if (lost_ > 0 && !TellLoss()) {
    ++lost_;
    return;
  }
  Lose(writer_.Write(pieces, count));
}

void Console::EndTeller() noexcept {
  std::thread teller;
  int wake = -1;
  {
    std::lock_guard lock(mu_);
    teller_state_ = Teller::kEnded;
    teller = std::move(teller_);
    wake = wake_fd_.get();
  }
  owed_.notify_all();
  if (!teller.joinable()) return;
  const uint64_t one = 1;
  (void)::write(wake, &one, sizeof one);
  teller.join();
}

void Console::End() noexcept {
  // Never waits: a thread may be inside a write that waits (before
  // StartConsole), or on the rest of a line.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (lock.owns_lock() && lost_ > 0) TellLoss();
}

void Console::Lose(LineWritten written) {
  if (written != LineWritten::kWouldBlock && written != LineWritten::kCut) return;
  ++lost_;
  cut_ = written == LineWritten::kCut;
  if (!writer_.blocking() && teller_state_ == Teller::kNotAsked) StartTeller();
  owed_.notify_one();
}

void Console::StartTeller() {
  teller_state_ = Teller::kAsked;
  wake_fd_ = fsops::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  try {
    // Without a way to end its wait, the thread could not be ended.
    if (wake_fd_.valid()) teller_ = std::thread([this] { TellLossWhenWritable(); });
  } catch (...) {
    // No teller: the next line that gets through tells the count.
  }
}

bool Console::TellLoss() {
  char number[24];
  auto end = std::to_chars(number, number + sizeof number, lost_).ptr;
  iovec pieces[] = {ConsolePiece(cut_ ? "\n" : ""), ConsolePiece("console resumed, "),
                    ConsolePiece(std::string_view(number, static_cast<size_t>(end - number))),
                    ConsolePiece(" lines lost.\n")};
  const LineWritten written = writer_.Write(pieces, 4);
  if (written == LineWritten::kWouldBlock) return false;
  if (written == LineWritten::kCut) {
    cut_ = true;
    return false;
  }
  // Told, or nobody is left to tell.
  lost_ = 0;
  cut_ = false;
  return true;
}

void Console::TellLossWhenWritable() {
  std::unique_lock lock(mu_);
  const auto ended = [&] { return teller_state_ == Teller::kEnded; };
  for (;;) {
    owed_.wait(lock, [&] { return lost_ > 0 || ended(); });
    if (ended()) return;
    pollfd p[2] = {{writer_.fd(), POLLOUT, 0}, {wake_fd_.get(), POLLIN, 0}};
    lock.unlock();
    int ready = ::poll(p, 2, -1);
    lock.lock();
    if (ended()) return;
    if (ready > 0 && (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      lost_ = 0;  // the reader is gone: nobody is left to tell
      continue;
    }
    if (ready > 0 && (lost_ == 0 || TellLoss())) continue;
    owed_.wait_for(lock, kRetryCount, ended);
  }
}

Console& TheConsole() {
  // Never destroyed: threads may print while the process ends.
  static Console* console = new Console;
  return *console;
}

}  // namespace

void StartConsole() { TheConsole().Start(); }

void PrintLine(std::string_view line) noexcept {
  iovec pieces[] = {ConsolePiece(line), ConsolePiece("\n")};
  TheConsole().Print(pieces, 2);
}

void PrintLine(std::string_view fixed, std::string_view error) noexcept {
  iovec pieces[] = {ConsolePiece(fixed), ConsolePiece(" "), ConsolePiece(error),
                    ConsolePiece("\n")};
  TheConsole().Print(pieces, 4);
}

void EndConsoleTeller() noexcept { TheConsole().EndTeller(); }

void EndConsole() noexcept { TheConsole().End(); }

}  // namespace kelto

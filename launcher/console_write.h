// Writing one console line without waiting for the console: how standard
// output is written so that no write waits, and the write of one line.
// Not thread-safe: the console serialises its writes under its own lock.
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

namespace kelto {

inline iovec ConsolePiece(std::string_view text) {
  return {const_cast<char*>(text.data()), text.size()};
}

enum class LineWritten {
  kWhole,       // the whole line
  kWouldBlock,  // nothing: the console takes no writes now
  kCut,         // a part only: the console stopped taking writes inside the line
  kFailed,      // nothing: the console is gone (no reader), or another error
};

class ConsoleLineWriter {
 public:
  // Before Open: plain blocking writes to standard output.
  ConsoleLineWriter() = default;

  // From now on no write waits: chooses how standard output is written
  // (a socket is told at each send not to wait; a pipe or terminal gets a
  // non-blocking description of the console's own; anything else is written
  // only when it says it has room).
  void Open();

  bool blocking() const { return way_ == Way::kPlain; }
  // The descriptor written, for a wait until the console has room.
  int fd() const { return fd_; }

  // Writes the pieces as one line with a single write, so that the line is
  // written whole and nothing needs to be allocated for it (a line about a
  // failed allocation must still come out). A console line is far below
  // PIPE_BUF, so a pipe takes it whole or not at all; only a terminal or a
  // file may take it in parts, and the rest then has a short while to follow.
  // Changes the pieces as it writes them.
  LineWritten Write(iovec* pieces, int count);

 private:
  // How the console is written so that no write waits.
  enum class Way {
    kPlain,           // before Open: plain blocking writes
    kOwnDescription,  // a non-blocking description of the console's own
    kSocket,          // a socket: each send is told not to wait
    // Otherwise (a regular file, or a pipe or terminal that could not be
    // opened anew): a write only when the console says it has room, which a
    // pipe then takes whole; a terminal might still take a line in parts.
    kLookFirst,
  };

  // Whether the console has room for a write, waiting for it until `by` at
  // most.
  bool HasRoom(std::chrono::steady_clock::time_point by) const;
  // Writes what it can of the pieces once; as writev.
  ssize_t WriteOnce(iovec* pieces, int count) const;

  int fd_ = STDOUT_FILENO;
  Way way_ = Way::kPlain;
};

}  // namespace kelto

#include "launcher/console.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace kelto {

namespace {

// Writes the pieces as one line with a single writev, so that the line is
// written whole and nothing needs to be allocated for it (a line about a
// failed allocation must still come out). A console line is far below
// PIPE_BUF; the loop only covers a terminal or file that takes it in pieces.
void WriteLine(iovec* pieces, int count) noexcept {
  while (count > 0) {
    ssize_t n = ::writev(STDOUT_FILENO, pieces, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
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
}

iovec Piece(std::string_view text) { return {const_cast<char*>(text.data()), text.size()}; }

}  // namespace

void PrintLine(std::string_view line) noexcept {
  iovec pieces[] = {Piece(line), Piece("\n")};
  WriteLine(pieces, 2);
}

void PrintLine(std::string_view fixed, std::string_view error) noexcept {
  iovec pieces[] = {Piece(fixed), Piece(" "), Piece(error), Piece("\n")};
  WriteLine(pieces, 4);
}

}  // namespace kelto

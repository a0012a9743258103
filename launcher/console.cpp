#include "launcher/console.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace kelto {

void PrintLine(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  // A console line is far below PIPE_BUF, so one write carries it whole; the
  // loop only covers a terminal or file that takes it in pieces.
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void PrintLine(std::string_view fixed, std::string_view error) {
  std::string line;
  line.reserve(fixed.size() + 1 + error.size());
  line.append(fixed);
  line.push_back(' ');
  line.append(error);
  PrintLine(line);
}

}  // namespace kelto

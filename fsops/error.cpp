#include "fsops/error.h"

#include <cctype>
#include <cstring>

namespace kelto {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer to the text, which may or may not be buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error Error::FromErrno(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += ErrnoText(err);
  return Error(std::move(text));
}

}  // namespace kelto

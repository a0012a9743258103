#include "fsops/path_check.h"

#include <cerrno>
#include <string>

namespace kelto::fsops {

bool HasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::string ShownPath(std::string_view path) {
  std::string shown(path);
  for (size_t at = shown.find('\0'); at != std::string::npos; at = shown.find('\0', at + 2)) {
    shown.replace(at, 1, "\\0");
  }
  return shown;
}

Error InvalidPath(std::string_view op, std::string_view path) {
  return Error::FromErrno(op, ShownPath(path), EINVAL);
}

Error CheckPath(std::string_view op, std::string_view path) {
  return HasNul(path) ? InvalidPath(op, path) : Error();
}

}  // namespace kelto::fsops

#include "launcher/shell_log/active_path.h"

#include <cerrno>
#include <cstdlib>

namespace kelto::shell_log {

std::string ActiveLogPath(const std::string& file_name) {
  if (!file_name.empty()) return file_name;
  const char* tmp = std::getenv("TMPDIR");
  std::string path = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  if (path.back() != '/') path += '/';
  // The C library's copy of argv[0] after its last slash.
  path += program_invocation_short_name;
  path += "-shell.log";
  return path;
}

}  // namespace kelto::shell_log

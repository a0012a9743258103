#include "launcher/shell_log/active_path.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "fsops/lexical_path.h"
#include "fsops/path_check.h"

namespace kelto::shell_log {

namespace {

// `path` made absolute, the longest leading part of it that exists resolved
// through symbolic links (and "." and ".." with it), the rest cleaned
// lexically.
std::string Resolved(const std::string& path) {
  std::string absolute = path;
  if (absolute.empty() || absolute.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return fsops::CleanLexically(path);
    absolute = std::string(cwd) + "/" + path;
  }
  std::string head = absolute;
  std::string rest;
  for (;;) {
    char real[PATH_MAX];
    if (::realpath(head.c_str(), real) != nullptr) {
      return fsops::CleanLexically(rest.empty() ? std::string(real)
                                                : std::string(real) + "/" + rest);
    }
    const size_t slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") return fsops::CleanLexically(absolute);
    rest = rest.empty() ? head.substr(slash + 1) : head.substr(slash + 1) + "/" + rest;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

}  // namespace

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

std::string RotatedFile(const std::string& path) {
  std::string file = path;
  // As many links as the system follows in one look-up.
  for (int hop = 0; hop < 40; ++hop) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(file.c_str(), target, sizeof target);
    // Not a link (or nothing at all), or a target too long to be looked up.
    if (n <= 0 || static_cast<size_t>(n) == sizeof target) break;
    std::string next(target, static_cast<size_t>(n));
    const size_t slash = file.rfind('/');
    if (next.front() != '/' && slash != std::string::npos) next.insert(0, file, 0, slash + 1);
    file = std::move(next);
  }
  if (file == path) return path;
  struct stat st {};
  // A chain that never ends (ELOOP) is left as it is too.
  const bool rotated = ::stat(file.c_str(), &st) == 0 ? S_ISREG(st.st_mode) : errno == ENOENT;
  return rotated ? file : path;
}

bool SameLogFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  if (fsops::HasNul(a) || fsops::HasNul(b)) return false;
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  return Resolved(a) == Resolved(b);
}

}  // namespace kelto::shell_log

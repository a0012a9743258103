#include "launcher/failure_server/clean_path.h"

#include "fsops/lexical_path.h"

namespace kelto {

std::string CleanPath(std::string_view path) {
  // A URL path is rooted whatever it begins with, so no ".." climbs above
  // the root; unlike a program's path it keeps its trailing slash.
  std::string clean = !path.empty() && path.front() == '/'
                          ? fsops::CleanLexically(path)
                          : fsops::CleanLexically("/" + std::string(path));
  // Only the original's last byte decides: "/a/." cleans to "/a", not "/a/".
  if (!path.empty() && path.back() == '/' && clean.size() > 1) clean += '/';
  return clean;
}

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.find("//") != std::string_view::npos) return false;
  // With no doubled slash, the only empty segment is the one after a
  // trailing slash, which the clean form keeps.
  size_t at = 1;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(at, slash - at);
    if (segment == "." || segment == "..") return false;
    at = slash + 1;
  }
  return true;
}

}  // namespace kelto

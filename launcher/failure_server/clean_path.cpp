#include "launcher/failure_server/clean_path.h"

#include <vector>

namespace kelto {

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(at, slash - at);
    at = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }

  std::string clean = "/";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) clean += '/';
    clean += segments[i];
  }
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

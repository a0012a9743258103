#include "launcher/failure_server/router.h"

#include <algorithm>

#include "fsops/hex.h"
#include "fsops/lexical_path.h"

namespace kelto {

namespace {

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// The path-and-query part of an absolute-form target ("scheme://authority"
// then the rest), or false when `target` is not in that form.
bool AbsoluteFormRest(std::string_view target, std::string_view* rest) {
  size_t sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  char first = target[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  for (size_t i = 1; i < sep; ++i) {
    if (!IsSchemeChar(target[i])) return false;
  }
  std::string_view after = target.substr(sep + 3);
  size_t end = after.find_first_of("/?");
  *rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  return true;
}

// A Location value: the path and the query, with every byte a URI may not
// hold raw percent-encoded, and those a browser reads by the URL standard as
// something else: a backslash in a path as a slash ("/\evil.com" would lead
// to another site), a space or a control as nothing, "#" as the start of a
// fragment. Bytes beyond ASCII, which a request target may carry raw, too.
std::string LocationOf(std::string_view path, std::string_view query) {
  std::string out;
  out.reserve(path.size() + query.size());
  for (std::string_view part : {path, query}) {
    for (char c : part) {
      auto b = static_cast<unsigned char>(c);
      if (b <= 0x20 || b >= 0x7f ||
          std::string_view("\"#<>\\^`{|}").find(c) != std::string_view::npos) {
        fsops::AppendPercentEncoded(out, b);
      } else {
        out += c;
      }
    }
  }
  return out;
}

// `path`, which begins with "/", in clean form: runs of slashes become one,
// "." segments go, each ".." removes itself and the segment before it, and a
// trailing slash stays unless the result is "/".
std::string CleanPath(std::string_view path) {
  std::string clean = fsops::CleanLexically(path);
  // Only the original's last byte decides: "/a/." cleans to "/a", not "/a/".
  if (path.back() == '/' && clean.size() > 1) clean += '/';
  return clean;
}

// Whether CleanPath(path) == path, without building the clean form.
bool IsCleanPath(std::string_view path) {
  if (path.find("//") != std::string_view::npos) return false;
  // With no doubled slash, the only empty segment is the one after a
  // trailing slash, which the clean form keeps.
  for (size_t at = 1; at <= path.size();) {
    size_t slash = std::min(path.find('/', at), path.size());
    std::string_view segment = path.substr(at, slash - at);
    if (segment == "." || segment == "..") return false;
    at = slash + 1;
  }
  return true;
}

}  // namespace

Route Router::Match(std::string_view method, std::string_view target) const {
  Route route;
  std::string_view rest;
  if (target == "*") {
    if (method != "OPTIONS") {
      route.kind = Route::kBadRequest;
      return route;
    }
    rest = "/";
  } else if (!target.empty() && target[0] == '/') {
    rest = target;
  } else if (!AbsoluteFormRest(target, &rest)) {
    route.kind = Route::kBadRequest;
    return route;
  }

  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q);
  if (path.empty()) path = "/";  // "http://host" and "http://host?q" name the root
  if (!IsCleanPath(path)) {
    route.kind = Route::kRedirect;
    route.location = LocationOf(CleanPath(path), query);
    return route;
  }

  route.kind = Route::kHandler;
  return route;
}

}  // namespace kelto

// Cleaning a path by its text alone, without asking the file system: for a
// program path that is looked up, and for a URL path, whose elements follow
// the same rules.
#pragma once

#include <string>
#include <string_view>

namespace kelto::fsops {

// `path` cleaned lexically: repeated slashes made one, "." elements dropped,
// each ".." dropped with the element before it (a ".." at the root is
// dropped, one leading a relative path kept), no trailing slash; "." when
// nothing remains. Only "." and ".." themselves are special: nothing is
// decoded, so "%2e" is an element like any other. Pure and thread-safe.
std::string CleanLexically(std::string_view path);

}  // namespace kelto::fsops

// The canonical form of a URL path.
#pragma once

#include <string>
#include <string_view>

namespace kelto {

// `path` in clean form, rooted at "/": runs of slashes become one, "."
// segments go, each ".." removes itself and the segment before it (at the
// root it is dropped), and a trailing slash is kept when `path` had one and
// the result is not "/". "" and "/" give "/"; a path not starting with "/" is
// taken as relative to the root. Percent-encoded bytes are path data, so
// "%2e" is not a dot segment. A path is clean when CleanPath returns it as is.
std::string CleanPath(std::string_view path);

// Whether CleanPath(path) == path, without building the clean form.
bool IsCleanPath(std::string_view path);

}  // namespace kelto

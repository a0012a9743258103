// The one check every path passes before it reaches the C interface.
//
// A std::string may hold a NUL byte that the C interface would silently take
// as the end of the path; such a path names something else, so every part of
// the launcher refuses it with the same text, "OP PATH: invalid argument",
// each NUL shown as "\0" so that the text stays one printable line.
#pragma once

#include <string>
#include <string_view>

#include "fsops/error.h"

namespace kelto::fsops {

bool HasNul(std::string_view path);

// `path` for a console line or an error text: each NUL shown as "\0", every
// other byte as it is.
std::string ShownPath(std::string_view path);

// The error for such a path: "OP PATH: invalid argument" with each NUL of
// PATH shown as "\0".
Error InvalidPath(std::string_view op, std::string_view path);

// Empty when `path` holds no NUL, InvalidPath(op, path) otherwise.
Error CheckPath(std::string_view op, std::string_view path);

}  // namespace kelto::fsops

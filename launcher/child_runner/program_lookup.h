// Finding a service's program: the launcher's own lookup in its "PATH".
#pragma once

#include <string>
#include <string_view>

#include "fsops/error.h"

namespace kelto {

struct ProgramPath {
  std::string path;  // the program to execute; empty on error
  Error err;
};

// The program path for `entry`. An entry holding "/" is returned unchanged,
// unexamined. Otherwise each element of `search_path` (the text of "PATH",
// split at ":", an empty element meaning ".") is joined with `entry` and
// cleaned lexically; the first candidate that exists (links followed), is
// not a directory and has an execute bit for anyone is the result. An empty
// `search_path` searches nothing. When nothing qualifies the error is
// "exec: " + QuoteName(entry) + ": executable file not found in $PATH".
// Thread-safe.
ProgramPath LookupProgram(std::string_view entry, std::string_view search_path);

// The lookup above in the launcher's own "PATH" (unset counts as empty).
ProgramPath LookupProgram(std::string_view entry);

// `name` in double quotes, with '"' and '\' escaped by a backslash, the
// usual escapes for control characters, "\xHH" for each byte that is not
// part of valid UTF-8 and "\uHHHH" / "\UHHHHHHHH" for other characters that
// do not print (controls, separators other than the space, format
// characters, private use, non-characters). Everything else is as it stands.
std::string QuoteName(std::string_view name);

}  // namespace kelto

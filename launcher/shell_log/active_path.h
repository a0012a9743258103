// Where a log writer's active file lies.
#pragma once

#include <string>

namespace kelto::shell_log {

// `file_name` when it is not empty. Otherwise the default: $TMPDIR (or
// "/tmp" when unset or empty), a slash, the last element of the path by which
// the launcher was started (argv[0]), and "-shell.log". Reads the environment
// at every call, which is safe since the launcher never changes it.
std::string ActiveLogPath(const std::string& file_name);

}  // namespace kelto::shell_log

// Where a log writer's active file lies, which file its rotation renames, and
// when two paths name one.
#pragma once

#include <string>

namespace kelto::shell_log {

// `file_name` when it is not empty. Otherwise the default: $TMPDIR (or
// "/tmp" when unset or empty), a slash, the last element of the path by which
// the launcher was started (argv[0]), and "-shell.log". Reads the environment
// at every call, which is safe since the launcher never changes it.
std::string ActiveLogPath(const std::string& file_name);

// The file that a rotation of the active file `path` renames, and beside
// which its backups lie: when `path` is a symbolic link (or a chain of them,
// each relative target read from its link's folder) that names a regular
// file or nothing yet, the file it names, so that the link stays and names
// the new active file; otherwise `path` itself (a link to a device or a FIFO
// has its backups, if any, beside it). Costs one readlink for a path that is
// not a link.
std::string RotatedFile(const std::string& path);

// Whether the active-file paths `a` and `b` name one file, however spelt:
// when both exist, whether they are the same file (device and inode,
// symbolic links followed); otherwise whether they agree once made absolute,
// with the part of each that exists resolved through symbolic links and the
// rest normalised. A path holding a NUL byte names only itself.
bool SameLogFile(const std::string& a, const std::string& b);

}  // namespace kelto::shell_log

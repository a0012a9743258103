// Stateless operations on paths, straight on the POSIX file interface.
//
// Paths are byte strings handed to the system unchanged; a path holding a NUL
// byte is refused with "invalid argument" rather than cut short. Every
// descriptor opened here is close-on-exec. All operations are safe to call
// from several threads at once; none is atomic against other processes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "fsops/error.h"

namespace kelto::fsops {

// Whether `path` names an existing object of any kind, following symbolic
// links. A missing object (ENOENT: also the empty path and a dangling link)
// gives (false, ok). Any other failure of the status query gives (false, that
// error). Never (true, error).
std::pair<bool, Error> PathExists(const std::string& path);

struct CopyResult {
  int64_t written = 0;
  Error err;
  bool created = false;  // the destination did not exist and this call made it
};

// Copies `srcName` into `dstName` (destination first), streaming through one
// fixed buffer. A new destination gets the source's permission, set-ID and
// sticky bits, reduced by the umask; an existing one keeps its mode and owner,
// is written from its first byte, and, when it is a regular file, is cut to
// the copied length once the whole source has been copied (after a failure it
// keeps its bytes beyond what was written). `written` counts the bytes
// written; `err` is the first open, read, write or cut failure. Nothing is
// created when the source cannot be opened. Copying a file onto itself leaves
// it as it was.
//
// A destination that is not a regular file never makes the copy wait: a FIFO
// without a reader fails the open ("no such device or address"), and one
// whose reader does not keep up fails the write.
CopyResult CopyFile(const std::string& dstName, const std::string& srcName);

// Removes the file (not directory) `path`; "unlink PATH: reason" on failure.
Error RemoveFile(const std::string& path);

// Creates directory `path` with its missing parents (parents first, each with
// `perm` reduced by the umask) unless `path` already exists as anything. A
// directory created meanwhile by someone else counts as success; `path`
// existing as a non-directory gives ENOTDIR.
Error MkDirIfNotExist(const std::string& path, uint32_t perm);

}  // namespace kelto::fsops

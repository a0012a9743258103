// Compressing one backup of a log file with gzip.
#pragma once

#include <cstdint>
#include <string>

#include "fsops/error.h"

namespace kelto::shell_log {

// Replaces the regular file `backup` (B) with `backup` + ".gz" (Z): one gzip
// member (RFC 1952) at zlib's default level, whose header carries no name,
// comment or extra field, modification time 0 and operating-system code 255.
// Z gets B's mode bits (reduced by the umask) and B's owner user and group.
//
// B is read through one fixed buffer, so memory does not grow with its size.
// Z is written as an unnamed file in B's directory and given its name only
// when complete and flushed to the disk, replacing a Z left by an earlier
// run; B is deleted only after that. So a kill at any moment leaves B, or B
// and a complete Z, or a complete Z: never a partial Z. Only on a file
// system without unnamed files (FAT and NFS, for instance) is Z created
// under its name from the start, and there a kill meanwhile leaves a partial
// Z beside the intact B, which the next try replaces. On any
// failure Z does not exist afterwards (a directory in its way stays) and B
// is as it was; the error says what failed. B that is not a regular file (a
// link to a device, a FIFO) is refused and left alone. Not safe against
// another task working on the same B.
//
// Room for the active file comes first: with fewer than `keep_free` bytes
// free on the disk (before Z is begun, or after any piece of it is written)
// the compression is given up and Z's space is free again at once, so that
// on a nearly full disk Z, and not the active file, is what fails.
Error CompressBackup(const std::string& backup, uint64_t keep_free = 0);

// A hook for the tests only: CompressBackup as it works on a file system
// without unnamed files, Z created under its name from the start. Every file
// system that a test can use here has unnamed files (tmpfs and ramfs, also
// in a user namespace), so this is how the tests reach that way at all.
Error CompressBackupNamed(const std::string& backup, uint64_t keep_free = 0);

}  // namespace kelto::shell_log

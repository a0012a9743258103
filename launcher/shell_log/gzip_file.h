// Compressing one backup of a log file with gzip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fsops/error.h"
#include "launcher/shell_log/file_ops.h"

namespace kelto::shell_log {

// Room held on the disk for the gzip of one backup while room is short: an
// unnamed file in the backup's directory, allocated ahead, which nothing
// else can take meanwhile.
struct GzipClaim {
  std::string backup;  // the path of the backup it is for
  UniqueFd file;
  uint64_t bytes = 0;
};

// Claims the room that CompressBackup(`backup`, `active_room`) would claim
// when it begins. For the writer, at the rotation that made `backup`: a
// service writing at full speed may fill the disk before housekeeping even
// begins. nullopt when room is not short (or `active_room` is 0), or when
// nothing could be claimed. Costs one look at the free space when room is
// not short.
std::optional<GzipClaim> ClaimGzipRoom(const std::string& backup, uint64_t active_room);

// Replaces the regular file `backup` (B) with `backup` + ".gz" (Z): one gzip
// member (RFC 1952) at zlib's default level, whose header carries no name,
// comment or extra field, modification time 0 and operating-system code 255.
// Z gets B's mode bits (reduced by the umask), B's owner user and group, and
// B's modification time.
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
// is as it was; the error says what failed. B is opened without following
// a link, and B that is not a regular file (a link, a FIFO, a device) is
// refused and left alone. Not safe against another task working on the same
// B.
//
// Room for the active file, whose size limit is `active_room` bytes, comes
// first (0: the disk is not looked at):
//  - with that much free when the compression begins, it stays free: the
//    compression is given up as soon as fewer bytes are free (after any
//    piece of Z is written), and Z's space is free again at once;
//  - with less free, the active file cannot reach its limit unless room
//    comes back, and only a complete Z gives B's room back. Z's size is then
//    learnt first by deflating B without writing, and Z is made only when it
//    is at most half of B and fits with 128 KiB to spare. Before that, Z's
//    unnamed file claims room ahead (half of what is free beyond the 128 KiB,
//    at most half of B), cut to Z's size once it is known, and Z is written
//    into it; without a claim, Z is given up as soon as what remains of it
//    no longer fits beside the 128 KiB.
//
// `claim`, when given, is the room ClaimGzipRoom claimed for B beforehand;
// it is used instead of claiming anew, and released whatever happens.
Error CompressBackup(const std::string& backup, uint64_t active_room = 0,
                     std::optional<GzipClaim> claim = std::nullopt);

// A hook for the tests only: CompressBackup as it works on a file system
// without unnamed files, Z created under its name from the start. Every file
// system that a test can use here has unnamed files (tmpfs and ramfs, also
// in a user namespace), so this is how the tests reach that way at all.
Error CompressBackupNamed(const std::string& backup, uint64_t active_room = 0);

}  // namespace kelto::shell_log

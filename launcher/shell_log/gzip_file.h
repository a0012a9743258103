// Compressing one backup of a log file with gzip.
#pragma once

#include <cstdint>
#include <string>

#include "fsops/error.h"
#include "launcher/shell_log/env.h"
#include "launcher/shell_log/gzip_room.h"

namespace kelto::shell_log {

// The room to keep free for the gzip of a backup of `size` bytes made in
// `dir` just now, beside an active file of up to `active_room` bytes: as
// CompressBackup keeps it when it begins; 0 when room is not short (one
// look at the free space).
uint64_t GzipRoomToKeep(const std::string& dir, uint64_t size, uint64_t active_room);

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
// first while it is to be had, and the gzip while it is not (0: the disk is
// not looked at):
//  - with room for a whole active file and a Z of half of B free when the
//    compression begins, the active file's stays free: the compression is
//    given up as soon as fewer than `active_room` bytes are free (after any
//    piece of Z is written), and Z's space is free again at once;
//  - with less, the active file may not reach its limit beside B, and only
//    a complete Z gives B's room back. Z is then made only when it is at
//    most half of B and fits with a little to spare (for blocks beyond the
//    bytes written), and the writer of the active file keeps free what Z
//    still needs (`kept`, when given; none once the compression ends): all
//    that Z may take until Z holds compressed bytes, then what those
//    foretell of the rest of B with a margin, the rest lent to the writer
//    (GzipRoom). Z cannot be crowded out however fast the service writes,
//    and on any file system: a Z that runs short of room all the same is
//    given up, owed all the room a Z may take, and the loan called in; the
//    next try waits until the writer gave the loan back, and lends nothing.
// The unnamed file is asked of `env`.
Error CompressBackup(const std::string& backup, uint64_t active_room = 0, GzipRoom* kept = nullptr,
                     Env& env = Env::Default());

// From now on every compression in progress gives up at its next piece, as
// on any failure (no Z is named, B stays as it is), and every later one at
// once: for the launcher's end, which must not wait for a large backup.
// Thread-safe.
void GiveUpCompressing();
bool CompressingGivenUp();

}  // namespace kelto::shell_log

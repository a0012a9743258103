// The writer's side of the room kept free for a gzip (GzipRoom): whether a
// write leaves that room free, and giving back what the active file took on
// a loan that is called in.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <utility>

#include "launcher/shell_log/gzip_room.h"

namespace kelto::shell_log {

// The device and inode of an open file.
using FileKey = std::pair<dev_t, ino_t>;

// Not thread-safe: its writer calls it under the writer's lock.
class RoomKeeper {
 public:
  explicit RoomKeeper(GzipRoom& room) : room_(room) {}
  RoomKeeper(const RoomKeeper&) = delete;
  RoomKeeper& operator=(const RoomKeeper&) = delete;

  // Whether `n` more bytes written to the open file `fd` (`file`, of `size`
  // bytes so far) leave free the room kept for a gzip, if any. The first
  // write on a loan marks where what the file takes on it begins. A file
  // system that cannot tell its room is not kept from.
  bool Leaves(int fd, FileKey file, int64_t size, int64_t n);

  // When a gzip ran short of room lent to the writer: cuts what the open
  // file `fd` (`file`, of `size` bytes) took on the loan off it again, and
  // gives the loan back. The bytes cut: 0 when no loan is called in, or the
  // file took none of it (a file opened since took it elsewhere, or not at
  // all), or the cut failed.
  int64_t GiveBack(int fd, FileKey file, int64_t size);

 private:
  GzipRoom& room_;
  // The latest loan written on, the file written to and its size when the
  // first write on the loan came.
  uint64_t seen_ = 0;
  FileKey file_;
  int64_t mark_ = 0;
};

}  // namespace kelto::shell_log

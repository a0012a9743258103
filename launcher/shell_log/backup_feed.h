// What a log writer tells the housekeeping run in progress: the backups it
// makes meanwhile, and the room it keeps free for a gzip.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/shell_log/backup_name.h"
#include "launcher/shell_log/gzip_room.h"

namespace kelto::shell_log {

// The backups that a writer makes while a run is in progress, handed to
// that run so that it knows of them without reading the directory again.
// Thread-safe.
class BackupFeed {
 public:
  struct Made {
    std::string name;  // in the active file's directory
    TimePoint stamp;   // the instant of the rename
  };

  // From the writer, after each rename of its active file to a backup,
  // with the room to keep free for its gzip (GzipRoomToKeep), kept unless
  // some is kept already. The name is kept only while a run is in progress:
  // the next run reads the directory.
  void Add(std::string name, TimePoint stamp, uint64_t gzip_room = 0);
  // From the writer, before it renames its active file to a backup stamped
  // `stamp`; for the run, the stamp noted last (the epoch when none was):
  // no backup stamped up to it counts as made before the clock went back,
  // since the writer's stamps run ahead of the clock while it rotates more
  // often than once a millisecond.
  void NoteStamp(TimePoint stamp);
  TimePoint LatestStamp() const;

  // For the run: begins keeping what the writer adds (and a run of the
  // room kept, GzipRoom::BeginRun), ends it (dropping what was not taken,
  // and the room kept unless it is for a backup the run did not take or
  // owed to a gzip that ran short), and takes what was added since the last
  // take.
  void Open();
  void Close();
  std::vector<Made> Take();

  // The room kept free for a gzip: the writer leaves it free, the run sets
  // it as it compresses.
  GzipRoom& room() { return room_; }

  // From the run, when it deleted or compressed a backup: room came back.
  void RoomFreed() { room_freed_.store(true, std::memory_order_relaxed); }
  // For the writer: whether room came back since it last asked, or less is
  // kept for a gzip, or the room lent to it is called in, so that a file
  // failing for lack of room is tried again at once.
  bool TakeRoomFreed() {
    const bool lowered = room_.TakeLowered();
    return room_freed_.exchange(false, std::memory_order_relaxed) || lowered ||
           room_.CalledLoan() != 0;
  }

 private:
  std::atomic<bool> room_freed_{false};
  std::atomic<int64_t> latest_ms_{0};
  std::mutex mu_;
  bool open_ = false;       // GUARDED_BY(mu_)
  std::vector<Made> made_;  // GUARDED_BY(mu_)
  GzipRoom room_;
};

}  // namespace kelto::shell_log

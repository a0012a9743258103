// Housekeeping of a log file's backups: one run (delete beyond a count and an
// age, then gzip what stays), and the task that performs runs on request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fsops/error.h"
#include "launcher/shell_log/backup_name.h"
#include "launcher/shell_log/env.h"
#include "launcher/shell_log/gzip_file.h"
#include "launcher/shell_log/settings.h"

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

// One run over the backups of the active file `settings.path`, at time
// `now`:
//  - nothing at all when there is no limit by count nor by age and
//    `compress` is off (Settings::Housekeeps);
//  - the candidates are the entries of the active file's directory (not
//    below it; of the file a symbolic link at the path names, RotatedFile)
//    that are regular files (symbolic links not followed: a link,
//    a FIFO or a device of a backup's name is left alone) and whose names
//    are backups; newest stamp first, except that those stamped later than
//    `now` (and than the newest stamp `feed` noted) come last: no file is
//    made in the future, so they were made before the clock was stepped
//    back, before every other;
//  - by count: walking newest first, a candidate whose key (its name without
//    one trailing ".gz") is beyond the first `max_backups` keys is deleted, so
//    a backup and its compressed twin count once;
//  - by age: of those that stay, a candidate stamped before
//    now - `max_age` is deleted (a stamp equal to that stays); one
//    stamped ahead is deleted when an older-looking one stamped up to now
//    is past the limit, and stays when there is none;
//  - with `compress`, every remaining candidate whose name does not end in
//    ".gz" is gzipped, newest first, after all deletions (for an active file
//    "x.gz" its backups "x-<stamp>.gz" therefore stay as they are), with the
//    room kept for an active file of the size limit that CompressBackup
//    describes, and `feed`'s room kept for the gzip (when given). Before
//    each compression the backups that `feed` (when given) reports are added
//    and the count and age applied again, so backups that a fast writer made
//    meanwhile are deleted in time. Each backup is tried once a run; a
//    deletion or compression tells `feed` that room came back.
// The directory is read once a run; each further step costs in proportion
// to the backups it deletes, compresses or adds. Stamps are read in local
// time when `local_time` is on, else in UTC; a local stamp in an hour that
// the zone repeats is read as the instant nearer to the file's modification
// time. The active file itself is never touched. A failed deletion or
// compression is skipped; the result is the first failure, or empty. An
// unreadable directory ends the run with its error.
Error RunHousekeeping(const Settings& settings, TimePoint now, BackupFeed* feed = nullptr,
                      Env& env = Env::Default());

// The housekeeping task of one writer: a thread, started by the first
// request, that performs one run per token taken from a one-slot request
// slot. Requests made while a token is pending merge into it.
//
// Thread-safe. The destructor lets a run in progress finish, then ends the
// thread (the launcher itself never destroys its writers).
class HousekeepingTask : public Task {
 public:
  // `run` performs one run; its outcome is the task's to discard.
  explicit HousekeepingTask(std::function<void()> run);
  ~HousekeepingTask() override;
  HousekeepingTask(const HousekeepingTask&) = delete;
  HousekeepingTask& operator=(const HousekeepingTask&) = delete;

  // Puts a token into the slot unless one is there, starting the thread at
  // the first request. If the thread cannot be started, the request is
  // dropped and the next one tries again.
  void Request() override;
  // For the launcher's end (and the destructor).
  void End() override;
  // Whether the thread has been started.
  bool Started() const override;

 private:
  // The thread's body: Serve, with nothing thrown escaping the thread.
  void Loop();
  void Serve();

  const std::function<void()> run_;
  mutable std::mutex mu_;
  std::condition_variable wake_;  // a token arrived, or stopping
  bool pending_ = false;          // GUARDED_BY(mu_): the one-slot slot
  bool stopping_ = false;         // GUARDED_BY(mu_)
  std::thread thread_;            // GUARDED_BY(mu_) until started
};

}  // namespace kelto::shell_log

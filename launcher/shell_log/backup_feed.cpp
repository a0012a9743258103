#include "launcher/shell_log/backup_feed.h"

#include <utility>

namespace kelto::shell_log {

void BackupFeed::Open() {
  std::lock_guard lock(mu_);
  open_ = true;
  made_.clear();
  room_.BeginRun();
}

void BackupFeed::Close() {
  std::lock_guard lock(mu_);
  open_ = false;
  // Room kept for a backup that came after the last take is the next run's
  // to use; any other would be kept for nothing, the writer's writes
  // failing meanwhile.
  if (made_.empty() && room_.Release()) RoomFreed();
  made_.clear();
}

void BackupFeed::NoteStamp(TimePoint stamp) { latest_ms_.store(stamp.time_since_epoch().count()); }

TimePoint BackupFeed::LatestStamp() const {
  return TimePoint(std::chrono::milliseconds(latest_ms_.load()));
}

void BackupFeed::Add(std::string name, TimePoint stamp, uint64_t gzip_room) {
  std::lock_guard lock(mu_);
  if (gzip_room > 0) room_.KeepIfNone(gzip_room);
  if (open_) made_.push_back(Made{std::move(name), stamp});
}

std::vector<BackupFeed::Made> BackupFeed::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(made_, {});
}

}  // namespace kelto::shell_log

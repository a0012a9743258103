#include "launcher/shell_log/housekeeping.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fsops/path_check.h"
#include "fsops/unique_fd.h"
#include "launcher/shell_log/active_path.h"
#include "launcher/shell_log/gzip_file.h"

namespace kelto::shell_log {

namespace {

struct Candidate {
  std::string name;
  TimePoint stamp;
  // Stamped later than now: made before the clock was stepped back, so
  // before every backup stamped up to now.
  bool ahead = false;
};

// Newest first: those stamped up to now by their stamps, then those stamped
// ahead by theirs; equal stamps by name, so that a backup comes just before
// its compressed twin.
struct NewestFirst {
  bool operator()(const Candidate& a, const Candidate& b) const {
    if (a.ahead != b.ahead) return !a.ahead;
    if (a.stamp != b.stamp) return a.stamp > b.stamp;
    return a.name < b.name;
  }
};

bool EndsInGz(const std::string& name) {
  return name.size() >= 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
}

// A backup and its compressed twin share a key: the name without one
// trailing ".gz". Decided by the name alone, so that for an active file
// "x.gz" the backup "x-<stamp>.gz" is taken for what its name says.
std::string KeyOf(const std::string& name) {
  return EndsInGz(name) ? name.substr(0, name.size() - 3) : name;
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The backups of one run, kept current as the run deletes and compresses
// them and as the writer reports new ones, so that the directory is read
// once a run. Every step costs in proportion to the backups it touches.
class Backups {
 public:
  // Adds a backup unless one of that name is known. A twin takes the
  // instant of the backup it shares its key with, so that the two always
  // stand side by side in the order.
  void Add(const std::string& name, TimePoint stamp, bool ahead) {
    if (!names_.insert(name).second) return;
    const std::string key = KeyOf(name);
    auto [it, fresh] = keys_.try_emplace(key, Key{0, stamp, ahead});
    ++it->second.entries;
    const Candidate c{name, it->second.stamp, it->second.ahead};
    all_.insert(c);
    // A name that ends in ".gz" is taken as compressed already: gzip is
    // never wrapped in gzip again.
    if (!EndsInGz(name)) plain_.insert(c);
  }

  // Deletes, from the oldest on, those beyond the first `max_backups` keys
  // (when positive), then those stamped before `cutoff` (when given). A
  // failed deletion goes to `note`. Whether any file was deleted.
  bool Trim(int32_t max_backups, std::optional<TimePoint> cutoff, const std::string& dir,
            const std::function<void(Error)>& note) {
    bool deleted = false;
    if (max_backups > 0) {
      while (keys_.size() > static_cast<size_t>(max_backups)) deleted |= Delete(dir, note);
    }
    if (cutoff) {
      while (!all_.empty()) {
        const std::optional<TimePoint> age = AgeOfOldest();
        if (!age || *age >= *cutoff) break;
        deleted |= Delete(dir, note);
      }
    }
    return deleted;
  }

  // The newest backup not yet compressed nor tried in this run; taken out
  // of the ones to try.
  std::optional<Candidate> NextToCompress() {
    if (plain_.empty()) return std::nullopt;
    Candidate c = *plain_.begin();
    plain_.erase(plain_.begin());
    return c;
  }

  // `c` was replaced by its compressed twin.
  void Compressed(const Candidate& c) {
    Forget(c);
    Add(c.name + ".gz", c.stamp, c.ahead);
  }

 private:
  struct Key {
    size_t entries;
    TimePoint stamp;
    bool ahead;
  };

  // The time the oldest backup is judged by for the age limit. One stamped
  // ahead was made before the oldest of those stamped up to now, so it is
  // past the limit when that one is; with none of those, its age is not
  // known, and it stays.
  std::optional<TimePoint> AgeOfOldest() const {
    const Candidate& oldest = *std::prev(all_.end());
    if (!oldest.ahead) return oldest.stamp;
    const auto first_ahead = all_.lower_bound(Candidate{"", TimePoint::max(), true});
    if (first_ahead == all_.begin()) return std::nullopt;
    return std::prev(first_ahead)->stamp;
  }

  // Deletes the oldest backup; whether it did. What is no longer a regular
  // file (replaced by a link or a FIFO since it was listed) is left alone.
  bool Delete(const std::string& dir, const std::function<void(Error)>& note) {
    const Candidate c = *std::prev(all_.end());
    Forget(c);
    const std::string path = Join(dir, c.name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) note(Error::FromErrno("stat", path, errno));
      return false;
    }
    if (!S_ISREG(st.st_mode)) return false;
    if (::unlink(path.c_str()) == 0) return true;
    note(Error::FromErrno("unlink", path, errno));
    return false;
  }

  void Forget(const Candidate& c) {
    all_.erase(c);
    plain_.erase(c);
    names_.erase(c.name);
    auto it = keys_.find(KeyOf(c.name));
    if (it != keys_.end() && --it->second.entries == 0) keys_.erase(it);
  }

  std::set<Candidate, NewestFirst> all_;
  std::set<Candidate, NewestFirst> plain_;  // to be tried for compression
  std::unordered_set<std::string> names_;
  std::unordered_map<std::string, Key> keys_;
};

struct Listed {
  std::string name;
  TimePoint stamp;
};

// The instant by which the directory entry `entry` of `dir_fd`, whose name
// matched as `match`, is judged; none when it is no regular file (a link, a
// FIFO or a device of a backup's name is nobody's backup) or is gone. Only
// an entry of a type the directory does not tell, or with a local stamp in
// an hour that the zone repeats, costs a status query: such a stamp is read
// as the instant nearer to the file's modification time.
std::optional<TimePoint> EntryStamp(int dir_fd, const dirent& entry, const BackupMatch& match) {
  if (entry.d_type != DT_REG && entry.d_type != DT_UNKNOWN) return std::nullopt;
  if (entry.d_type == DT_REG && !match.later) return match.stamp;
  struct stat st {};
  if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  const TimePoint modified =
      std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::time_point(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return StampTimes{match.stamp, match.later}.Nearest(modified);
}

// The entries of `dir` that are backups of stem+ext (EntryStamp), into
// `out`; also those read before an error that ends the listing.
Error ReadBackupEntries(const std::string& dir, const LogNames& names, bool local,
                        std::vector<Listed>* out) {
  fsops::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno("open", dir, errno);
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd.get()), &::closedir);
  if (d == nullptr) return Error::FromErrno("opendir", dir, errno);
  // The stream owns the descriptor from now on.
  const int dir_fd = fd.Release();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(d.get());
    if (entry == nullptr) return errno != 0 ? Error::FromErrno("readdir", dir, errno) : Error();
    const std::string_view name = entry->d_name;
    const std::optional<BackupMatch> match = ParseBackupName(name, names.stem, names.ext, local);
    if (!match) continue;
    if (const std::optional<TimePoint> stamp = EntryStamp(dir_fd, *entry, *match)) {
      out->push_back(Listed{std::string(name), *stamp});
    }
  }
}

// Adds the backups of stem+ext in `dir` (ReadBackupEntries), each stamped
// ahead when later than `now`, or than the newest stamp the writer gave
// (`feed`).
Error ListBackups(const std::string& dir, const LogNames& names, bool local, TimePoint now,
                  const BackupFeed* feed, Backups* out) {
  std::vector<Listed> listed;
  Error result = ReadBackupEntries(dir, names, local, &listed);
  // Read once the listing is done: a backup the writer made meanwhile has a
  // stamp it gave, however far its stamps ran ahead of the clock.
  if (feed) now = std::max(now, feed->LatestStamp());
  for (const Listed& l : listed) out->Add(l.name, l.stamp, l.stamp > now);
  return result;
}

// Keeps `feed` (when given) open for the run it is made for: opened before
// the directory is read, so that a backup made meanwhile is both listed and
// fed, and counts once.
class FeedOpen {
 public:
  explicit FeedOpen(BackupFeed* feed) : feed_(feed) {
    if (feed_) feed_->Open();
  }
  ~FeedOpen() {
    if (feed_) feed_->Close();
  }
  FeedOpen(const FeedOpen&) = delete;
  FeedOpen& operator=(const FeedOpen&) = delete;

 private:
  BackupFeed* const feed_;
};

// The run's steps once the directory is read. Before each compression the
// backups that the writer made meanwhile are added: a service that rotates
// faster than backups are compressed leaves new ones, and those now beyond
// the count go before the disk fills with them. Each backup is tried once a
// run, so the loop ends. The first failure, or empty.
Error TrimAndCompress(const Settings& settings, const std::string& dir, TimePoint now,
                      BackupFeed* feed, Env& env, Backups* backups) {
  Error first;
  const std::function<void(Error)> note = [&first](Error err) {
    if (first.ok() && !err.ok()) first = std::move(err);
  };
  std::optional<TimePoint> cutoff;
  if (settings.max_age > std::chrono::hours(0)) cutoff = now - settings.max_age;
  GzipRoom* const kept = feed != nullptr ? &feed->room() : nullptr;
  for (;;) {
    if (feed) {
      // Just made, so none was made before the clock went back.
      for (BackupFeed::Made& made : feed->Take()) backups->Add(made.name, made.stamp, false);
    }
    if (backups->Trim(settings.max_backups, cutoff, dir, note) && feed) feed->RoomFreed();
    if (!settings.compress || CompressingGivenUp()) break;
    const std::optional<Candidate> next = backups->NextToCompress();
    if (!next) break;
    Error err = CompressBackup(Join(dir, next->name), settings.ActiveRoom(), kept, env);
    if (err.ok()) backups->Compressed(*next);
    // B's room, or the room kept for Z, came back either way, unless Z ran
    // short of room and so is owed it still.
    if (feed && (err.ok() || !feed->room().Owed())) feed->RoomFreed();
    note(std::move(err));
  }
  return first;
}

}  // namespace

Error RunHousekeeping(const Settings& settings, TimePoint now, BackupFeed* feed, Env& env) {
  if (!settings.Housekeeps()) return Error();
  // Cut at the NUL, the path would name another directory.
  if (Error err = fsops::CheckPath("housekeeping", settings.path); !err.ok()) return err;
  const LogNames names = SplitActivePath(RotatedFile(settings.path));
  const FeedOpen open(feed);
  Backups backups;
  if (Error err = ListBackups(names.dir, names, settings.local_time, now, feed, &backups);
      !err.ok()) {
    return err;
  }
  return TrimAndCompress(settings, names.dir, now, feed, env, &backups);
}

}  // namespace kelto::shell_log

#include "launcher/shell_log/housekeeping.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "launcher/shell_log/gzip_file.h"

namespace kelto::shell_log {

namespace {

constexpr int64_t kMegabyte = 1'048'576;
constexpr int64_t kDefaultMegabytes = 100;

struct Candidate {
  std::string name;
  TimePoint stamp;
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

// The entries of `dir` that are backups of stem+ext and not directories.
Error ListCandidates(const std::string& dir, const LogNames& names, bool local,
                     std::vector<Candidate>* out) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", dir, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Error::FromErrno("opendir", dir, err);
  }
  Error result;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      if (errno != 0) result = Error::FromErrno("readdir", dir, errno);
      break;
    }
    const std::string_view name = entry->d_name;
    auto match = ParseBackupName(name, names.stem, names.ext, local);
    if (!match) continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      // An entry gone meanwhile is no candidate.
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) continue;
    out->push_back(Candidate{std::string(name), match->stamp});
  }
  ::closedir(d);
  return result;
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Lists the backups, deletes those beyond the count and the age, and gives
// the names of those that stay, newest first. A failed deletion is handed to
// `note` and the others go on; only an unreadable directory fails.
Error Sweep(const ShellLogJSON& settings, const LogNames& names, TimePoint now,
            const std::function<void(Error)>& note, std::vector<std::string>* kept_names) {
  std::vector<Candidate> candidates;
  if (Error err = ListCandidates(names.dir, names, settings.UseLocalTime, &candidates); !err.ok()) {
    return err;
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.stamp != b.stamp) return a.stamp > b.stamp;
    return a.name < b.name;
  });

  std::vector<const Candidate*> remove;
  std::vector<const Candidate*> kept;
  if (settings.MaxBackups > 0 && static_cast<size_t>(settings.MaxBackups) < candidates.size()) {
    std::set<std::string> keys;
    for (const Candidate& c : candidates) {
      keys.insert(KeyOf(c.name));
      if (keys.size() > static_cast<size_t>(settings.MaxBackups)) {
        remove.push_back(&c);
      } else {
        kept.push_back(&c);
      }
    }
  } else {
    for (const Candidate& c : candidates) kept.push_back(&c);
  }

  if (settings.MaxAge > 0) {
    const TimePoint cutoff = now - std::chrono::hours(24) * static_cast<int64_t>(settings.MaxAge);
    std::vector<const Candidate*> young;
    for (const Candidate* c : kept) {
      if (c->stamp < cutoff) {
        remove.push_back(c);
      } else {
        young.push_back(c);
      }
    }
    kept = std::move(young);
  }

  for (const Candidate* c : remove) {
    const std::string path = Join(names.dir, c->name);
    if (::unlink(path.c_str()) != 0) note(Error::FromErrno("unlink", path, errno));
  }
  kept_names->clear();
  for (const Candidate* c : kept) kept_names->push_back(c->name);
  return Error();
}

}  // namespace

int64_t SizeLimitBytes(int32_t max_size) {
  return static_cast<int64_t>(max_size == 0 ? kDefaultMegabytes : max_size) * kMegabyte;
}

Error RunHousekeeping(const ShellLogJSON& settings, const std::string& active_path, TimePoint now) {
  if (settings.MaxBackups <= 0 && settings.MaxAge <= 0 && !settings.Compress) return Error();

  // Cut at the NUL, the path would name another directory.
  if (active_path.find('\0') != std::string::npos) {
    return Error::Make("housekeeping: the log file's path holds a NUL byte");
  }
  const LogNames names = SplitActivePath(active_path);
  Error first;
  const std::function<void(Error)> note = [&first](Error err) {
    if (first.ok() && !err.ok()) first = std::move(err);
  };
  // Room for a whole active file stays free of compressed files: on a
  // nearly full disk a backup is better left as it is than the service's
  // output lost.
  const int64_t limit = SizeLimitBytes(settings.MaxSize);
  const uint64_t keep_free = limit > 0 ? static_cast<uint64_t>(limit) : 0;

  // Before each compression the directory is swept again: a service that
  // rotates faster than backups are compressed leaves new backups meanwhile,
  // and those now beyond the count go before the disk fills with them. Each
  // backup is tried once a run, so the loop ends.
  std::set<std::string> tried;
  std::vector<std::string> kept;
  for (bool swept = false;; swept = true) {
    if (Error err = Sweep(settings, names, now, note, &kept); !err.ok()) {
      if (!swept) return err;
      note(std::move(err));
      break;
    }
    if (!settings.Compress) break;
    // A name that ends in ".gz" is taken as compressed already: gzip is
    // never wrapped in gzip again.
    auto next = std::find_if(kept.begin(), kept.end(), [&tried](const std::string& name) {
      return !EndsInGz(name) && tried.count(name) == 0;
    });
    if (next == kept.end()) break;
    tried.insert(*next);
    note(CompressBackup(Join(names.dir, *next), keep_free));
  }
  return first;
}

HousekeepingTask::HousekeepingTask(std::function<void()> run) : run_(std::move(run)) {}

HousekeepingTask::~HousekeepingTask() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

void HousekeepingTask::Request() {
  {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Loop(); });
      } catch (const std::system_error&) {
        return;  // no thread, no token: the next request tries again
      }
    }
    if (pending_) return;  // the pending run will serve this request too
    pending_ = true;
  }
  wake_.notify_one();
}

bool HousekeepingTask::Started() const {
  std::lock_guard lock(mu_);
  return thread_.joinable();
}

void HousekeepingTask::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return !pending_ && !running_; });
}

void HousekeepingTask::Loop() {
  try {
    Serve();
  } catch (...) {
    // Only the lock and the waits of Serve could get here, and on Linux
    // they do not fail; should one ever throw, the task ends and later
    // requests go unserved, rather than the exception ending the launcher.
  }
}

void HousekeepingTask::Serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return pending_ || stopping_; });
    if (stopping_) break;
    pending_ = false;
    running_ = true;
    lock.unlock();
    try {
      run_();
    } catch (...) {
      // A run that could not even allocate is one failed run; the launcher
      // (PID 1) must outlive it, and the next request tries again.
    }
    lock.lock();
    running_ = false;
    if (!pending_) idle_.notify_all();
  }
  // Nothing will run any more; a waiter must not wait for it.
  pending_ = false;
  idle_.notify_all();
}

}  // namespace kelto::shell_log

#include "launcher/shell_log/housekeeping.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "launcher/shell_log/gzip_file.h"

namespace kelto::shell_log {

namespace {

struct Candidate {
  std::string name;
  TimePoint stamp;
  bool compressed = false;
};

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
    out->push_back(Candidate{std::string(name), match->stamp, match->compressed});
  }
  ::closedir(d);
  return result;
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

}  // namespace

Error RunHousekeeping(const ShellLogJSON& settings, const std::string& active_path, TimePoint now) {
  if (settings.MaxBackups <= 0 && settings.MaxAge <= 0 && !settings.Compress) return Error();

  // Cut at the NUL, the path would name another directory.
  if (active_path.find('\0') != std::string::npos) {
    return Error::Make("housekeeping: the log file's path holds a NUL byte");
  }
  const LogNames names = SplitActivePath(active_path);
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
      // The key of a compressed backup is the name of the backup it was made
      // from, so the two count once.
      keys.insert(c.compressed ? c.name.substr(0, c.name.size() - 3) : c.name);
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

  Error first;
  auto note = [&first](Error err) {
    if (first.ok() && !err.ok()) first = std::move(err);
  };
  for (const Candidate* c : remove) {
    const std::string path = Join(names.dir, c->name);
    if (::unlink(path.c_str()) != 0) note(Error::FromErrno("unlink", path, errno));
  }
  if (settings.Compress) {
    for (const Candidate* c : kept) {
      if (!c->compressed) note(CompressBackup(Join(names.dir, c->name)));
    }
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

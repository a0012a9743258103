#include "launcher/shell_log/shell_log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "fsops/fsops.h"
#include "fsops/path_check.h"
#include "launcher/shell_log/active_path.h"
#include "launcher/shell_log/gzip_file.h"
#include "launcher/shell_log/housekeeping.h"

namespace kelto {

namespace {

using fsops::UniqueFd;
using shell_log::FileIdentity;
using shell_log::LogNames;
using shell_log::TimePoint;
using std::chrono::milliseconds;

// A directory that the writer creates.
constexpr uint32_t kDirMode = 0744;
// An active file that replaces no earlier one.
constexpr mode_t kNewFileMode = 0644;
// How many successive milliseconds a rename tries before it gives up on
// finding a backup name that no file has.
constexpr int kBackupNameTries = 1000;

std::string JoinDir(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// O_NOCTTY: should the configured file be a terminal, the launcher (often a
// session leader as PID 1) must not take it as its controlling terminal.
// O_NONBLOCK: a FIFO without a reader fails the open (ENXIO) instead of
// holding it until one comes; it is cleared once the file is open.
constexpr int kOpenFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Opens `path` with `flags` | kOpenFlags, then makes writes to it block as
// usual: a FIFO with a reader is a pipe like any other, whose reader sets
// the pace. -1 with errno on failure.
int OpenBlocking(const std::string& path, int flags, mode_t mode) {
  fsops::UniqueFd fd(::open(path.c_str(), flags | kOpenFlags, mode));
  if (!fd.valid()) return -1;
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    const int err = errno;
    fd.Close();
    errno = err;
    return -1;
  }
  return fd.Release();
}

}  // namespace

ShellLogWriter::ShellLogWriter(shell_log::Settings settings, shell_log::Env& env)
    : settings_(std::move(settings)), env_(env), housekeeping_(env.NewTask([this] {
        // The outcome of a run reaches no one.
        shell_log::RunHousekeeping(settings_, std::chrono::floor<milliseconds>(env_.WallNow()),
                                   &feed_, env_);
      })) {}

ShellLogWriter::~ShellLogWriter() = default;

void ShellLogWriter::EndHousekeeping() { housekeeping_->End(); }

void ShellLogWriter::Close() {
  std::lock_guard lock(mu_);
  // A close error (a delayed write error of a network file system) has no
  // write left to fail: the bytes were counted as the writes returned.
  (void)file_.Close();
  file_id_ = {};
  failing_.reset();
  const int64_t lost = std::exchange(lost_, 0);
  if (lost > 0 && reporter_) reporter_(Health{Health::kClosed, ActivePath(), Error(), lost});
}

void ShellLogWriter::SetReporter(Reporter reporter) {
  std::lock_guard lock(mu_);
  reporter_ = std::move(reporter);
}

WriteResult ShellLogWriter::Write(std::span<const char> data) {
  std::lock_guard lock(mu_);
  // No write can exceed the limit and still be taken, so this test comes
  // before any file is looked at. A refusal says nothing about the file.
  const int64_t limit = settings_.max_bytes;
  if (limit < 0 || data.size() > static_cast<uint64_t>(limit)) {
    return {0, Error::Make("shell log: a write of " + std::to_string(data.size()) +
                           " bytes exceeds the limit of " + std::to_string(limit) + " bytes")};
  }
  const auto n = static_cast<int64_t>(data.size());
  // A file failing for lack of room is tried again at once when
  // housekeeping gave room back.
  if (failing_ && env_.SteadyNow() < failing_->retry_at &&
      !(failing_->no_room && feed_.TakeRoomFreed())) {
    lost_ += n;
    return {0, failing_->err};
  }
  bool no_room = false;
  WriteResult r = WriteToFile(data, &no_room);
  if (r.err.ok()) {
    if (failing_) {
      failing_.reset();
      const int64_t lost = std::exchange(lost_, 0);
      if (reporter_) reporter_(Health{Health::kResumed, ActivePath(), Error(), lost});
    }
    return r;
  }
  // The bytes that reached the file before the error are stored, not lost.
  lost_ += n - r.written;
  // A file that failed for lack of room never reaches its limit, so no
  // rotation asks for housekeeping; deleting or compressing backups is what
  // may give it room again.
  if (no_room) housekeeping_->Request();
  const bool began = !failing_;
  failing_ = Failing{r.err, env_.SteadyNow() + kRetryInterval, no_room};
  if (began && reporter_) reporter_(Health{Health::kFailing, ActivePath(), r.err, 0});
  return r;
}

WriteResult ShellLogWriter::WriteToFile(std::span<const char> data, bool* no_room) {
  const auto n = static_cast<int64_t>(data.size());
  // Passing the limit rotates; reaching it exactly does not.
  const auto passes_limit = [&] { return rotates_ && n > settings_.max_bytes - size_; };
  // A rotation renames what the path names, so it looks first however soon
  // after the last look it comes: only the file the writer holds is its own.
  const bool moved = file_.valid() && PathMoved(passes_limit());
  // The old file is reachable by no path any more (or by another one), so
  // its close has nothing to tell.
  if (moved) file_.Close();
  if (!file_.valid()) {
    if (Error err = Open(n); !err.ok()) return {0, std::move(err)};
    // The opening looked at the path just now.
    follow_at_ = env_.SteadyNow() + kFollowInterval;
    if (moved && reporter_) reporter_(Health{Health::kMoved, ActivePath(), Error(), 0});
  }
  if (passes_limit()) {
    if (Error err = Rotate(); !err.ok()) return {0, std::move(err)};
  }
  // Room kept for a gzip while room is short is the way the log gets room
  // back: the write gives way to it, as on a full disk, and what the log
  // wrote on room lent to it goes back to a gzip that ran short. What is cut
  // was stored a moment ago and is now taken out: lost like what never
  // reached the file, and told with it; the gzip waits for the room, so this
  // write fails (and so asks for housekeeping).
  if (rotates_) {
    const int64_t cut = kept_room_.GiveBack(file_.get(), file_id_, size_);
    lost_ += cut;
    size_ -= cut;
    if (cut > 0 || !kept_room_.Leaves(file_.get(), file_id_, size_, n)) {
      *no_room = true;
      return {0, Error::FromErrno("write", ActivePath(), ENOSPC)};
    }
  }
  int64_t written = 0;
  const int err = shell_log::WriteAll(file_.get(), data.data(), data.size(), &written);
  size_ += written;
  if (err != 0) {
    *no_room = err == ENOSPC || err == EDQUOT;
    return {written, Error::FromErrno("write", ActivePath(), err)};
  }
  return {written, Error()};
}

bool ShellLogWriter::PathMoved(bool now) {
  // Without its identity the file is taken to be the path's.
  if (file_id_.second == 0) return false;
  // The coarse clock costs no system call, so a write between two looks
  // costs none either.
  const auto t = env_.SteadyNow();
  if (!now && t < follow_at_) return false;
  follow_at_ = t + kFollowInterval;
  struct stat st {};
  if (::stat(ActivePath().c_str(), &st) != 0) {
    // Only a path that names nothing any more tells; one that cannot be
    // looked up now (a folder made unsearchable) keeps the file it has.
    return errno == ENOENT || errno == ENOTDIR;
  }
  return st.st_dev != file_id_.first || st.st_ino != file_id_.second;
}

void ShellLogWriter::Hold(fsops::UniqueFd fd) {
  struct stat st {};
  file_id_ = ::fstat(fd.get(), &st) == 0 ? std::make_pair(st.st_dev, st.st_ino)
                                         : std::make_pair(dev_t{0}, ino_t{0});
  file_ = std::move(fd);
}

Error ShellLogWriter::Open(int64_t pending) {
  // Requested before the file is looked at, so that backups left by an
  // earlier life of the launcher are seen to even if this opening fails.
  housekeeping_->Request();
  const std::string path = ActivePath();
  // The system would see the path cut at the NUL: another file.
  if (Error err = fsops::CheckPath("open", path); !err.ok()) return err;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return StartNewFile(path);
    return Error::FromErrno("stat", path, errno);
  }
  // A FIFO or a device has no size to keep under a limit, and renaming one
  // would take it from whoever set it up (a log shipper, /dev/null).
  const bool regular = S_ISREG(st.st_mode);
  // At opening, reaching the limit exactly already rotates: the pending
  // write would leave no room for anything after it.
  if (regular && st.st_size >= settings_.max_bytes - pending) return Rotate();
  fsops::UniqueFd fd(OpenBlocking(path, O_WRONLY | O_APPEND, 0));
  if (!fd.valid()) {
    // A FIFO, a directory or a device is the operator's, never moved aside;
    // a FIFO without a reader (ENXIO) fails this write and a later one
    // finds the reader.
    if (!regular) return Error::FromErrno("open", path, errno);
    // A file that cannot be appended to is moved aside like at a rotation.
    return StartNewFile(path);
  }
  Hold(std::move(fd));
  rotates_ = regular;
  size_ = regular ? st.st_size : 0;
  return Error();
}

Error ShellLogWriter::StartNewFile(const std::string& active) {
  // Through a symbolic link, the file it names is rotated and the link stays;
  // a path that is no link is looked up once.
  struct stat st {};
  bool found = ::lstat(active.c_str(), &st) == 0;
  const std::string path = found && S_ISLNK(st.st_mode) ? shell_log::RotatedFile(active) : active;
  const LogNames names = shell_log::SplitActivePath(path);
  if (Error err = fsops::MkDirIfNotExist(names.dir, kDirMode); !err.ok()) return err;
  if (path != active) found = ::stat(path.c_str(), &st) == 0;

  fsops::UniqueFd fd;
  if (found) {
    // Put there since the writer looked: someone else's.
    if (!S_ISREG(st.st_mode)) return Error::Make("rotate " + path + ": not a regular file");
    const FileIdentity like{static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
    if (Error err = RenameToBackup(path, names, static_cast<uint64_t>(st.st_size)); !err.ok()) {
      return err;
    }
    // When giving the owner fails the new, empty file stays; the next
    // write finds it and appends to it.
    bool created = false;
    if (Error err = shell_log::CreateInPlaceOf(path, like, &fd, &created); !err.ok()) return err;
  } else {
    fd = fsops::UniqueFd(OpenBlocking(path, O_WRONLY | O_CREAT | O_TRUNC, kNewFileMode));
    if (!fd.valid()) return Error::FromErrno("open", path, errno);
  }
  Hold(std::move(fd));
  rotates_ = true;
  size_ = 0;
  return Error();
}

Error ShellLogWriter::RenameToBackup(const std::string& path, const LogNames& names,
                                     uint64_t size) {
  // The stamp is the time of the rename, moved on by a millisecond at a time
  // only while the name is taken: by a rotation in the same millisecond, by
  // a file left when the clock was set ahead, or by the compressed twin of
  // such a backup (which a new backup of that name would be compressed
  // over). After the clock is stepped back, stamps follow it.
  //
  // Rotating more often than once a millisecond, stamps run ahead of the
  // clock, one after another; the names of that run are this writer's newest
  // backups and so taken. Starting after the run rather than trying each of
  // its names again keeps a rotation's cost from growing with the run.
  TimePoint stamp = std::chrono::floor<milliseconds>(env_.WallNow());
  if (stamp_run_ && stamp >= stamp_run_->first && stamp <= stamp_run_->second) {
    stamp = stamp_run_->second + milliseconds(1);
  }
  for (int attempt = 0; attempt < kBackupNameTries; ++attempt, stamp += milliseconds(1)) {
    const std::string backup =
        JoinDir(names.dir,
                shell_log::BackupName(names, shell_log::FormatStamp(stamp, settings_.local_time)));
    struct stat st {};
    if (::lstat((backup + ".gz").c_str(), &st) == 0) continue;
    if (errno != ENOENT) return Error::FromErrno("stat", backup + ".gz", errno);
    feed_.NoteStamp(stamp);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) {
      NoteBackup(names.dir, backup, stamp, size);
      return Error();
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return Error::FromErrno("rename", path, errno);
    // A file system without no-replace renames: look first. Only this
    // writer renames into this directory, so the look stays true.
    if (::lstat(backup.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return Error::FromErrno("stat", backup, errno);
    if (::rename(path.c_str(), backup.c_str()) != 0) return Error::FromErrno("rename", path, errno);
    NoteBackup(names.dir, backup, stamp, size);
    return Error();
  }
  return Error::Make("rename " + path + ": every backup name tried is taken");
}

void ShellLogWriter::NoteBackup(const std::string& dir, const std::string& backup, TimePoint stamp,
                                uint64_t size) {
  // On a disk short of room the new active file would otherwise take the
  // room the backup's gzip needs before housekeeping even begins. Only a
  // running housekeeping task ever gives such room back.
  const uint64_t gzip_room = settings_.compress && housekeeping_->Started()
                                 ? shell_log::GzipRoomToKeep(dir, size, settings_.ActiveRoom())
                                 : 0;
  feed_.Add(backup.substr(backup.rfind('/') + 1), stamp, gzip_room);
  if (stamp_run_ && stamp == stamp_run_->second + milliseconds(1)) {
    stamp_run_->second = stamp;
  } else {
    stamp_run_.emplace(stamp, stamp);
  }
}

Error ShellLogWriter::Rotate() {
  const std::string path = ActivePath();
  if (int err = file_.Close(); err != 0) return Error::FromErrno("close", path, err);
  if (Error err = StartNewFile(path); !err.ok()) return err;
  housekeeping_->Request();
  return Error();
}

}  // namespace kelto

#include "launcher/shell_log/shell_log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "fsops/fsops.h"
#include "launcher/shell_log/active_path.h"

namespace kelto {

namespace {

using shell_log::FileIdentity;
using shell_log::LogNames;
using shell_log::TimePoint;
using shell_log::UniqueFd;
using std::chrono::milliseconds;

constexpr int64_t kMegabyte = 1'048'576;
constexpr int64_t kDefaultMegabytes = 100;
// A directory that the writer creates.
constexpr uint32_t kDirMode = 0744;
// An active file that replaces no earlier one.
constexpr mode_t kNewFileMode = 0644;
// How many successive milliseconds a rename tries before it gives up on
// finding a backup name that no file has.
constexpr int kBackupNameTries = 1000;

int64_t LimitBytes(int32_t max_size) {
  return static_cast<int64_t>(max_size == 0 ? kDefaultMegabytes : max_size) * kMegabyte;
}

std::string JoinDir(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// O_NOCTTY: should the configured file be a terminal, the launcher (often a
// session leader as PID 1) must not take it as its controlling terminal.
constexpr int kOpenFlags = O_CLOEXEC | O_NOCTTY;

}  // namespace

ShellLogWriter::ShellLogWriter(const ShellLogJSON& settings)
    : ShellLogWriter(settings, [] { return std::chrono::system_clock::now(); }) {}

ShellLogWriter::ShellLogWriter(const ShellLogJSON& settings, Clock clock)
    : settings_(settings),
      limit_(LimitBytes(settings.MaxSize)),
      clock_(std::move(clock)),
      housekeeping_([this] {
        // The outcome of a run reaches no one.
        shell_log::RunHousekeeping(settings_, ActivePath(),
                                   std::chrono::floor<milliseconds>(clock_()));
      }) {}

ShellLogWriter::~ShellLogWriter() = default;

std::string ShellLogWriter::ActivePath() const {
  return shell_log::ActiveLogPath(settings_.FileName);
}

bool ShellLogWriter::HousekeepingStarted() const { return housekeeping_.Started(); }

void ShellLogWriter::WaitHousekeepingIdle() { housekeeping_.WaitIdle(); }

WriteResult ShellLogWriter::Write(std::span<const char> data) {
  std::lock_guard lock(mu_);
  // No write can exceed the limit and still be taken, so this test comes
  // before any file is looked at.
  if (limit_ < 0 || data.size() > static_cast<uint64_t>(limit_)) {
    return {0, Error::Make("shell log: a write of " + std::to_string(data.size()) +
                           " bytes exceeds the limit of " + std::to_string(limit_) + " bytes")};
  }
  const auto n = static_cast<int64_t>(data.size());
  if (!file_.valid()) {
    if (Error err = Open(n); !err.ok()) return {0, std::move(err)};
  }
  // Passing the limit rotates; reaching it exactly does not.
  if (n > limit_ - size_) {
    if (Error err = Rotate(); !err.ok()) return {0, std::move(err)};
  }
  int64_t written = 0;
  const int err = shell_log::WriteAll(file_.get(), data.data(), data.size(), &written);
  size_ += written;
  if (err != 0) return {written, Error::FromErrno("write", ActivePath(), err)};
  return {written, Error()};
}

Error ShellLogWriter::Open(int64_t pending) {
  // Requested before the file is looked at, so that backups left by an
  // earlier life of the launcher are seen to even if this opening fails.
  housekeeping_.Request();
  const std::string path = ActivePath();
  // The system would see the path cut at the NUL: another file.
  if (path.find('\0') != std::string::npos) {
    return Error::Make("open log file: the path holds a NUL byte");
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return StartNewFile(path);
    return Error::FromErrno("stat", path, errno);
  }
  // At opening, reaching the limit exactly already rotates: the pending
  // write would leave no room for anything after it.
  if (st.st_size >= limit_ - pending) return Rotate();
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | kOpenFlags));
  // A file that cannot be appended to is moved aside like at a rotation.
  if (!fd.valid()) return StartNewFile(path);
  file_ = std::move(fd);
  size_ = st.st_size;
  return Error();
}

Error ShellLogWriter::StartNewFile(const std::string& path) {
  const LogNames names = shell_log::SplitActivePath(path);
  if (Error err = fsops::MkDirIfNotExist(names.dir, kDirMode); !err.ok()) return err;

  struct stat st {};
  UniqueFd fd;
  if (::stat(path.c_str(), &st) == 0) {
    const FileIdentity like{static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
    if (Error err = RenameToBackup(path, names); !err.ok()) return err;
    // When giving the owner fails the new, empty file stays; the next
    // write finds it and appends to it.
    bool created = false;
    if (Error err = shell_log::CreateInPlaceOf(path, like, &fd, &created); !err.ok()) return err;
  } else {
    fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | kOpenFlags, kNewFileMode));
    if (!fd.valid()) return Error::FromErrno("open", path, errno);
  }
  file_ = std::move(fd);
  size_ = 0;
  return Error();
}

Error ShellLogWriter::RenameToBackup(const std::string& path, const LogNames& names) {
  // Stamps of one writer only ever grow, so a second rotation within the
  // same millisecond takes the next millisecond rather than the first
  // backup's name. A name some other file already has (left by an earlier
  // run with a clock set differently) is never replaced either.
  TimePoint stamp = std::chrono::floor<milliseconds>(clock_());
  if (last_backup_ && stamp <= *last_backup_) stamp = *last_backup_ + milliseconds(1);
  for (int attempt = 0; attempt < kBackupNameTries; ++attempt, stamp += milliseconds(1)) {
    const std::string backup = JoinDir(
        names.dir,
        shell_log::BackupName(names, shell_log::FormatStamp(stamp, settings_.UseLocalTime)));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) {
      last_backup_ = stamp;
      return Error();
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return Error::FromErrno("rename", path, errno);
    // A file system without no-replace renames: look first. Only this
    // writer renames into this directory, so the look stays true.
    struct stat st {};
    if (::lstat(backup.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return Error::FromErrno("stat", backup, errno);
    if (::rename(path.c_str(), backup.c_str()) != 0) return Error::FromErrno("rename", path, errno);
    last_backup_ = stamp;
    return Error();
  }
  return Error::Make("rename " + path + ": every backup name tried is taken");
}

Error ShellLogWriter::Rotate() {
  const std::string path = ActivePath();
  if (int err = file_.Close(); err != 0) return Error::FromErrno("close", path, err);
  if (Error err = StartNewFile(path); !err.ok()) return err;
  housekeeping_.Request();
  return Error();
}

}  // namespace kelto

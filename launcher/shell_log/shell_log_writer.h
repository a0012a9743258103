// ShellLogWriter: the size-rotating log file of one service.
//
// The active file is kept under a size limit of MaxSize megabytes (1,048,576
// bytes each; 0 means 100, a negative MaxSize refuses every write). A write
// that would pass the limit first renames the active file to a time-stamped
// backup beside it ("<stem>-YYYY-MM-DDTHH-MM-SS.mmm<ext>") and starts a new
// one with the old file's mode bits and owner. A housekeeping thread of the
// writer's own deletes backups beyond MaxBackups or older than MaxAge days
// and gzips the rest (with Compress), beside the writes and never inside one.
//
// The writer prints nothing: every failure is returned by Write. It assumes
// it is the only writer of its file. Every descriptor it opens is
// close-on-exec, so service children never inherit a log file.
//
// Thread-safe: writes are serialised by the writer's own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "launcher/byte_writer.h"
#include "launcher/config.h"
#include "launcher/shell_log/backup_name.h"
#include "launcher/shell_log/file_ops.h"
#include "launcher/shell_log/housekeeping.h"

namespace kelto {

class ShellLogWriter : public ByteWriter {
 public:
  // The source of "now" for backup stamps and the age limit. Called from
  // the writing task and from the housekeeping thread, so it must be
  // thread-safe.
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Takes the six settings unchanged. Touches no file and starts no thread.
  explicit ShellLogWriter(const ShellLogJSON& settings);
  // The same with another clock than the system's (tests set the time).
  ShellLogWriter(const ShellLogJSON& settings, Clock clock);

  // Lets a housekeeping run in progress finish, then closes the active file.
  // The launcher never destroys its writers; tests and benchmarks do.
  ~ShellLogWriter() override;

  ShellLogWriter(const ShellLogWriter&) = delete;
  ShellLogWriter& operator=(const ShellLogWriter&) = delete;

  // Appends `data` to the active file, opening or rotating it first when
  // needed. A write longer than the limit is refused whole, touching
  // nothing. A failed opening or rotation returns 0 bytes and leaves no file
  // open (the next write opens afresh). A failed file write returns the
  // bytes that reached the file, which the size count includes.
  WriteResult Write(std::span<const char> data) override;

  // The active file's path: the configured file, or the default path under
  // $TMPDIR (or "/tmp") when none is configured.
  std::string ActivePath() const;

  // Whether the housekeeping thread has been started (by the first opening).
  bool HousekeepingStarted() const;
  // Waits until the housekeeping runs requested so far have been performed.
  // For tests and benchmarks; the launcher never waits for housekeeping.
  void WaitHousekeepingIdle();

 private:
  // The steps of a write; all REQUIRE mu_ held.
  Error Open(int64_t pending);
  Error StartNewFile(const std::string& path);
  Error RenameToBackup(const std::string& path, const shell_log::LogNames& names);
  Error Rotate();

  const ShellLogJSON settings_;
  const int64_t limit_;  // bytes; negative refuses every write
  const Clock clock_;

  std::mutex mu_;
  shell_log::UniqueFd file_;                         // GUARDED_BY(mu_): the open active file
  int64_t size_ = 0;                                 // GUARDED_BY(mu_): counted, never read back
  std::optional<shell_log::TimePoint> last_backup_;  // GUARDED_BY(mu_): stamp of the last rename

  // Last member: destroyed (and its thread ended) before what its runs use.
  shell_log::HousekeepingTask housekeeping_;
};

}  // namespace kelto

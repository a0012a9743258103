// ShellLogWriter: the size-rotating log file of one service.
//
// The active file is kept under the size limit of its Settings, `max_bytes`
// (a negative one refuses every write). A write that would pass the limit
// first renames the active file to a time-stamped backup beside it
// ("<stem>-YYYY-MM-DDTHH-MM-SS.mmm<ext>") and starts a new one with the old
// file's mode bits and owner. A housekeeping thread of the writer's own
// deletes backups beyond `max_backups` or older than `max_age` and gzips the
// rest (with `compress`), beside the writes and never inside one.
//
// A write that fails loses only what it carried. While writes fail the
// writer tries the file again at most once a second (reopening, recreating
// or rotating it as a first write would), and drops what comes in between
// without touching the file system. The owner hears of the two turns, and
// of nothing in between, through its Reporter; the writer prints nothing.
// When the owner closes the writer while writes fail, it hears of the bytes
// lost since they began to, which no turn will tell any more.
//
// Before every rotation, and otherwise once a second of writing
// (kFollowInterval, on a clock read without a system call), a write looks
// whether the path still names the file it holds open (device and inode).
// When the file was moved or removed, the path is opened anew as a first
// write opens it (making the folder when it is gone too), and the owner
// hears of it through its Reporter. So a rotation renames only the regular
// file the writer wrote; whatever was put at the path instead is written to
// as at a first write, or fails the writes while it cannot be.
//
// A write that fails for lack of room asks for housekeeping, which alone can
// give room back, and is tried again as soon as housekeeping did. On a disk
// short of room, from the rotation that made a backup until its gzip is
// made or given up, writes leave free the room that the gzip still needs
// (GzipRoom), failing for lack of room meanwhile, so that the new file
// cannot take that room first, however fast it is written; they are tried
// again at once whenever less is kept. Should the gzip run short all the
// same, what the file took of the room lent to it is cut off it again, and
// counted lost with what the writes meanwhile lose.
//
// An active file that is not a regular file (a FIFO read by a log shipper, a
// device) is written to but never rotated, and it is never moved aside, nor
// is a directory at the path: a FIFO without a reader, or what cannot be
// opened for writing, fails the writes instead.
//
// An active path that is a symbolic link to a regular file (or to nothing
// yet) stays a link: the file it names is rotated, its backups lie beside
// that file, and the new active file takes its place (RotatedFile).
//
// The writer assumes it is the only writer of its file. Every descriptor it
// opens is close-on-exec, so service children never inherit a log file.
//
// Thread-safe: writes are serialised by the writer's own lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "fsops/byte_writer.h"
#include "launcher/shell_log/backup_feed.h"
#include "launcher/shell_log/backup_name.h"
#include "launcher/shell_log/env.h"
#include "launcher/shell_log/file_ops.h"
#include "launcher/shell_log/room_keeper.h"
#include "launcher/shell_log/settings.h"

namespace kelto {

class ShellLogWriter : public ByteWriter {
 public:
  // At most this often a failing file is tried again.
  static constexpr std::chrono::seconds kRetryInterval{1};
  // At most this often a write looks whether the path still names the open
  // file.
  static constexpr std::chrono::seconds kFollowInterval{1};

  // A turn in whether writes reach the active file.
  struct Health {
    enum Turn {
      kFailing,  // writes began to fail
      kResumed,  // they reach the file again
      // The path no longer named the open file (it was moved or removed),
      // and the path was opened anew.
      kMoved,
      // Close came with bytes lost that no kResumed told.
      kClosed,
    };
    Turn turn = kFailing;
    std::string path;  // the active file
    Error err;         // kFailing: the error of the write that began it
    // kResumed, kClosed: bytes handed to Write meanwhile that reached no
    // file, or that were cut from it again to give a gzip its room
    int64_t lost = 0;
  };
  // Called with the writer's lock held, so turns arrive in order and never
  // overlap; it must not call the writer.
  using Reporter = std::function<void(const Health&)>;

  // Touches no file and starts no thread. The stamps, the age limit and the
  // pace of tries and looks follow `env`'s clocks (tests set the time), and
  // the housekeeping runs on a task of `env`'s; `env` must outlive the
  // writer.
  explicit ShellLogWriter(shell_log::Settings settings,
                          shell_log::Env& env = shell_log::Env::Default());

  // Lets a housekeeping run in progress finish, then closes the active file.
  // Tells the Reporter nothing, since what it reports to may be gone by
  // then: an owner that wants the count of bytes lost calls Close first.
  // The launcher never destroys its writers; tests and benchmarks do.
  ~ShellLogWriter() override;

  ShellLogWriter(const ShellLogWriter&) = delete;
  ShellLogWriter& operator=(const ShellLogWriter&) = delete;

  // Appends `data` to the active file, opening or rotating it first when
  // needed. A write longer than the limit is refused whole, touching
  // nothing (and is not a failure of the file). A failed opening or
  // rotation returns 0 bytes and leaves no file open (the next try opens
  // afresh). A failed file write returns the bytes that reached the file,
  // which the size count includes, and keeps the file open. Within
  // kRetryInterval of a failed try a write returns 0 bytes and the last
  // error at once.
  WriteResult Write(std::span<const char> data) override;

  // For the owner's last write having come: closes the active file and,
  // when bytes were lost since writes last reached it, tells their count
  // once (Health::kClosed); none lost, it tells nothing. Nothing is pending
  // in the writer, so nothing is tried again here. A later write finds the
  // writer as at its first: it opens the file anew, and a failure is a new
  // turn. Housekeeping goes on. Thread-safe.
  void Close();

  // Who hears of the turns from now on (nobody by default). Thread-safe.
  void SetReporter(Reporter reporter);

  // The active file's path (Settings::path).
  const std::string& ActivePath() const { return settings_.path; }

  // Ends the housekeeping thread, once a run in progress has finished (see
  // GiveUpCompressing); writes go on, without housekeeping. For the
  // launcher's end.
  void EndHousekeeping();

 private:
  // While writes fail: the last error, when to try again, and whether the
  // last try failed for lack of room.
  struct Failing {
    Error err;
    std::chrono::steady_clock::time_point retry_at;
    bool no_room = false;
  };

  // The steps of a write; all REQUIRE mu_ held.
  // `*no_room`: a failure is for lack of room.
  WriteResult WriteToFile(std::span<const char> data, bool* no_room);
  Error Open(int64_t pending);
  Error StartNewFile(const std::string& active);
  // `size`: the bytes of the file renamed.
  Error RenameToBackup(const std::string& path, const shell_log::LogNames& names, uint64_t size);
  void NoteBackup(const std::string& dir, const std::string& backup, shell_log::TimePoint stamp,
                  uint64_t size);
  Error Rotate();
  // Whether the path no longer names the open file; looked at no more than
  // once per kFollowInterval unless `now`.
  bool PathMoved(bool now);
  // Makes `fd` the open active file.
  void Hold(fsops::UniqueFd fd);

  const shell_log::Settings settings_;
  shell_log::Env& env_;

  std::mutex mu_;
  fsops::UniqueFd file_;  // GUARDED_BY(mu_): the open active file
  // GUARDED_BY(mu_): its device and inode (an inode 0: unknown, never looked
  // for), and when the path is looked at next unless a rotation looks first.
  shell_log::FileKey file_id_;
  std::chrono::steady_clock::time_point follow_at_;
  bool rotates_ = true;  // GUARDED_BY(mu_): file_ is a regular file, kept under the limit
  int64_t size_ = 0;     // GUARDED_BY(mu_): counted, never read back
  std::optional<Failing> failing_;  // GUARDED_BY(mu_): empty while writes reach the file
  // GUARDED_BY(mu_): the bytes lost since writes last reached the file, told
  // when they reach it again, or at Close.
  int64_t lost_ = 0;
  Reporter reporter_;  // GUARDED_BY(mu_)
  // GUARDED_BY(mu_): the first and last of the latest stamps this writer
  // gave its backups one millisecond after another.
  std::optional<std::pair<shell_log::TimePoint, shell_log::TimePoint>> stamp_run_;

  // The writer's new backups, for the housekeeping run in progress.
  shell_log::BackupFeed feed_;
  shell_log::RoomKeeper kept_room_{feed_.room()};  // GUARDED_BY(mu_)
  // Last member: destroyed (and its thread ended) before what its runs use.
  const std::unique_ptr<shell_log::Task> housekeeping_;
};

}  // namespace kelto

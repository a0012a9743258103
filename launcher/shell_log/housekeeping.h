// Housekeeping of a log file's backups: one run (delete beyond a count and an
// age, then gzip what stays); HousekeepingTask (housekeeping_task.h) performs
// runs on request.
#pragma once

#include "fsops/error.h"
#include "launcher/shell_log/backup_feed.h"
#include "launcher/shell_log/backup_name.h"
#include "launcher/shell_log/env.h"
#include "launcher/shell_log/settings.h"

namespace kelto::shell_log {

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

}  // namespace kelto::shell_log

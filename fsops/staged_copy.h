// A file copy that takes its destination's place in one step: the
// destination names, at every instant and after a kill or a power cut,
// either what it named before or the whole copy.
#pragma once

#include <sys/stat.h>

#include <string>

#include "fsops/error.h"
#include "fsops/fsops.h"

namespace kelto::fsops {

// The copy is written to a staging file beside the destination, named "."
// followed by the destination's last element and ".kelto-tmp"
// ("/data/.config.json.kelto-tmp"), flushed to disk, and renamed onto the
// destination by Place. A copy cut short leaves at most that file behind;
// the next copy to the same destination removes it first, whatever becomes
// of that copy, when it is a regular file and lies where the copy itself
// put it: beside a destination that is no link, in a folder reached through
// no link. Nothing else is ever removed: beside a link's target, or in a
// folder that a link leads to, the name may be anyone's. When the name is
// taken (by that, or by a folder, a link, another user's file in a sticky
// folder) or too long, the copy is staged under another name beside it,
// ".kelto-tmp-" and eight hexadecimal digits, which it alone has made.
//
// The result is what CopyFile gives: a new destination gets the source's
// permission, set-ID and sticky bits reduced by the umask; an existing
// regular one keeps its mode and owner, which the staging file is given
// before it is written (so a write without CAP_FSETID clears set-ID bits as
// it would in place), and no stale tail survives. A symbolic link at the
// destination is followed, as a write through it would be: the file it
// leads to is replaced, the link stays.
//
// The destination is written in place by CopyFile instead, and then counts
// as placed at once, when it exists and is not a regular file (a FIFO or a
// device has no content to cut short, and CopyFile never waits on one);
// when it is a regular file that this process may not write (CopyFile then
// refuses it with its own error); and when it is a regular file for which no
// staging file with its owner can be made (an ordinary user laying out
// again a file that another user owns; a folder that refuses new files
// while the file itself may be written). A regular file written in place is
// flushed to disk as well.
//
// Errors name the destination and the source as CopyFile's do ("open DST:
// reason", "read SRC: reason", "write DST: reason"), and "fsync DST: reason"
// when the copy cannot be flushed. A folder that refuses the staging file
// refuses a new destination alike, so that is "open DST: reason" too; only
// when no staging name at all could be had is it "open STAGING: reason". After a failed copy
// nothing of it is left: no staging file, and no destination that the copy created.
//
// Not safe against a second copy to the same destination at the same time,
// by this or another process: both use the one staging name.
class StagedCopy {
 public:
  // Copies `srcName` (destination first, as CopyFile) and flushes it.
  StagedCopy(const std::string& dstName, const std::string& srcName);
  // Removes the staging file of a copy that was never placed.
  ~StagedCopy();
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;

  // The copy's outcome. `created` tells that no destination existed before.
  const CopyResult& result() const { return result_; }

  // Renames the staged copy onto the destination, then flushes the
  // destination's folder to disk, so that the rename outlasts a power cut.
  // Does nothing after a failed copy or one written in place. Errors:
  // "rename DST: reason" (the staging file is then removed), "fsync FOLDER:
  // reason" (the copy is in place, but may not outlast a power cut).
  // REQUIRES: called at most once.
  Error Place();

 private:
  // The copy through a staging file; `replaced` is the destination's
  // status, null when there is none.
  void Stage(const std::string& srcName, const struct stat* replaced);
  void CopyInPlace(const std::string& srcName);
  void Discard();

  std::string dst_name_;  // as given, for error texts
  std::string target_;    // the file that the copy replaces
  std::string staging_;   // empty when there is no staging file to place
  CopyResult result_;
};

}  // namespace kelto::fsops

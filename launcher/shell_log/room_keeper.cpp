#include "launcher/shell_log/room_keeper.h"

#include <sys/statvfs.h>
#include <unistd.h>

namespace kelto::shell_log {

bool RoomKeeper::Leaves(int fd, FileKey file, int64_t size, int64_t n) {
  const uint64_t kept = room_.Bytes();
  if (kept == 0) return true;
  if (const uint64_t loan = room_.Loan(); loan != 0 && loan != seen_) {
    seen_ = loan;
    file_ = file;
    mark_ = size;
  }
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0 || st.f_blocks == 0) return true;
  const uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return free >= kept && free - kept >= static_cast<uint64_t>(n);
}

int64_t RoomKeeper::GiveBack(int fd, FileKey file, int64_t size) {
  const uint64_t called = room_.CalledLoan();
  if (called == 0) return 0;
  // The file is written at its offset (a file the writer started is not
  // opened for appending), so the next write is to come where the cut is.
  int64_t cut = 0;
  if (called == seen_ && file_ == file && size > mark_ && ::ftruncate(fd, mark_) == 0 &&
      ::lseek(fd, mark_, SEEK_SET) == mark_) {
    cut = size - mark_;
  }
  room_.Repaid(called);
  return cut;
}

}  // namespace kelto::shell_log

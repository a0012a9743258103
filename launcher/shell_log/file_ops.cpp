#include "launcher/shell_log/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kelto::shell_log {

int WriteAll(int fd, const char* data, size_t size, int64_t* written) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A regular file that takes nothing without an error is full in all
    // but name; asking again would spin.
    if (n == 0) return ENOSPC;
    done += static_cast<size_t>(n);
    *written += n;
  }
  return 0;
}

Error GiveOwner(int fd, const std::string& path, const FileIdentity& like) {
  struct stat made {};
  if (::fstat(fd, &made) != 0) return Error::FromErrno("stat", path, errno);
  // A file that already has the owner (the usual case: the launcher's own
  // files) is spared a metadata change at every rotation.
  if (made.st_uid == like.uid && made.st_gid == like.gid) return Error();
  if (::fchown(fd, like.uid, like.gid) != 0) return Error::FromErrno("chown", path, errno);
  const mode_t wanted = made.st_mode & 07777;
  if ((wanted & (S_ISUID | S_ISGID)) != 0) {
    struct stat owned {};
    if (::fstat(fd, &owned) != 0) return Error::FromErrno("stat", path, errno);
    if ((owned.st_mode & 07777) != wanted && ::fchmod(fd, wanted) != 0) {
      return Error::FromErrno("chmod", path, errno);
    }
  }
  return Error();
}

Error CreateInPlaceOf(const std::string& path, const FileIdentity& like, fsops::UniqueFd* fd,
                      bool* created) {
  *created = false;
  fsops::UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, like.mode & 07777));
  if (!file.valid()) return Error::FromErrno("open", path, errno);
  *created = true;
  if (Error err = GiveOwner(file.get(), path, like); !err.ok()) return err;
  *fd = std::move(file);
  return Error();
}

}  // namespace kelto::shell_log

#include "fsops/staged_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "fsops/posix_file.h"

namespace kelto::fsops {

namespace {

// Symbolic links are followed this many times at most, as the kernel does
// for a whole path; a longer chain is left for the copy to report (ELOOP).
constexpr int kMaxLinkHops = 40;

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The path that a write through `path` reaches when its last element is a
// symbolic link (a chain of them); the file there may not exist yet.
std::string FinalTarget(std::string path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return path;
    const std::string next(target, static_cast<size_t>(n));
    path = next.front() == '/' ? next : FolderOf(path) + "/" + next;
  }
  return path;
}

std::string StagingName(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  return (slash == std::string::npos ? "" : target.substr(0, slash + 1)) + "." + name +
         ".kelto-tmp";
}

// Gives the staging file `fd` the owner and the mode of the destination it
// replaces: the owner first, since a change of owner clears set-ID bits.
bool TakeOwnerAndMode(int fd, const struct stat& like) {
  struct stat own;
  if (::fstat(fd, &own) != 0) return false;
  if ((own.st_uid != like.st_uid || own.st_gid != like.st_gid) &&
      ::fchown(fd, like.st_uid, like.st_gid) != 0) {
    return false;
  }
  return ::fchmod(fd, like.st_mode & 07777) == 0;
}

int SyncRetrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Flushes the entries of `folder` to disk. A file system that cannot sync a
// folder (EINVAL) has nothing to flush there.
Error SyncFolder(const std::string& folder) {
  ScopedFd dir(OpenRetrying(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (dir.get() < 0 || (SyncRetrying(dir.get()) != 0 && errno != EINVAL)) {
    return Error::FromErrno("fsync", folder, errno);
  }
  return Error();
}

}  // namespace

StagedCopy::StagedCopy(const std::string& dstName, const std::string& srcName)
    : dst_name_(dstName) {
  if (HasNul(srcName)) {
    result_.err = InvalidPath("open", srcName);
    return;
  }
  if (HasNul(dstName)) {
    result_.err = InvalidPath("open", dstName);
    return;
  }
  target_ = FinalTarget(dstName);
  if (!target_.empty() && target_.back() != '/') {
    // What an interrupted copy left, before anything can fail.
    (void)::unlink(StagingName(target_).c_str());
  }
  struct stat dst_st;
  const bool existed = ::lstat(target_.c_str(), &dst_st) == 0;
  const bool absent = !existed && errno == ENOENT;
  // Anything but a regular file or no file at all, a path that cannot be
  // looked at, and a file that may not be written, are left to CopyFile,
  // which reports them as it always has: the folder's permission to replace
  // a file is not the file's permission to be written.
  if ((existed && !S_ISREG(dst_st.st_mode)) || (!existed && !absent) || target_.empty() ||
      target_.back() == '/' ||
      (existed && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0)) {
    CopyInPlace(srcName);
    return;
  }

  ScopedFd src(OpenRetrying(srcName, O_RDONLY | O_CLOEXEC, 0));
  if (src.get() < 0) {
    result_.err = Error::FromErrno("open", srcName, errno);
    return;
  }
  struct stat src_st;
  if (::fstat(src.get(), &src_st) != 0) {
    result_.err = Error::FromErrno("stat", srcName, errno);
    return;
  }

  // O_EXCL with O_NOFOLLOW: the staging file is always one this copy made,
  // never something that a link at its name would lead to.
  const std::string staging = StagingName(target_);
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  ScopedFd out(OpenRetrying(staging, kFlags, existed ? 0600 : src_st.st_mode & 07777));
  if (out.get() < 0) {
    // The folder's refusal is the destination's when there is none yet.
    if (!existed) {
      result_.err = Error::FromErrno("open", dstName, errno);
      return;
    }
    CopyInPlace(srcName);
    return;
  }
  staging_ = staging;
  if (existed && !TakeOwnerAndMode(out.get(), dst_st)) {
    out.Close();
    Discard();
    CopyInPlace(srcName);
    return;
  }
  result_.created = !existed;
  result_.err = CopyContent(src.get(), srcName, out.get(), dstName, &result_.written);
  if (result_.err.ok() && SyncRetrying(out.get()) != 0) {
    result_.err = Error::FromErrno("fsync", dstName, errno);
  }
  if (!result_.err.ok()) Discard();
}

StagedCopy::~StagedCopy() { Discard(); }

Error StagedCopy::Place() {
  if (staging_.empty()) return Error();
  if (::rename(staging_.c_str(), target_.c_str()) != 0) {
    const Error err = Error::FromErrno("rename", dst_name_, errno);
    Discard();
    return err;
  }
  staging_.clear();
  return SyncFolder(FolderOf(target_));
}

void StagedCopy::CopyInPlace(const std::string& srcName) {
  result_ = CopyFile(dst_name_, srcName);
  if (!result_.err.ok()) {
    // A truncated program or configuration would fail at every later start
    // instead of being laid out anew.
    if (result_.created) (void)::unlink(dst_name_.c_str());
    return;
  }
  // Only a regular file is opened again: opening a device may do more than
  // give a descriptor.
  struct stat st;
  if (::stat(dst_name_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  ScopedFd dst(OpenRetrying(dst_name_, O_RDONLY | O_CLOEXEC | O_NOCTTY, 0));
  if (dst.get() >= 0 && SyncRetrying(dst.get()) != 0) {
    result_.err = Error::FromErrno("fsync", dst_name_, errno);
  }
}

void StagedCopy::Discard() {
  if (staging_.empty()) return;
  (void)::unlink(staging_.c_str());
  staging_.clear();
}

}  // namespace kelto::fsops

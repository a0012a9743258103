#include "fsops/staged_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>

#include "fsops/lexical_path.h"
#include "fsops/path_check.h"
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

// How many other names a copy tries when its own staging name is taken.
constexpr int kOtherNames = 64;

std::string StagingName(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  return (slash == std::string::npos ? "" : target.substr(0, slash + 1)) + "." + name +
         ".kelto-tmp";
}

// Another staging name beside `target`, for when its own is taken: short,
// so that it fits where the own one is too long, and unlike any earlier
// one of this process.
std::string OtherStagingName(const std::string& target) {
  static std::atomic<uint64_t> counter{0};
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t x = (static_cast<uint64_t>(::getpid()) << 40) ^ (counter++ << 24) ^
               static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30);
  x = (x ^ (x >> 31)) * 0x9E3779B97F4A7C15ULL;
  char tail[24];
  std::snprintf(tail, sizeof tail, ".kelto-tmp-%08x", static_cast<unsigned>(x >> 32));
  const size_t slash = target.rfind('/');
  return (slash == std::string::npos ? "" : target.substr(0, slash + 1)) + tail;
}

// Makes the staging file for `target` with `mode`, at its own staging name
// or, where that is taken or too long, at another; `name` is set to the
// last name tried, and `err` to the errno value of a failure. O_EXCL with
// O_NOFOLLOW: the staging file is always one this copy made, never
// something that a link at its name would lead to. A name that is taken,
// or too long, is the name's fault alone: another one is tried.
UniqueFd OpenStagingFile(const std::string& target, mode_t mode, std::string* name, int* err) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  *name = StagingName(target);
  int fd = OpenRetrying(*name, kFlags, mode);
  *err = errno;
  for (int other = 0; fd < 0 && (*err == EEXIST || *err == ENAMETOOLONG) && other < kOtherNames;
       ++other) {
    *name = OtherStagingName(target);
    fd = OpenRetrying(*name, kFlags, mode);
    *err = errno;
  }
  return UniqueFd(fd);
}

// Whether `folder` is reached without following a symbolic link: the folder
// as named, not one elsewhere that a link leads to.
bool NoLinkOnTheWay(const std::string& folder) {
  const std::string clean = CleanLexically(folder);
  for (size_t end = 1; end <= clean.size(); ++end) {
    if (end != clean.size() && clean[end] != '/') continue;
    struct stat st;
    if (::lstat(clean.substr(0, end).c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

// Removes what an interrupted copy to `target` left at its staging name: a
// regular file there, where the copy itself would have made it. Only for
// a destination named as it is, in a folder named as it is: the staging
// name beside a link's target, or in a folder that a link leads to, is in
// someone else's folder, and what lies there is theirs. Whatever else lies
// at the name (a folder, a link, another user's file in a sticky folder)
// stays; the copy then takes another name.
void RemoveLeftover(const std::string& dstName, const std::string& target) {
  if (target != dstName || !NoLinkOnTheWay(FolderOf(target))) return;
  const std::string staging = StagingName(target);
  struct stat st;
  if (::lstat(staging.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(staging.c_str());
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
  UniqueFd dir(OpenRetrying(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (dir.get() < 0 || (SyncRetrying(dir.get()) != 0 && errno != EINVAL)) {
    return Error::FromErrno("fsync", folder, errno);
  }
  return Error();
}

}  // namespace

StagedCopy::StagedCopy(const std::string& dstName, const std::string& srcName)
    : dst_name_(dstName) {
  if (Error err = CheckPath("open", srcName); !err.ok()) {
    result_.err = err;
    return;
  }
  if (Error err = CheckPath("open", dstName); !err.ok()) {
    result_.err = err;
    return;
  }
  target_ = FinalTarget(dstName);
  // What an interrupted copy left, before anything can fail.
  if (!target_.empty() && target_.back() != '/') RemoveLeftover(dstName, target_);
  struct stat dst_st;
  const bool existed = ::lstat(target_.c_str(), &dst_st) == 0;
  const bool absent = !existed && errno == ENOENT;
  // Anything but a regular file or no file at all, a path that cannot be
  // looked at, and a file that may not be written, are left to CopyFile,
  // which reports them as for any copy: the folder's permission to replace
  // a file is not the file's permission to be written.
  if ((existed && !S_ISREG(dst_st.st_mode)) || (!existed && !absent) || target_.empty() ||
      target_.back() == '/' ||
      (existed && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0)) {
    CopyInPlace(srcName);
    return;
  }
  Stage(srcName, existed ? &dst_st : nullptr);
}

void StagedCopy::Stage(const std::string& srcName, const struct stat* replaced) {
  UniqueFd src(OpenRetrying(srcName, O_RDONLY | O_CLOEXEC, 0));
  if (src.get() < 0) {
    result_.err = Error::FromErrno("open", srcName, errno);
    return;
  }
  struct stat src_st;
  if (::fstat(src.get(), &src_st) != 0) {
    result_.err = Error::FromErrno("stat", srcName, errno);
    return;
  }
  std::string staging;
  int err = 0;
  UniqueFd out = OpenStagingFile(target_, replaced ? 0600 : src_st.st_mode & 07777, &staging, &err);
  if (!out.valid()) {
    if (err == EEXIST || err == ENAMETOOLONG) {
      result_.err = Error::FromErrno("open", staging, err);
    } else if (replaced == nullptr) {
      // The folder's refusal of a new file is the destination's when there
      // is none yet: creating it in place would be refused alike.
      result_.err = Error::FromErrno("open", dst_name_, err);
    } else {
      CopyInPlace(srcName);
    }
    return;
  }
  staging_ = staging;
  if (replaced != nullptr && !TakeOwnerAndMode(out.get(), *replaced)) {
    out.Close();
    Discard();
    CopyInPlace(srcName);
    return;
  }
  result_.created = replaced == nullptr;
  result_.err = CopyContent(src.get(), srcName, out.get(), dst_name_, &result_.written);
  if (result_.err.ok() && SyncRetrying(out.get()) != 0) {
    result_.err = Error::FromErrno("fsync", dst_name_, errno);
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
  UniqueFd dst(OpenRetrying(dst_name_, O_RDONLY | O_CLOEXEC | O_NOCTTY, 0));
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

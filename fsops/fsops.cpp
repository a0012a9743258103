#include "fsops/fsops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fsops/posix_file.h"

namespace kelto::fsops {

namespace {

// Whether `path` (ending in no slash) names a directory, following links.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes one directory; `shown` is the path for the error text. A directory
// already standing there, made by us earlier or by someone else meanwhile,
// is success; anything else standing there is ENOTDIR.
Error MakeOneDirectory(const std::string& path, mode_t perm, const std::string& shown) {
  if (::mkdir(path.c_str(), perm) == 0) return Error();
  int err = errno;
  if (err == EEXIST) {
    if (IsDirectory(path)) return Error();
    err = ENOTDIR;
  }
  return Error::FromErrno("mkdir", shown, err);
}

}  // namespace

std::pair<bool, Error> PathExists(const std::string& path) {
  if (HasNul(path)) return {false, InvalidPath("stat", path)};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {true, Error()};
  int err = errno;
  if (err == ENOENT) return {false, Error()};
  return {false, Error::FromErrno("stat", path, err)};
}

CopyResult CopyFile(const std::string& dstName, const std::string& srcName) {
  if (HasNul(srcName)) return {0, InvalidPath("open", srcName)};
  if (HasNul(dstName)) return {0, InvalidPath("open", dstName)};

  UniqueFd src(OpenRetrying(srcName, O_RDONLY | O_CLOEXEC, 0));
  if (src.get() < 0) return {0, Error::FromErrno("open", srcName, errno)};

  // The status of the open descriptor is that of the object the name led to
  // when it was opened, so a rename in between cannot hand us another file's
  // bits.
  struct stat src_st;
  if (::fstat(src.get(), &src_st) != 0) return {0, Error::FromErrno("stat", srcName, errno)};
  const mode_t mode = src_st.st_mode & 07777;

  // No O_TRUNC: a destination that cannot be filled anew (the source fails
  // half way) keeps its bytes beyond what was written. Creating exclusively
  // first tells a new destination from an existing one; either way the file
  // is opened as O_WRONLY | O_CREAT would open it. O_NONBLOCK keeps a FIFO
  // or device at the destination from holding the copy; a regular file
  // ignores it.
  CopyResult result;
  constexpr int kFlags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  UniqueFd dst(OpenRetrying(dstName, kFlags | O_EXCL, mode));
  result.created = dst.get() >= 0;
  if (!result.created && errno == EEXIST) dst = UniqueFd(OpenRetrying(dstName, kFlags, mode));
  if (dst.get() < 0) return {0, Error::FromErrno("open", dstName, errno), false};

  // Whether the cut after the copy applies: only a regular file has a length
  // to cut; a device or pipe as the destination is simply written to.
  struct stat dst_st;
  const bool dst_regular = ::fstat(dst.get(), &dst_st) == 0 && S_ISREG(dst_st.st_mode);

  // A copy of a file onto itself (the same name, a hard link, a symbolic
  // link) needs no special case: each piece is written back where it was
  // read from, and the cut at the end is at the file's own length.
  result.err = CopyContent(src.get(), srcName, dst.get(), dstName, &result.written);
  // Once the whole source is in place, drop whatever an older, longer
  // destination still holds beyond it, so no stale tail survives.
  if (result.err.ok() && dst_regular && ::ftruncate(dst.get(), result.written) != 0) {
    result.err = Error::FromErrno("truncate", dstName, errno);
  }
  dst.Close();
  src.Close();
  return result;
}

Error RemoveFile(const std::string& path) {
  if (HasNul(path)) return InvalidPath("unlink", path);
  if (::unlink(path.c_str()) != 0) return Error::FromErrno("unlink", path, errno);
  return Error();
}

Error MkDirIfNotExist(const std::string& path, uint32_t perm) {
  if (HasNul(path)) return InvalidPath("mkdir", path);
  // A failed question (a search permission missing, a regular file where a
  // parent should be) is not an answer: creating shows what really stands in
  // the way.
  if (PathExists(path).first) return Error();

  // Trailing slashes name the same directory; without them the last
  // component is `path` itself and its parents end at each slash before it.
  std::string target = path;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  if (target.empty()) return Error::FromErrno("mkdir", path, ENOENT);

  const mode_t mode = static_cast<mode_t>(perm) & 07777;
  // Each prefix ending before a slash, then the whole path. Empty prefixes
  // (a leading slash, doubled slashes) are skipped.
  for (size_t slash = target.find('/', 1); slash != std::string::npos;
       slash = target.find('/', slash + 1)) {
    if (target[slash - 1] == '/') continue;
    const std::string parent = target.substr(0, slash);
    Error parent_err = MakeOneDirectory(parent, mode, parent);
    if (!parent_err.ok()) return parent_err;
  }
  return MakeOneDirectory(target, mode, path);
}

}  // namespace kelto::fsops

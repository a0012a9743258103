#include "fsops/fsops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

namespace kelto::fsops {

namespace {

// Big enough that a program file of a few megabytes takes a few dozen
// system calls, small enough to live on the heap for one call only.
constexpr size_t kCopyBufferSize = 128 * 1024;

// A std::string may hold a NUL byte that the C interface would silently take
// as the end of the path; such a path names something else, so it is refused.
bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// The error for such a path, with each NUL shown as "\0" so that the text
// stays one printable line.
Error InvalidPath(std::string_view op, const std::string& path) {
  std::string shown = path;
  for (size_t at = shown.find('\0'); at != std::string::npos; at = shown.find('\0', at + 2)) {
    shown.replace(at, 1, "\\0");
  }
  return Error::FromErrno(op, shown, EINVAL);
}

// Closes `fd` on every way out of the function that opened it. A failed close
// is not reported: the data has either been written already or its write
// failure has been returned.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { Close(); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

int OpenRetrying(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all `size` bytes, going on after short writes. On failure returns
// the errno of the failed write, with `*written` counting what did get out.
int WriteAll(int fd, const char* data, size_t size, int64_t* written) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<size_t>(n);
    *written += n;
  }
  return 0;
}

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

  ScopedFd src(OpenRetrying(srcName, O_RDONLY | O_CLOEXEC, 0));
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
  ScopedFd dst(OpenRetrying(dstName, kFlags | O_EXCL, mode));
  result.created = dst.get() >= 0;
  if (!result.created && errno == EEXIST) dst = ScopedFd(OpenRetrying(dstName, kFlags, mode));
  if (dst.get() < 0) return {0, Error::FromErrno("open", dstName, errno), false};

  // Whether the cut after the copy applies: only a regular file has a length
  // to cut; a device or pipe as the destination is simply written to.
  struct stat dst_st;
  const bool dst_regular = ::fstat(dst.get(), &dst_st) == 0 && S_ISREG(dst_st.st_mode);

  // A copy of a file onto itself (the same name, a hard link, a symbolic
  // link) needs no special case: each piece is written back where it was
  // read from, and the cut at the end is at the file's own length.
  std::unique_ptr<char[]> buf(new char[kCopyBufferSize]);
  for (;;) {
    ssize_t n = ::read(src.get(), buf.get(), kCopyBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.err = Error::FromErrno("read", srcName, errno);
      break;
    }
    if (n == 0) {
      // The whole source is in place: drop whatever an older, longer
      // destination still holds beyond it, so no stale tail survives.
      if (dst_regular && ::ftruncate(dst.get(), result.written) != 0) {
        result.err = Error::FromErrno("truncate", dstName, errno);
      }
      break;
    }
    int err = WriteAll(dst.get(), buf.get(), static_cast<size_t>(n), &result.written);
    if (err != 0) {
      result.err = Error::FromErrno("write", dstName, err);
      break;
    }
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

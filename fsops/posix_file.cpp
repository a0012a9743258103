#include "fsops/posix_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace kelto::fsops {

namespace {

// Big enough that a program file of a few megabytes takes a few dozen
// system calls, small enough to live on the heap for one call only.
constexpr size_t kCopyBufferSize = 128 * 1024;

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

}  // namespace

int OpenRetrying(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Error CopyContent(int src, const std::string& srcName, int dst, const std::string& dstName,
                  int64_t* written) {
  std::unique_ptr<char[]> buf(new char[kCopyBufferSize]);
  for (;;) {
    ssize_t n = ::read(src, buf.get(), kCopyBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read", srcName, errno);
    }
    if (n == 0) return Error();
    int err = WriteAll(dst, buf.get(), static_cast<size_t>(n), written);
    if (err != 0) return Error::FromErrno("write", dstName, err);
  }
}

}  // namespace kelto::fsops

#include "fsops/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kelto::fsops {

Error ReadWholeFile(const std::string& path, std::string* out) {
  if (path.find('\0') != std::string::npos) return Error::FromErrno("open", path, EINVAL);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  std::string content;
  char buf[64 * 1024];
  Error err;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::FromErrno("read", path, errno);
      break;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (err.ok()) *out = std::move(content);
  return err;
}

}  // namespace kelto::fsops

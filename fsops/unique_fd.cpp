#include "fsops/unique_fd.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kelto::fsops {

UniqueFd::~UniqueFd() { Close(); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

int UniqueFd::Release() { return std::exchange(fd_, -1); }

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  // Linux frees the descriptor even when close reports an error (EINTR
  // included), so it is never retried.
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

}  // namespace kelto::fsops

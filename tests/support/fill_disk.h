// Fills what is left of a file system with one file, as a full log volume is
// made in the tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace kelto::testing {

// Writes `file` until a write fails; returns that write's errno (ENOSPC for
// a full file system), or the open's when the file cannot be made.
inline int FillDisk(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const std::string block(64 * 1024, 'z');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  const int err = errno;
  ::close(fd);
  return err;
}

}  // namespace kelto::testing

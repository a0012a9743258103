// What the file operations of fsops share on top of the POSIX interface: a
// descriptor that closes itself, opening through EINTR, the refusal of paths
// with a NUL byte, and the streaming of one file's content into another.
// Internal to fsops.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fsops/error.h"

namespace kelto::fsops {

// Closes its descriptor on every way out of the scope that opened it. A
// failed close is not reported: the data has either been written already or
// its write failure has been returned.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { Close(); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ScopedFd& operator=(ScopedFd&& other) noexcept;
  int get() const { return fd_; }
  void Close();

 private:
  int fd_;
};

// open(2), tried again when a signal interrupts it.
int OpenRetrying(const std::string& path, int flags, mode_t mode);

// A std::string may hold a NUL byte that the C interface would silently take
// as the end of the path; such a path names something else, so it is refused.
bool HasNul(const std::string& path);

// The error for such a path, with each NUL shown as "\0" so that the text
// stays one printable line.
Error InvalidPath(std::string_view op, const std::string& path);

// Reads `src` from where it stands to its end and writes every piece to
// `dst`, through one buffer of fixed size. `*written` counts the bytes
// written. The error is the first read failure ("read SRCNAME: reason") or
// write failure ("write DSTNAME: reason"); the end of the source is none.
Error CopyContent(int src, const std::string& srcName, int dst, const std::string& dstName,
                  int64_t* written);

}  // namespace kelto::fsops

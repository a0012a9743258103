#include "fsops/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "fsops/path_check.h"
#include "fsops/unique_fd.h"

namespace kelto::fsops {

namespace {

constexpr size_t kFirstChunk = 64 * 1024;

enum class Filled { kFull, kEnd, kWouldWait, kFailed };

// Reads from `fd` into buf[*used, cap) until it is full, the file ends, or
// (kFailed, errno set) a read fails. A file that is not regular never makes
// it wait (kWouldWait).
Filled Fill(int fd, char* buf, size_t cap, size_t* used) {
  while (*used < cap) {
    ssize_t n = ::read(fd, buf + *used, cap - *used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN ? Filled::kWouldWait : Filled::kFailed;
    }
    if (n == 0) return Filled::kEnd;
    *used += static_cast<size_t>(n);
  }
  return Filled::kFull;
}

Error TooLarge(const std::string& path, size_t max_size) {
  return Error::Make("read " + path + ": file too large (the limit is " + std::to_string(max_size) +
                     " bytes)");
}

// Reads the rest of `fd` into `content`. One byte more than may be kept
// tells a file over the limit from one at it. A regular file's size is
// known, so it is read into one buffer of that size and one byte (to see its
// end); any other file into one buffer of the limit and one byte, of which
// only what is read becomes resident, or, without a limit, into a buffer that
// grows by half.
Error ReadAll(int fd, const std::string& path, size_t size, bool regular, size_t max_size,
              std::string* content) {
  const size_t most = max_size == kNoSizeLimit ? max_size : max_size + 1;
  size_t used = 0;
  Filled filled;
  if (!regular && max_size != kNoSizeLimit) {
    std::unique_ptr<char[]> buf(new char[most]);
    filled = Fill(fd, buf.get(), most, &used);
    if (filled == Filled::kEnd) content->assign(buf.get(), used);
  } else {
    content->resize(regular ? std::min(size + 1, most) : std::min(kFirstChunk, most));
    for (;;) {
      filled = Fill(fd, content->data(), content->size(), &used);
      if (filled != Filled::kFull || content->size() == most) break;
      // Grown by half rather than doubled, and never past the limit.
      content->resize(std::min(content->size() + std::max(content->size() / 2, kFirstChunk), most));
    }
    content->resize(used);
  }
  switch (filled) {
    case Filled::kEnd:
      return Error();
    case Filled::kFull:
      return TooLarge(path, max_size);
    case Filled::kWouldWait:
      return Error::Make("read " + path + ": no input ready (not a regular file)");
    case Filled::kFailed:
      break;
  }
  return Error::FromErrno("read", path, errno);
}

}  // namespace

Error ReadWholeFile(const std::string& path, std::string* out, size_t max_size) {
  if (Error err = CheckPath("open", path); !err.ok()) return err;
  // Non-blocking: neither opening a FIFO without a writer nor reading one
  // with a silent writer may hold the launcher up. Opening a terminal does
  // not make it the launcher's controlling terminal.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return Error::FromErrno("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno("read", path, errno);
  const bool regular = S_ISREG(st.st_mode);
  const size_t size = regular && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  if (size > max_size) return TooLarge(path, max_size);
  std::string content;
  try {
    if (Error err = ReadAll(fd.get(), path, size, regular, max_size, &content); !err.ok())
      return err;
  } catch (const std::bad_alloc&) {
    return Error::FromErrno("read", path, ENOMEM);
  } catch (const std::length_error&) {
    return Error::FromErrno("read", path, ENOMEM);
  }
  *out = std::move(content);
  return Error();
}

}  // namespace kelto::fsops

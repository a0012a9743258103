#include "launcher/child_relay.h"

#include <unistd.h>

#include <cerrno>

namespace kelto {

void RelayOutput(int fd, ByteWriter& logger) {
  char buf[kRelayChunk];
  bool writing = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, kRelayChunk);
    if (n < 0 && errno == EINTR) continue;
    // A pipe's read end reports no error but EINTR; should one ever come,
    // closing the read end below still lets the child end (its writes fail).
    if (n <= 0) break;
    if (!writing) continue;
    WriteResult r = logger.Write({buf, static_cast<size_t>(n)});
    if (!r.err.ok() || r.written < n) writing = false;
  }
  ::close(fd);
}

}  // namespace kelto

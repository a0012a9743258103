#include "launcher/child_runner/child_relay.h"

#include <unistd.h>

#include <cerrno>

namespace kelto {

void RelayOutput(fsops::UniqueFd fd, ByteWriter& logger) {
  char buf[kRelayChunk];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, kRelayChunk);
    if (n < 0 && errno == EINTR) continue;
    // A pipe's read end reports no error but EINTR; should one ever come,
    // closing the read end below still lets the child end (its writes fail).
    if (n <= 0) break;
    // What the writer makes of the bytes is its own business: a failed
    // write costs only these bytes, and the next read is offered all the
    // same, so a log that cannot be written never holds the child up.
    try {
      (void)logger.Write({buf, static_cast<size_t>(n)});
    } catch (...) {
      // A writer that could not even allocate lost this read; the relay,
      // a thread of PID 1, must not end the launcher over it. This is the
      // one place where a writer's exception is caught.
    }
  }
}

}  // namespace kelto

// The byte-stream writer that a child's merged output is relayed into: the
// child runner writes into it and the log writer is one, so it lives below
// both.
#pragma once

#include <cstdint>
#include <span>

#include "fsops/error.h"

namespace kelto {

struct WriteResult {
  int64_t written = 0;  // bytes taken, 0 to data.size()
  Error err;            // empty on success
};

// A sink for bytes. The child runner only ever calls Write; it never closes a
// writer. Implementations decide for themselves whether they are thread-safe.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Takes `data`; a success takes all of it. A failure reports how many bytes
  // were taken before it.
  virtual WriteResult Write(std::span<const char> data) = 0;
};

}  // namespace kelto

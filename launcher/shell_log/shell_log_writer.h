// ShellLogWriter: the size-rotating log file of one service.
//
// The active file is kept under a size limit; a write that would pass it
// first renames the active file to a time-stamped backup beside it and starts
// a new one. A housekeeping thread of the writer's own deletes backups beyond
// a count or an age and gzips the rest, never blocking a write.
//
// Thread-safe: writes are serialised by the writer's own lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "launcher/byte_writer.h"
#include "launcher/config.h"

namespace kelto {

class ShellLogWriter : public ByteWriter {
 public:
  // Takes the six settings unchanged. Touches no file and starts no thread.
  explicit ShellLogWriter(const ShellLogJSON& settings);

  WriteResult Write(std::span<const char> data) override;

  // The active file's path: the configured file, or the default path under
  // $TMPDIR (or "/tmp") when none is configured.
  std::string ActivePath() const;
};

}  // namespace kelto

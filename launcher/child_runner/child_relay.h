// The relay of one run: carries a child's merged output into a writer.
#pragma once

#include <cstddef>

#include "fsops/unique_fd.h"
#include "fsops/byte_writer.h"

namespace kelto {

// The most bytes read, and so handed to the writer, at a time.
inline constexpr size_t kRelayChunk = 32768;

// Reads `fd` until its end and hands each read, unchanged and in order, to
// `logger` in one Write call, whatever became of the calls before: a write
// that fails or takes fewer bytes loses only those bytes, and the writer
// decides for itself how it recovers. So the relay reads on at the child's
// pace as long as the writer returns, and the child's run still ends.
// Nothing the writer throws leaves the relay (the read's bytes are lost).
// Closes `fd` before returning. Never calls anything but Write on `logger`.
void RelayOutput(fsops::UniqueFd fd, ByteWriter& logger);

}  // namespace kelto

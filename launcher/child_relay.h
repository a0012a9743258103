// The relay of one run: carries a child's merged output into a writer.
#pragma once

#include <cstddef>

#include "launcher/byte_writer.h"

namespace kelto {

// The most bytes read, and so handed to the writer, at a time.
inline constexpr size_t kRelayChunk = 32768;

// Reads `fd` until its end and hands each read, unchanged and in order, to
// `logger` in one Write call. After a write that fails or takes fewer bytes
// the writer gets no further call, but reading (and discarding) goes on, so
// that the child never blocks on a full pipe and its run still ends. Closes
// `fd` before returning. Never calls anything but Write on `logger`.
void RelayOutput(int fd, ByteWriter& logger);

}  // namespace kelto

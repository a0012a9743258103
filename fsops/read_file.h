// Reading a whole file into memory, for the launcher's small files (its
// configuration, the failure page).
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "fsops/error.h"

namespace kelto::fsops {

inline constexpr size_t kNoSizeLimit = std::numeric_limits<size_t>::max();

// Reads all of `path` into `out`, at most `max_size` bytes. On failure `out`
// is left as it was and the error names the failed call: "open PATH:
// reason" or "read PATH: reason" (a directory fails at the read, "is a
// directory"). A path holding a NUL byte is refused with InvalidPath's
// "open PATH: invalid argument". A file of more than `max_size` bytes, and
// an endless one such as /dev/zero, fails with "read PATH: file too large
// (the limit is N bytes)", having read no more than the limit and one byte;
// memory stays within about the bytes kept.
//
// The reader never waits for input: a file that is not a regular file (a
// FIFO, a device) gives what it holds at once, and "read PATH: no input
// ready (not a regular file)" when it would make the reader wait for more
// (a FIFO with a silent writer, a terminal). A FIFO without a writer reads
// as empty.
Error ReadWholeFile(const std::string& path, std::string* out, size_t max_size = kNoSizeLimit);

}  // namespace kelto::fsops

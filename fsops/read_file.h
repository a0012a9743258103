// Reading a whole file into memory, for the launcher's small files (its
// configuration, the failure page).
#pragma once

#include <string>

#include "fsops/error.h"

namespace kelto::fsops {

// Reads all of `path` into `out`. On failure `out` is left as it was and the
// error names the failed call: "open PATH: reason" or "read PATH: reason"
// (a directory fails at the read, "is a directory"). A path holding a NUL
// byte is refused with "invalid argument".
Error ReadWholeFile(const std::string& path, std::string* out);

}  // namespace kelto::fsops

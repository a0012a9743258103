// What the file operations of fsops share on top of the POSIX interface:
// opening through EINTR and the streaming of one file's content into another.
// Internal to fsops.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fsops/error.h"
#include "fsops/path_check.h"
#include "fsops/unique_fd.h"

namespace kelto::fsops {

// open(2), tried again when a signal interrupts it.
int OpenRetrying(const std::string& path, int flags, mode_t mode);

// Reads `src` from where it stands to its end and writes every piece to
// `dst`, through one buffer of fixed size. `*written` counts the bytes
// written. The error is the first read failure ("read SRCNAME: reason") or
// write failure ("write DSTNAME: reason"); the end of the source is none.
Error CopyContent(int src, const std::string& srcName, int dst, const std::string& dstName,
                  int64_t* written);

}  // namespace kelto::fsops

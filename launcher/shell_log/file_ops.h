// The few file operations that the log writer and its housekeeping share:
// writing a whole buffer, and creating a file that
// takes the place of another (its mode bits and owner carried over).
//
// Every descriptor is opened close-on-exec, so that no service child
// inherits a log file. All functions are safe to call from several threads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fsops/error.h"
#include "fsops/unique_fd.h"

namespace kelto::shell_log {

// The mode bits (07777) and owner of a file, as a status query gave them.
struct FileIdentity {
  mode_t mode = 0644;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Writes all `size` bytes of `data` to `fd`, going on after short writes and
// interruptions. `*written` grows by every byte the file took, also when an
// error ends the loop. Returns 0 or the errno that ended it.
int WriteAll(int fd, const char* data, size_t size, int64_t* written);

// Gives the open file `fd` (named `path` in errors) `like`'s owner user and
// group. Changing the owner makes the kernel drop set-user-ID and
// set-group-ID bits, so the file's mode bits are put back afterwards.
Error GiveOwner(int fd, const std::string& path, const FileIdentity& like);

// Creates `path` write-only, emptied if it exists (O_WRONLY|O_CREAT|O_TRUNC),
// with `like.mode` reduced by the umask, and gives it `like`'s owner user and
// group (GiveOwner).
//
// On success `*fd` holds the open file. When creating fails nothing exists
// that was not there before; when a later step fails the created file stays
// on disk (closed) and `*created` tells the caller so.
Error CreateInPlaceOf(const std::string& path, const FileIdentity& like, fsops::UniqueFd* fd,
                      bool* created);

}  // namespace kelto::shell_log

// Starting one child process: what posix_spawn does for a service, in the
// fewest system calls.
#pragma once

#include <sys/types.h>

namespace kelto {

// The descriptors and the process group of a child.
struct ChildSetup {
  // Made the child's descriptor 0, and `output_fd` its 1 and 2, every other
  // descriptor closed (also those without close-on-exec). -1: the caller's
  // descriptors are kept as they are, and only those with close-on-exec
  // are closed. REQUIRES: both above 2 when given.
  int stdin_fd = -1;
  int output_fd = -1;
  // The child leads a new process group of its own.
  bool own_group = false;
};

// Starts `path` with `argv` and `envp` as `setup` says, every signal at its
// default disposition and none blocked, whatever the caller ignores or
// blocks (for a signal the C library reserves for itself, whatever the
// exec leaves). Returns 0 with the child's pid in `pid` once the child has
// begun to execute the program, or the errno value of the failure to
// start: a child that could not execute the program has been collected
// already. Thread-safe; allocates nothing.
int SpawnChild(pid_t* pid, const char* path, char* const argv[], char* const envp[],
               const ChildSetup& setup);

}  // namespace kelto

// What the launcher inherits from whoever started it, put right before
// anything else runs.
//
// A parent can leave a process in states that survive exec and that the
// launcher's design does not expect: SIGCHLD ignored (the system then
// collects ended children by itself, so no wait would ever see a service
// end), a termination signal ignored or blocked (the launcher could not be
// stopped), a stop signal blocked and pending (it must still stop the
// launcher), or descriptor 0, 1 or 2 closed (the first file the launcher opens
// would take that number, and console lines would land in a service's log).
#pragma once

namespace kelto {

// Sets SIGCHLD, SIGTERM, SIGINT and SIGHUP to their default effect and
// SIGPIPE to ignored (a peer that goes away must not end the launcher;
// children get the default back when they start), blocks those four and
// unblocks every other signal, and opens /dev/null on each of descriptors 0,
// 1 and 2 that is not open. The four stay blocked for InitPid1, which takes
// them: one pending since before the start is not lost (unblocked with its
// default effect, a namespace's init would drop it, and any other process
// would end at once).
// REQUIRES: called first in main, before any other thread exists (the mask
// is inherited by every thread made later). Nothing here can fail in a way
// the launcher could report: without even /dev/null, a closed standard
// descriptor is filled with a read-only descriptor of the root directory,
// on which every write fails, as it would have on the closed one.
void ResetInheritedState();

}  // namespace kelto

// What the page server changes for the whole process when it begins to
// serve, and the heap trim after a burst. Serving the page is the launcher's
// last work, which is why the server may set these for everyone.
#pragma once

#include <cstddef>

namespace kelto {

// Raises the soft limit on open files towards `open_files` where the hard
// limit allows (never lowered, never past the hard limit), so that the
// connection limit is not cut short by a small default. A failure is left
// as it is. Returns the soft limit then in force (SIZE_MAX when there is
// none, or it cannot be read), which the server fits its loops and its
// connection limit to.
size_t RaiseOpenFileLimit(size_t open_files);

// Readies the process to serve a large number of connections and to give
// their memory back once they have gone:
//
// - The soft limit on open files is raised towards `open_files`
//   (RaiseOpenFileLimit, whose result this returns).
// - The C library's allocator is tuned to give freed memory back. A
//   thread's heap shrinks only in free(), when the free space at its top
//   exceeds the trim threshold (malloc_trim shrinks only the main heap). So:
//   no fast bins, so that a freed small block merges with its free
//   neighbours at once rather than at a later consolidation that shrinks
//   nothing; a trim threshold of 32 KiB, and no padding kept above a heap
//   that shrinks, or else every thread that served a burst would keep up to
//   256 KiB of it. Only with the GNU C library; elsewhere nothing changes.
//
// Called once, before the server's worker threads start.
size_t PrepareProcessForServing(size_t open_files);

// The descriptors the process has open now; an estimate from above where
// /proc is not mounted (the highest open one, plus one).
size_t OpenDescriptorCount();

// Gives back to the system what the heap holds free: the whole pages inside
// free blocks that lie between blocks in use, and the top of the main heap
// below the trim threshold, which freeing alone leaves resident. Only with
// the GNU C library; elsewhere it does nothing. Thread-safe.
void ReturnFreeMemory();

// Gives back the free top of the calling thread's own heap, which neither
// freeing nor ReturnFreeMemory does while it is under 64 KiB: the C library
// trims a thread's heap only after a free that leaves that much free at its
// top, and malloc_trim leaves the top of such a heap alone. A loop thread
// that served a burst of connections holds up to that much each, resident
// for good; it calls this as it ends. Only with the GNU C library; elsewhere
// it does nothing.
void ReturnThreadHeapTop();

}  // namespace kelto

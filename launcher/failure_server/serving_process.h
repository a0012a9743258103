// What the page server changes for the whole process when it begins to
// serve, and the heap trim after a burst. Serving the page is the launcher's
// last work, which is why the server may set these for everyone.
#pragma once

#include <cstddef>

namespace kelto {

// Raises the soft open-file limit towards `open_files` (never lowered, never
// past the hard limit). Returns the soft limit then in force (SIZE_MAX when
// none, or unreadable).
size_t RaiseOpenFileLimit(size_t open_files);

// RaiseOpenFileLimit(open_files), whose result it returns, and tunes the
// GNU C library's allocator to give freed memory back: a thread's heap
// shrinks only in free(), past the trim threshold. So no fast bins (a freed
// small block merges at once), a 32 KiB threshold and no top padding, or
// every thread that served a burst would keep up to 256 KiB. Called once,
// before the worker threads start.
size_t PrepareProcessForServing(size_t open_files);

// The descriptors the process has open now; an estimate from above where
// /proc is not mounted (the highest open one, plus one).
size_t OpenDescriptorCount();

// Gives back the whole free pages between blocks in use and the main heap's
// top, which freeing alone leaves resident (GNU C library only). Not called
// beside itself: under a sanitizer the C library's allocator it walks may
// not even be set up yet.
void ReturnFreeMemory();

// Gives back the free top of the calling thread's heap, which neither free
// nor malloc_trim does under 64 KiB; each loop thread calls it after a
// burst (GNU C library only).
void ReturnThreadHeapTop();

}  // namespace kelto

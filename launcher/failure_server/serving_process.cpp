#include "launcher/failure_server/serving_process.h"

#include <sys/resource.h>

#include <cstdlib>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kelto {

namespace {

void RaiseOpenFileLimit(size_t wanted) {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return;
  if (limit.rlim_cur == RLIM_INFINITY) return;
  rlim_t target = static_cast<rlim_t>(wanted);
  if (limit.rlim_max != RLIM_INFINITY && target > limit.rlim_max) target = limit.rlim_max;
  if (target <= limit.rlim_cur) return;
  limit.rlim_cur = target;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

void PrepareProcessForServing(size_t open_files) {
  RaiseOpenFileLimit(open_files);
#ifdef __GLIBC__
  ::mallopt(M_MXFAST, 0);
  ::mallopt(M_TRIM_THRESHOLD, 32 * 1024);
  ::mallopt(M_TOP_PAD, 0);
#endif
}

void ReturnFreeMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

void ReturnThreadHeapTop() {
#ifdef __GLIBC__
  // A block of 64 KiB (under the 128 KiB above which blocks are mapped on
  // their own, a bound that stays fixed once the trim threshold is set)
  // comes from the top of this thread's heap; freed, it joins that top,
  // which is then at least 64 KiB and is trimmed down to its last page.
  // Kept in a volatile so that the pair is not left out as having no
  // effect.
  void* volatile block = std::malloc(64 * 1024);
  std::free(block);
#endif
}

}  // namespace kelto

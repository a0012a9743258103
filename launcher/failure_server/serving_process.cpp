#include "launcher/failure_server/serving_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kelto {

size_t RaiseOpenFileLimit(size_t open_files) {
  constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoLimit;
  rlim_t target = static_cast<rlim_t>(open_files);
  if (limit.rlim_max != RLIM_INFINITY && target > limit.rlim_max) target = limit.rlim_max;
  if (target > limit.rlim_cur) {
    rlimit raised = limit;
    raised.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<size_t>(std::min<rlim_t>(limit.rlim_cur, kNoLimit));
}

size_t OpenDescriptorCount() {
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    size_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    // The directory's own descriptor was among them.
    return count > 0 ? count - 1 : 0;
  }
  rlimit limit{};
  size_t bound = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < bound) bound = limit.rlim_cur;
  size_t highest = 0;
  for (size_t fd = 0; fd < bound; ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) highest = fd + 1;
  }
  return highest;
}

size_t PrepareProcessForServing(size_t open_files) {
  size_t limit = RaiseOpenFileLimit(open_files);
#ifdef __GLIBC__
  ::mallopt(M_MXFAST, 0);
  ::mallopt(M_TRIM_THRESHOLD, 32 * 1024);
  ::mallopt(M_TOP_PAD, 0);
#endif
  return limit;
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

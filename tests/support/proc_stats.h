// What /proc tells of a process's memory, CPU use and descriptors: the
// figures that the load test and the cost benchmarks judge the launcher by.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace kelto::testing {

// Sizes in KiB; -1 where the field could not be read.
struct ProcessMemory {
  // /proc/PID/status.
  long vm_rss = -1;    // resident: anonymous + file-backed + shared memory
  long vm_hwm = -1;    // the highest VmRSS so far
  long rss_anon = -1;  // resident anonymous pages: heaps, stacks, private data
  long rss_file = -1;  // resident pages of mapped files (the program, libraries)
  long threads = -1;
  // /proc/PID/smaps_rollup.
  long pss = -1;            // resident, with each shared page divided among its users
  long private_clean = -1;  // resident pages no other process maps
  long private_dirty = -1;
  long shared_clean = -1;  // resident pages other processes map too (libraries)
};

ProcessMemory ReadProcessMemory(pid_t pid);

// User plus system CPU time of all of the process's threads, in clock ticks
// (sysconf(_SC_CLK_TCK) a second); -1 when unreadable.
long CpuTicks(pid_t pid);

// Context switches of all of the process's threads together, voluntary and
// not: every wake-up of a sleeping thread counts one. -1 when unreadable.
long ContextSwitches(pid_t pid);

// Open descriptors of the process; -1 when unreadable.
long OpenDescriptors(pid_t pid);

// The process's descriptors whose /proc/PID/fd link reads `target`
// ("anon_inode:[timerfd]", "anon_inode:[eventpoll]"); nullopt when
// unreadable.
std::optional<std::vector<int>> DescriptorsLinkedTo(pid_t pid, std::string_view target);

// The process's timer descriptors (timerfd) that are armed, that is, that
// will wake a thread of it; -1 when unreadable.
long ArmedTimers(pid_t pid);

}  // namespace kelto::testing

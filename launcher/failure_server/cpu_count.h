// How many CPUs the process may keep busy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelto {

// The CPUs this process may run on (its affinity mask), lowered to the
// cgroup CPU quota where one is set, rounded up; at least 1.
int UsableCpuCount();

// The CPUs the calling thread may run on (its affinity mask), in order;
// empty when the system does not tell (a mask beyond CPU_SETSIZE).
std::vector<int> AffinityCpus();

// The CPU limit that the cgroup quota sets for a process whose
// /proc/self/cgroup reads `proc_self_cgroup`, with the cgroup file systems
// mounted under `cgroup_root` (normally "/sys/fs/cgroup"): quota divided by
// period, rounded up. Looks at cgroup v2 "cpu.max" ("max PERIOD" or "QUOTA
// PERIOD") of the process's cgroup and its ancestors, and at cgroup v1
// "cpu.cfs_quota_us" / "cpu.cfs_period_us" (quota -1: none) of the cpu
// controller, both at the process's cgroup path and at the mount's root (a
// container sees its own cgroup there). The smallest limit found wins; 0 when
// none is set or nothing can be read.
int CgroupCpuLimit(const std::string& cgroup_root, std::string_view proc_self_cgroup);

}  // namespace kelto

#include "launcher/failure_server/serving/cpu_count.h"

#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kelto {

namespace {

namespace fs = std::filesystem;

// The first line of a small control file; empty when it cannot be read.
std::string ReadControlFile(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return line;
}

// CPUs granted by a quota of `quota` per `period`, rounded up; 0 for none.
int LimitFromQuota(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return 0;
  int64_t cpus = (quota + period - 1) / period;
  return cpus > 4096 ? 4096 : static_cast<int>(cpus);
}

// cgroup v2: "max PERIOD" (no limit) or "QUOTA PERIOD".
int LimitFromCpuMax(const fs::path& dir) {
  std::istringstream in(ReadControlFile(dir / "cpu.max"));
  std::string quota;
  int64_t period = 0;
  if (!(in >> quota >> period) || quota == "max") return 0;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(quota.data(), quota.data() + quota.size(), value);
  if (ec != std::errc() || end != quota.data() + quota.size()) return 0;
  return LimitFromQuota(value, period);
}

// cgroup v1: cpu.cfs_quota_us (-1: no limit) and cpu.cfs_period_us.
int LimitFromCfs(const fs::path& dir) {
  std::istringstream quota_in(ReadControlFile(dir / "cpu.cfs_quota_us"));
  std::istringstream period_in(ReadControlFile(dir / "cpu.cfs_period_us"));
  int64_t quota = 0;
  int64_t period = 0;
  if (!(quota_in >> quota) || !(period_in >> period)) return 0;
  return LimitFromQuota(quota, period);
}

// `cgroup_path` ("/a/b") below `base`, kept inside it whatever it holds.
fs::path Below(const fs::path& base, std::string_view cgroup_path) {
  fs::path relative = fs::path(std::string(cgroup_path)).relative_path().lexically_normal();
  if (relative.empty() || *relative.begin() == "..") return base;
  return base / relative;
}

void Lower(int* limit, int candidate) {
  if (candidate > 0 && (*limit == 0 || candidate < *limit)) *limit = candidate;
}

}  // namespace

int CgroupCpuLimit(const fs::path& cgroup_root, std::string_view proc_self_cgroup) {
  int limit = 0;
  std::istringstream lines{std::string(proc_self_cgroup)};
  std::string line;
  while (std::getline(lines, line)) {
    // "ID:CONTROLLERS:PATH"; the path may itself hold colons.
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = std::string_view(line).substr(second + 1);

    if (line.substr(0, first) == "0" && controllers.empty()) {
      // cgroup v2, mounted at the root or, beside v1, at "unified". Every
      // ancestor's quota bounds the process too.
      for (const fs::path& mount : {cgroup_root, cgroup_root / "unified"}) {
        for (fs::path dir = Below(mount, path);; dir = dir.parent_path()) {
          Lower(&limit, LimitFromCpuMax(dir));
          if (dir == mount || dir == dir.parent_path()) break;
        }
      }
      continue;
    }
    std::istringstream names(controllers);
    std::string name;
    bool has_cpu = false;
    while (std::getline(names, name, ',')) has_cpu |= name == "cpu";
    if (!has_cpu) continue;
    for (const fs::path& mount : {cgroup_root / controllers, cgroup_root / "cpu",
                                  cgroup_root / "cpu,cpuacct", cgroup_root / "cpuacct,cpu"}) {
      Lower(&limit, LimitFromCfs(Below(mount, path)));
      Lower(&limit, LimitFromCfs(mount));
    }
  }
  return limit;
}

std::vector<int> AffinityCpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

int UsableCpuCount() {
  int cpus = static_cast<int>(AffinityCpus().size());
  if (cpus <= 0) {
    // A mask beyond CPU_SETSIZE, or no answer: the configured processors.
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    cpus = online > 0 ? static_cast<int>(online) : 1;
  }
  std::ifstream self("/proc/self/cgroup");
  std::stringstream content;
  content << self.rdbuf();
  int quota = CgroupCpuLimit("/sys/fs/cgroup", content.str());
  if (quota > 0 && quota < cpus) cpus = quota;
  return cpus > 0 ? cpus : 1;
}

}  // namespace kelto

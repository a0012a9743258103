#include "launcher/failure_server/cpu_count.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "fsops/lexical_path.h"
#include "fsops/read_file.h"

namespace kelto {

namespace {

// The words of the first line of a small control file, split at blanks; none
// when it cannot be read.
std::vector<std::string> ControlFileWords(const std::string& path) {
  std::string text;
  if (!fsops::ReadWholeFile(path, &text, 4096).ok()) return {};
  text.resize(std::min(text.find('\n'), text.size()));
  std::vector<std::string> words;
  for (size_t begin = 0; (begin = text.find_first_not_of(" \t\r", begin)) != std::string::npos;) {
    const size_t end = std::min(text.find_first_of(" \t\r", begin), text.size());
    words.push_back(text.substr(begin, end - begin));
    begin = end;
  }
  return words;
}

// The integer `word` begins with, or is when `whole`; 0 when none.
int64_t IntOf(std::string_view word, bool whole) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  return ec == std::errc() && (!whole || end == word.data() + word.size()) ? value : 0;
}

// CPUs granted by a quota of `quota` per `period`, rounded up; 0 for none.
int LimitFromQuota(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<int>(std::min<int64_t>((quota + period - 1) / period, 4096));
}

// cgroup v2: "QUOTA PERIOD", or "max PERIOD" for none.
int LimitFromCpuMax(const std::string& dir) {
  const std::vector<std::string> words = ControlFileWords(dir + "/cpu.max");
  return words.size() < 2 ? 0 : LimitFromQuota(IntOf(words[0], true), IntOf(words[1], false));
}

// cgroup v1: cpu.cfs_quota_us (-1 for none) and cpu.cfs_period_us.
int LimitFromCfs(const std::string& dir) {
  const std::vector<std::string> quota = ControlFileWords(dir + "/cpu.cfs_quota_us");
  const std::vector<std::string> period = ControlFileWords(dir + "/cpu.cfs_period_us");
  if (quota.empty() || period.empty()) return 0;
  return LimitFromQuota(IntOf(quota[0], false), IntOf(period[0], false));
}

// `cgroup_path` ("/a/b") below `base`, kept inside it whatever it holds.
std::string Below(const std::string& base, std::string_view cgroup_path) {
  const size_t first = cgroup_path.find_first_not_of('/');
  if (first == std::string_view::npos) return base;
  const std::string relative = fsops::CleanLexically(cgroup_path.substr(first));
  if (relative == "." || relative == ".." || relative.starts_with("../")) return base;
  return base + "/" + relative;
}

// The directory that holds `dir`; "/" for "/" itself.
std::string Parent(const std::string& dir) {
  const size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return dir;
  return slash == 0 ? "/" : dir.substr(0, slash);
}

void Lower(int* limit, int candidate) {
  if (candidate > 0 && (*limit == 0 || candidate < *limit)) *limit = candidate;
}

}  // namespace

int CgroupCpuLimit(const std::string& cgroup_root, std::string_view proc_self_cgroup) {
  int limit = 0;
  size_t at = 0;
  while (at < proc_self_cgroup.size()) {
    size_t line_end = proc_self_cgroup.find('\n', at);
    if (line_end == std::string_view::npos) line_end = proc_self_cgroup.size();
    const std::string_view line = proc_self_cgroup.substr(at, line_end - at);
    at = line_end + 1;
    // "ID:CONTROLLERS:PATH"; the path may itself hold colons.
    size_t first = line.find(':');
    size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);

    if (line.substr(0, first) == "0" && controllers.empty()) {
      // cgroup v2, mounted at the root or, beside v1, at "unified". Every
      // ancestor's quota bounds the process too.
      for (const std::string& mount : {cgroup_root, cgroup_root + "/unified"}) {
        for (std::string dir = Below(mount, path);; dir = Parent(dir)) {
          Lower(&limit, LimitFromCpuMax(dir));
          if (dir == mount || dir == Parent(dir)) break;
        }
      }
      continue;
    }
    if (("," + std::string(controllers) + ",").find(",cpu,") == std::string::npos) continue;
    for (const std::string& mount :
         {cgroup_root + "/" + std::string(controllers), cgroup_root + "/cpu",
          cgroup_root + "/cpu,cpuacct", cgroup_root + "/cpuacct,cpu"}) {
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
  std::string content;
  // Unreadable (no /proc): no quota is known.
  (void)fsops::ReadWholeFile("/proc/self/cgroup", &content, 1 << 20);
  int quota = CgroupCpuLimit("/sys/fs/cgroup", content);
  if (quota > 0 && quota < cpus) cpus = quota;
  return cpus > 0 ? cpus : 1;
}

}  // namespace kelto

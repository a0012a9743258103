#include "launcher/failure_server/cpu_count.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "fsops/lexical_path.h"
#include "fsops/read_file.h"
#include "fsops/unique_fd.h"

namespace kelto {

namespace {

// The words of `text`, split at blanks and line ends.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < text.size()) {
    const size_t begin = text.find_first_not_of(" \t\r\n", at);
    if (begin == std::string_view::npos) break;
    const size_t end = std::min(text.find_first_of(" \t\r\n", begin), text.size());
    words.push_back(text.substr(begin, end - begin));
    at = end;
  }
  return words;
}

// The first line of a small control file; empty when it cannot be read. A
// control file is read with one read of a small buffer: it holds a line.
std::string ReadControlFile(const std::string& path) {
  const fsops::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return {};
  std::string_view text(buf, static_cast<size_t>(n));
  return std::string(text.substr(0, text.find('\n')));
}

// The whole of `word` as a decimal integer.
bool ParseInt(std::string_view word, int64_t* value) {
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *value);
  return ec == std::errc() && end == word.data() + word.size();
}

// The leading integer of `word`, as a stream would read it: what follows
// the digits is ignored.
bool ParseLeadingInt(std::string_view word, int64_t* value) {
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *value);
  return ec == std::errc();
}

// CPUs granted by a quota of `quota` per `period`, rounded up; 0 for none.
int LimitFromQuota(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return 0;
  int64_t cpus = (quota + period - 1) / period;
  return cpus > 4096 ? 4096 : static_cast<int>(cpus);
}

// cgroup v2: "max PERIOD" (no limit) or "QUOTA PERIOD".
int LimitFromCpuMax(const std::string& dir) {
  const std::string line = ReadControlFile(dir + "/cpu.max");
  const std::vector<std::string_view> words = Words(line);
  int64_t quota = 0;
  int64_t period = 0;
  if (words.size() < 2 || !ParseLeadingInt(words[1], &period) || words[0] == "max") return 0;
  if (!ParseInt(words[0], &quota)) return 0;
  return LimitFromQuota(quota, period);
}

// cgroup v1: cpu.cfs_quota_us (-1: no limit) and cpu.cfs_period_us.
int LimitFromCfs(const std::string& dir) {
  const std::string quota_line = ReadControlFile(dir + "/cpu.cfs_quota_us");
  const std::string period_line = ReadControlFile(dir + "/cpu.cfs_period_us");
  const std::vector<std::string_view> quota_words = Words(quota_line);
  const std::vector<std::string_view> period_words = Words(period_line);
  int64_t quota = 0;
  int64_t period = 0;
  if (quota_words.empty() || period_words.empty() || !ParseLeadingInt(quota_words[0], &quota) ||
      !ParseLeadingInt(period_words[0], &period)) {
    return 0;
  }
  return LimitFromQuota(quota, period);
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
    bool has_cpu = false;
    for (size_t name = 0; name <= controllers.size();) {
      size_t comma = controllers.find(',', name);
      if (comma == std::string_view::npos) comma = controllers.size();
      has_cpu |= controllers.substr(name, comma - name) == "cpu";
      name = comma + 1;
    }
    if (!has_cpu) continue;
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

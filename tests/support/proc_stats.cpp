/*
 * Reads a process's memory, CPU and descriptor figures from the text files and directories of
 * /proc. ReadProc takes in a whole file and Field picks one number out of it by name; a file that
 * cannot be opened reads as empty text and so ends as -1. ArmedTimers builds on
 * DescriptorsLinkedTo and then reads each timer's fdinfo. The files are read one after another, so
 * the figures of a running process are not one snapshot.
 */
#include "tests/support/proc_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::testing {

namespace {

// The number after "Name:" in a "Name: 1234 kB" file such as status or
// smaps_rollup; -1 when absent.
long Field(const std::string& text, const char* name) {
  // The newline in front ties the name to the start of a line; without it
  // "voluntary_ctxt_switches" would also match inside "nonvoluntary_ctxt_switches".
  std::string key = std::string("\n") + name + ":";
  size_t at = ("\n" + text).find(key);
  if (at == std::string::npos) return -1;
  // The position was found in a copy that is one character longer, hence the -1. For "Pss: 5" the
  // key has 5 characters and is found at 0, so parsing starts at index 4, just after the colon.
  return std::strtol(text.c_str() + at + key.size() - 1, nullptr, 10);
}

std::string ReadProc(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

ProcessMemory ReadProcessMemory(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  std::string status = ReadProc(base + "/status");
  std::string rollup = ReadProc(base + "/smaps_rollup");
  ProcessMemory m;
  m.vm_rss = Field(status, "VmRSS");
  m.vm_hwm = Field(status, "VmHWM");
  m.rss_anon = Field(status, "RssAnon");
  m.rss_file = Field(status, "RssFile");
  m.threads = Field(status, "Threads");
  m.pss = Field(rollup, "Pss");
  m.private_clean = Field(rollup, "Private_Clean");
  m.private_dirty = Field(rollup, "Private_Dirty");
  m.shared_clean = Field(rollup, "Shared_Clean");
  return m;
}

long CpuTicks(pid_t pid) {
  std::string stat = ReadProc("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may hold spaces: count fields after it.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = -1, stime = -1;
  // Field 3 (state) comes first; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtol(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtol(field.c_str(), nullptr, 10);
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

long ContextSwitches(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  long total = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string status = ReadProc(tasks + "/" + entry->d_name + "/status");
    long voluntary = Field(status, "voluntary_ctxt_switches");
    long forced = Field(status, "nonvoluntary_ctxt_switches");
    // A thread may end between the listing and the read; its fields are then -1 and must not lower
    // the total.
    if (voluntary > 0) total += voluntary;
    if (forced > 0) total += forced;
  }
  ::closedir(dir);
  return total;
}

// When `pid` is the calling process, the descriptor that opendir holds is counted too.
long OpenDescriptors(pid_t pid) {
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return -1;
  long count = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

std::optional<std::vector<int>> DescriptorsLinkedTo(pid_t pid, std::string_view target) {
  std::string base = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(base.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<int> found;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char link[256];
    std::string path = base + "/" + entry->d_name;
    ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    // readlink writes no terminating zero, so the comparison goes by the length it returned.
    if (n > 0 && std::string_view(link, static_cast<size_t>(n)) == target) {
      found.push_back(std::atoi(entry->d_name));
    }
  }
  ::closedir(dir);
  return found;
}

long ArmedTimers(pid_t pid) {
  auto timers = DescriptorsLinkedTo(pid, "anon_inode:[timerfd]");
  if (!timers) return -1;
  long armed = 0;
  for (int fd : *timers) {
    // "it_value: (0, 0)" for a disarmed timer.
    std::string info = ReadProc("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    size_t at = info.find("it_value:");
    // 16 is the length of the disarmed text: "it_value: (0, 5000)" differs from it within those
    // characters and counts. A timer closed since the listing has no such text and does not count.
    if (at != std::string::npos && info.compare(at, 16, "it_value: (0, 0)") != 0) ++armed;
  }
  return armed;
}

}  // namespace kelto::testing

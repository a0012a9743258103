// A service for the log writer's end-to-end test: 3.5 MiB of numbered
// 16-byte records in 32 KiB writes, then one line per descriptor it holds
// ("fd N -> target"), after a line "descriptors:".
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void WriteAll(const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) std::exit(1);
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

int main() {
  constexpr unsigned long long kRecords = 7 * 1024 * 1024 / 2 / 16;
  std::string buf;
  for (unsigned long long i = 0; i < kRecords;) {
    buf.clear();
    for (int r = 0; r < 2048 && i < kRecords; ++r, ++i) {
      char rec[32];
      std::snprintf(rec, sizeof rec, "%015llu\n", i);
      buf.append(rec, 16);
    }
    WriteAll(buf);
  }
  std::string fds = "descriptors:\n";
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 1;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    fds += "fd " + std::string(e->d_name) + " -> " + std::string(target, n > 0 ? n : 0) + "\n";
  }
  ::closedir(d);
  WriteAll(fds);
  return 0;
}

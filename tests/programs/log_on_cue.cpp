// A service whose output the test paces:
//   log_on_cue DIR BYTES
// Step i (0, 1, ...) begins once DIR/cue<i> exists and writes BYTES bytes
// (a multiple of 16) of the 16-byte record "step " + i in 10 digits + "\n";
// the service ends once DIR/end exists.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool WriteAll(const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, s.data() + done, s.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string dir = argv[1];
  const unsigned long long bytes = std::strtoull(argv[2], nullptr, 10);
  if (bytes % 16 != 0) return 2;
  const timespec pause{0, 5'000'000};
  for (unsigned long long step = 0;; ++step) {
    const std::string cue = dir + "/cue" + std::to_string(step);
    while (!Exists(cue)) {
      if (Exists(dir + "/end")) return 0;
      ::nanosleep(&pause, nullptr);
    }
    char record[32];
    std::snprintf(record, sizeof record, "step %010llu\n", step);
    std::string out;
    out.reserve(bytes);
    while (out.size() < bytes) out.append(record, 16);
    if (!WriteAll(out)) return 1;
  }
}

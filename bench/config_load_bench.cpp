// Peak memory of loading the configuration as LoadJSON does (the read under
// the size limit, the syntax check, the decoding), against the memory of
// just reading the same file into one buffer of its size, measured in the
// same run. Cases:
//   1. a junk text just under the limit, {"junk":[0,0,0,...]}: a million
//      values that the decoder skips;
//   2. the same junk, 100 MB of it: refused for its size;
//   3. /dev/zero: endless, refused at the limit;
//   4. the packaged configuration, packaging/rel/config.default.json.
// Each case runs in a fresh child process, which resets its peak resident
// memory (VmHWM) to what it holds and reports how far the peak then rose.
//
// Goals: case 1 at most 2 bytes of memory per byte of text (the text itself
// is one); cases 2 and 3 at most twice the limit, whatever the file's size;
// case 4 at most twice the baseline of just reading it (both are a few
// pages).
//
// Usage: config_load_bench [directory] (default: a fresh one under $TMPDIR
// or /tmp). Exit status 0 when every goal is met, 2 when one is missed, 1 on
// an error.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fsops/read_file.h"
#include "launcher/config/config.h"
#include "launcher/config/config_reader.h"

namespace {

namespace fs = std::filesystem;

// A field of /proc/self/status in KiB, read without allocating (the reading
// must not move the figures it reads).
long StatusKiB(const char* field) {
  static char buf[8192];
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* at = std::strstr(buf, field);
  return at == nullptr ? -1 : std::strtol(at + std::strlen(field), nullptr, 10);
}

enum class Work { kNothing, kReadOnly, kLoad };

// In a child: the rise of peak resident memory, in KiB, over the work;
// -1 when the child failed.
long PeakRiseKiB(const fs::path& path, Work work, bool* refused) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(out[0]);
    // The peak starts at what the child holds now (the parent's peak would
    // otherwise count).
    int clear = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (clear < 0 || ::write(clear, "5", 1) != 1) ::_exit(1);
    ::close(clear);
    const long start = StatusKiB("VmRSS:");
    long result[2] = {0, 0};
    if (work == Work::kNothing) {
      // What the measuring itself shows.
    } else if (work == Work::kReadOnly) {
      // The file as one buffer of its size, read in one go: what holding
      // the text costs at the least.
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      size_t size = fd < 0 ? 0 : static_cast<size_t>(fs::file_size(path));
      std::string text(size, '\0');
      size_t got = 0;
      while (fd >= 0 && got < size) {
        ssize_t n = ::read(fd, text.data() + got, size - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (fd >= 0) ::close(fd);
      result[1] = got == size ? 0 : 1;
    } else {
      std::string text;
      kelto::Error err = kelto::fsops::ReadWholeFile(path.string(), &text, kelto::kMaxConfigSize);
      if (err.ok()) {
        kelto::ConfigJSON config;
        err = kelto::DecodeConfig(text, config);
        result[1] = err.ok() ? 0 : 2;
      } else {
        result[1] = 1;
      }
    }
    result[0] = StatusKiB("VmHWM:") - start;
    (void)!::write(out[1], result, sizeof result);
    ::_exit(0);
  }
  ::close(out[1]);
  long result[2] = {-1, 0};
  ssize_t n = ::read(out[0], result, sizeof result);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (n != sizeof result || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  *refused = result[1] == 1;
  return result[0];
}

// Writes {"junk":[0,0,...,0]} of about `size` bytes, in pieces.
bool WriteJunk(const fs::path& path, size_t size) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::fputs("{\"junk\":[0", f);
  const size_t values = size > 12 ? (size - 12) / 2 : 0;
  std::string piece;
  for (int i = 0; i < 4096; ++i) piece += ",0";
  size_t left = values;
  while (left > 0) {
    size_t n = std::min(left, piece.size() / 2);
    std::fwrite(piece.data(), 1, 2 * n, f);
    left -= n;
  }
  std::fputs("]}", f);
  return std::fclose(f) == 0;
}

double MiB(double kib) { return kib / 1024.0; }

struct Outcome {
  bool ok = true;
  bool error = false;
};

// The peak rise that a child doing nothing shows (the system's counts of a
// process's pages lag a little behind); taken off every figure.
long MeasuringOffset() {
  static long offset = [] {
    bool ignored = false;
    long least = -1;
    for (int i = 0; i < 5; ++i) {
      long rise = PeakRiseKiB("/dev/null", Work::kNothing, &ignored);
      if (rise >= 0 && (least < 0 || rise < least)) least = rise;
    }
    return std::max(least, 0L);
  }();
  return offset;
}

long WorkKiB(const fs::path& path, Work work, bool* refused) {
  long rise = PeakRiseKiB(path, work, refused);
  return rise < 0 ? rise : std::max(rise - MeasuringOffset(), 0L);
}

void Report(const char* name, const fs::path& path, double text_bytes, bool expect_refused,
            double goal_kib, const char* goal_text, bool baseline, Outcome* outcome) {
  bool refused = false, ignored = false;
  long load = WorkKiB(path, Work::kLoad, &refused);
  long read = baseline ? WorkKiB(path, Work::kReadOnly, &ignored) : -1;
  if (load < 0 || (baseline && read < 0) || refused != expect_refused) {
    std::printf("%-34s ERROR (load %ld KiB, read %ld KiB, refused %d)\n", name, load, read,
                refused);
    outcome->error = true;
    return;
  }
  const bool met = load <= goal_kib;
  outcome->ok = outcome->ok && met;
  std::printf("%-34s text %9.3f MiB  load peak %8.3f MiB = %6.3f x text", name,
              MiB(text_bytes / 1024.0), MiB(static_cast<double>(load)),
              static_cast<double>(load) * 1024.0 / text_bytes);
  if (baseline) {
    std::printf(" = %6.3f x just reading it (%.3f MiB)",
                read > 0 ? static_cast<double>(load) / static_cast<double>(read) : 0.0,
                MiB(static_cast<double>(read)));
  }
  std::printf("%s\n    goal: %s: %s\n", refused ? "  [refused]" : "", goal_text,
              met ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  bool own_dir = argc < 2;
  if (own_dir) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/config-load-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = tmpl;
  } else {
    dir = argv[1];
  }
  const size_t limit = kelto::kMaxConfigSize;
  const fs::path near_limit = dir / "junk-near-limit.json";
  const fs::path huge = dir / "junk-100MB.json";
  const fs::path packaged =
      fs::path(KELTO_SOURCE_DIR) / "packaging" / "rel" / "config.default.json";
  if (!WriteJunk(near_limit, limit - 64) || !WriteJunk(huge, 100 * 1000 * 1000)) {
    std::perror("writing the junk files");
    return 1;
  }

  std::printf(
      "config_load_bench: limit %zu bytes; peak resident memory above the start, per case "
      "(less %ld KiB that a child doing nothing shows)\n",
      limit, MeasuringOffset());
  Outcome outcome;
  const double limit_kib = static_cast<double>(limit) / 1024.0;
  const double near_size = static_cast<double>(fs::file_size(near_limit));
  Report("junk just under the limit", near_limit, near_size, false, 2.0 * near_size / 1024.0,
         "at most 2 x text", true, &outcome);
  Report("junk of 100 MB", huge, static_cast<double>(fs::file_size(huge)), true, 2.0 * limit_kib,
         "at most 2 x limit", true, &outcome);
  Report("/dev/zero", "/dev/zero", static_cast<double>(limit), true, 2.0 * limit_kib,
         "at most 2 x limit (text: the limit)", false, &outcome);
  bool ignored = false;
  long packaged_read = WorkKiB(packaged, Work::kReadOnly, &ignored);
  Report("packaged configuration", packaged, static_cast<double>(fs::file_size(packaged)), false,
         2.0 * static_cast<double>(std::max(packaged_read, 4L)), "at most 2 x just reading it",
         true, &outcome);

  std::error_code ec;
  if (own_dir) {
    fs::remove_all(dir, ec);
  } else {
    fs::remove(near_limit, ec);
    fs::remove(huge, ec);
  }
  if (outcome.error) return 1;
  std::printf("config_load_bench: %s\n", outcome.ok ? "every goal met" : "a goal was MISSED");
  return outcome.ok ? 0 : 2;
}

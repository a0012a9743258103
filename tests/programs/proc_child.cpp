// A child for the runner's tests. Runs take no arguments, so the variable
// ACT of its environment says what to do:
//   two_bytes  one byte "o" to standard output, then one byte "e" to standard error
//   exit       exit with the status in CODE
//   stderr_ok  a line to standard error, then exit 0
//   kill       die of SIGKILL
//   signal     die of the signal numbered SIGNO
//   segv_core  allow a core image, change to CORE_DIR, die of SIGSEGV
//   big        write SIZE bytes (a counting pattern) in one write call
//   flood      write SIZE bytes in writes of 1 MiB, then exit 0
//   probe      report what the child was given (see Probe)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(100);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void Say(const std::string& line) {
  std::string text = line + "\n";
  WriteAll(1, text.data(), text.size());
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Lines: "argc=N", "argv0=...", "env=..." for each entry in order, "fd=N"
// for each open descriptor, "stdin=eof|data|error", "blocked=N" (signals in
// the mask), "ignored=N" (signals whose disposition is SIG_IGN).
void Probe(int argc, char** argv) {
  Say("argc=" + std::to_string(argc));
  Say("argv0=" + std::string(argv[0]));
  for (char** e = environ; *e; ++e) Say("env=" + std::string(*e));
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) std::exit(101);
  std::vector<int> fds;
  while (dirent* d = ::readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    int fd = std::atoi(d->d_name);
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  for (int fd : fds) Say("fd=" + std::to_string(fd));
  char c;
  ssize_t n = ::read(0, &c, 1);
  Say(std::string("stdin=") + (n == 0 ? "eof" : n > 0 ? "data" : "error"));
  sigset_t mask;
  ::sigprocmask(SIG_SETMASK, nullptr, &mask);
  int blocked = 0, ignored = 0;
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&mask, s) == 1) ++blocked;
    struct sigaction sa;
    if (::sigaction(s, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) ++ignored;
  }
  Say("blocked=" + std::to_string(blocked));
  Say("ignored=" + std::to_string(ignored));
}

std::vector<char> Pattern(size_t size) {
  std::vector<char> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  std::string act = Env("ACT");
  if (act == "two_bytes") {
    WriteAll(1, "o", 1);
    WriteAll(2, "e", 1);
    return 0;
  }
  if (act == "exit") return std::atoi(Env("CODE").c_str());
  if (act == "stderr_ok") {
    WriteAll(2, "warning\n", 8);
    return 0;
  }
  if (act == "kill") ::raise(SIGKILL);
  if (act == "signal") {
    int signo = std::atoi(Env("SIGNO").c_str());
    ::signal(signo, SIG_DFL);
    ::raise(signo);
    return 105;
  }
  if (act == "segv_core") {
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_CORE, &unlimited) != 0) return 102;
    if (::chdir(Env("CORE_DIR").c_str()) != 0) return 103;
    ::raise(SIGSEGV);
  }
  if (act == "big") {
    std::vector<char> data = Pattern(std::strtoull(Env("SIZE").c_str(), nullptr, 10));
    ssize_t n = ::write(1, data.data(), data.size());
    return n == static_cast<ssize_t>(data.size()) ? 0 : 104;
  }
  if (act == "flood") {
    std::vector<char> chunk(1 << 20, 'x');
    for (size_t left = std::strtoull(Env("SIZE").c_str(), nullptr, 10); left > 0;) {
      size_t n = left < chunk.size() ? left : chunk.size();
      WriteAll(1, chunk.data(), n);
      left -= n;
    }
    return 0;
  }
  if (act == "probe") {
    Probe(argc, argv);
    return 0;
  }
  return 99;
}

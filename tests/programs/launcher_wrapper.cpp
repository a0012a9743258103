// Starts a program with the process state that a careless parent, shell or
// container engine can leave behind, then execs it (so it keeps this
// process's PID, PID 1 in the sandbox), or with --child runs it as a child
// and waits for it (so it is not PID 1).
//
//   launcher_wrapper [--sigchld-ignored] [--close FD]... [--user ID]
//                    [--nproc N] [--nofile N] [--term-pending]
//                    [--pid-max N] [--pids-from N] [--child [--survivors FILE]]
//                    PROGRAM
//
//   --sigchld-ignored  SIGCHLD set to SIG_IGN, which survives exec
//   --close FD         descriptor FD closed (given once per descriptor)
//   --user ID          user and group ID, no supplementary groups
//   --nproc N          RLIMIT_NPROC of N (it binds only a user other than root)
//   --nofile N         RLIMIT_NOFILE of N, soft and hard
//   --term-pending     SIGTERM blocked and pending when PROGRAM starts, as
//                      when a stop lands during the exec
//   --pid-max N        the PID namespace's largest PID set to N (by writing
//                      /proc/sys/kernel/pid_max; the wrapper is its PID 1)
//   --pids-from N      PIDs below N used up first, so that PROGRAM and its
//                      children get numbers that the system hands out again
//                      once it has come round (it never does below 300)
//   --child            PROGRAM runs as a child; the wrapper passes SIGTERM,
//                      SIGINT and SIGHUP on to it, as a container engine's
//                      init does, and ends with its status (128 + N for a
//                      signal)
//   --survivors FILE   once PROGRAM has ended, FILE lists the processes still
//                      alive in the PID namespace but the wrapper, one
//                      "PID NAME" a line (empty when there is none)
//
// Ends with 127 when a step fails (printed to standard error, if open).
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Settings {
  bool sigchld_ignored = false;
  std::vector<int> close_fds;
  long user = -1;
  long nproc = -1;
  long nofile = -1;
  bool term_pending = false;
  long pid_max = -1;
  long pids_from = -1;
  bool child = false;
  const char* survivors = nullptr;
  char* program = nullptr;
};

// The program run as a child, once it is; the stop signals go to it.
volatile pid_t child_pid = 0;

void PassOn(int signo) {
  if (child_pid > 0) ::kill(child_pid, signo);
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "launcher_wrapper: %s: %s\n", what, std::strerror(errno));
  ::_exit(127);
}

// Applies the settings to this process and execs the program.
[[noreturn]] void Become(const Settings& s) {
  if (s.nproc >= 0) {
    rlimit limit{static_cast<rlim_t>(s.nproc), static_cast<rlim_t>(s.nproc)};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) Fail("setrlimit");
  }
  if (s.nofile >= 0) {
    rlimit limit{static_cast<rlim_t>(s.nofile), static_cast<rlim_t>(s.nofile)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) Fail("setrlimit");
  }
  if (s.user >= 0) {
    if (::setgroups(0, nullptr) != 0) Fail("setgroups");
    if (::setgid(static_cast<gid_t>(s.user)) != 0) Fail("setgid");
    if (::setuid(static_cast<uid_t>(s.user)) != 0) Fail("setuid");
  }
  if (s.sigchld_ignored) ::signal(SIGCHLD, SIG_IGN);
  for (int fd : s.close_fds) ::close(fd);
  if (s.term_pending) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (::sigprocmask(SIG_BLOCK, &term, nullptr) != 0) Fail("sigprocmask");
    // Blocked, it stays pending through the exec.
    if (::raise(SIGTERM) != 0) Fail("raise");
  }
  char* argv[] = {s.program, nullptr};
  ::execv(s.program, argv);
  Fail("execv");
}

// Forks and collects children until one gets a PID of `from` or more.
void UsePidsBelow(long from) {
  for (;;) {
    pid_t pid = ::fork();
    if (pid < 0) Fail("fork");
    if (pid == 0) ::_exit(0);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (pid >= from) return;
  }
}

// The processes of this PID namespace, but this one, that have not ended.
void ListSurvivors(const char* file) {
  std::ofstream out(file, std::ios::trunc);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) Fail("opendir /proc");
  while (dirent* d = ::readdir(proc)) {
    if (d->d_name[0] < '1' || d->d_name[0] > '9' || std::atol(d->d_name) == ::getpid()) continue;
    std::ifstream stat(std::string("/proc/") + d->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // ended meanwhile
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size())
      continue;
    if (line[close + 2] == 'Z') continue;
    out << d->d_name << ' ' << line.substr(open + 1, close - open - 1) << '\n';
  }
  ::closedir(proc);
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--sigchld-ignored") {
      s.sigchld_ignored = true;
    } else if (arg == "--close" && i + 1 < argc) {
      s.close_fds.push_back(std::atoi(argv[++i]));
    } else if (arg == "--user" && i + 1 < argc) {
      s.user = std::atol(argv[++i]);
    } else if (arg == "--nproc" && i + 1 < argc) {
      s.nproc = std::atol(argv[++i]);
    } else if (arg == "--nofile" && i + 1 < argc) {
      s.nofile = std::atol(argv[++i]);
    } else if (arg == "--term-pending") {
      s.term_pending = true;
    } else if (arg == "--pid-max" && i + 1 < argc) {
      s.pid_max = std::atol(argv[++i]);
    } else if (arg == "--pids-from" && i + 1 < argc) {
      s.pids_from = std::atol(argv[++i]);
    } else if (arg == "--child") {
      s.child = true;
    } else if (arg == "--survivors" && i + 1 < argc) {
      s.survivors = argv[++i];
    } else if (arg[0] != '-' && i + 1 == argc) {
      s.program = argv[i];
    } else {
      std::fprintf(stderr, "launcher_wrapper: bad argument '%s'\n", argv[i]);
      return 127;
    }
  }
  if (s.program == nullptr) {
    std::fprintf(stderr, "launcher_wrapper: no program\n");
    return 127;
  }
  if (s.pid_max >= 0) {
    const std::string text = std::to_string(s.pid_max);
    int fd = ::open("/proc/sys/kernel/pid_max", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      Fail("write /proc/sys/kernel/pid_max");
    }
    ::close(fd);
  }
  if (s.pids_from >= 0) UsePidsBelow(s.pids_from);
  if (!s.child) Become(s);

  struct sigaction pass {};
  pass.sa_handler = PassOn;
  sigemptyset(&pass.sa_mask);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signo, &pass, nullptr);
  pid_t pid = ::fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) Become(s);
  child_pid = pid;
  // As PID 1 this process inherits the program's orphans: collect them too
  // until the program itself has ended.
  for (;;) {
    int status = 0;
    pid_t ended = ::waitpid(-1, &status, 0);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) Fail("waitpid");
    if (ended != pid) continue;
    if (s.survivors != nullptr) ListSurvivors(s.survivors);
    // At once, as the program ended: a leak check at the exit (under a
    // sanitizer) would need /proc, which the sandbox may not have.
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
}

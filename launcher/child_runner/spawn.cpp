#include "launcher/child_runner/spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "fsops/hex.h"
#include "fsops/unique_fd.h"

// The C library's clone under its own exported name, which the thread
// sanitizer's wrapper of clone does not take: that wrapper treats every
// clone as a fork, and for one that shares the memory it would mark the
// launcher itself as the forked child.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace kelto {

namespace {

// The child runs on this much of its parent's stack until it executes the
// program: it makes system calls and nothing else.
constexpr size_t kChildStack = 8 * 1024;

// Signals as the kernel numbers them, 1 to 64: bit signo - 1.
using SignalBits = uint64_t;

// The mask in the line "NAME:\tHEX" of /proc/self/status; false when there
// is none.
bool MaskField(std::string_view status, std::string_view name, SignalBits* bits) {
  size_t at = status.find(name);
  if (at == std::string_view::npos) return false;
  SignalBits value = 0;
  int digits = 0;
  for (at += name.size(); at < status.size() && digits < 16; ++at, ++digits) {
    const int nibble = fsops::HexDigitValue(status[at]);
    if (nibble < 0) break;
    value = value << 4 | static_cast<SignalBits>(nibble);
  }
  if (digits == 0) return false;
  *bits |= value;
  return true;
}

// The signals whose disposition the child must set back to the default: an
// exec keeps a signal ignored, and a handler of the parent's must not run
// in the child, which shares the parent's memory until it executes the
// program. Those the process ignores or catches, as the kernel tells them
// (one read, where asking for each signal would take a system call
// apiece); every signal when it cannot tell. The two lines come before the
// first kilobyte or two, unless the groups listed before them are many:
// those are told in one page.
SignalBits SignalsToReset() {
  char buf[4096];
  size_t len = 0;
  const fsops::UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (fd.valid()) {
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf + len, sizeof buf - len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      len += static_cast<size_t>(n);
      if (len == sizeof buf) break;
    }
  }
  const std::string_view status(buf, len);
  SignalBits bits = 0;
  if (MaskField(status, "\nSigIgn:\t", &bits) && MaskField(status, "\nSigCgt:\t", &bits)) {
    return bits;
  }
  return ~SignalBits{0};
}

// The kernel's own record of a disposition, the same on x86-64 and arm64.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  SignalBits mask;
};

struct ChildArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  ChildSetup setup;
  SignalBits reset;
  // Written by the child when it fails to start the program, read by the
  // parent once the child has ended (clone with CLONE_VFORK returns then).
  volatile int err;
};

// What the child runs until it executes the program, in its parent's
// memory. Only system calls, made directly: a sanitizer's wrappers of the C
// library's functions would keep their books in the parent's memory, and
// instrumented code would mark the parent's stack.
__attribute__((no_sanitize("address", "thread", "undefined"))) int ChildMain(void* arg) {
  ChildArgs* a = static_cast<ChildArgs*>(arg);
  const KernelSigaction default_action{SIG_DFL, 0, nullptr, 0};
  for (int signo = 1; signo <= 64; ++signo) {
    if ((a->reset >> (signo - 1) & 1) != 0 && signo != SIGKILL && signo != SIGSTOP) {
      (void)::syscall(SYS_rt_sigaction, signo, &default_action, nullptr, sizeof(SignalBits));
    }
  }
  long rc = 0;
  if (a->setup.own_group) rc = ::syscall(SYS_setpgid, 0, 0);
  if (rc == 0 && a->setup.stdin_fd >= 0) rc = ::syscall(SYS_dup3, a->setup.stdin_fd, 0, 0);
  if (rc >= 0 && a->setup.output_fd >= 0) rc = ::syscall(SYS_dup3, a->setup.output_fd, 1, 0);
  if (rc >= 0 && a->setup.output_fd >= 0) rc = ::syscall(SYS_dup3, a->setup.output_fd, 2, 0);
  if (rc >= 0 && (a->setup.stdin_fd >= 0 || a->setup.output_fd >= 0)) {
    // Every descriptor above the standard ones, also those the launcher
    // inherited without close-on-exec. A kernel older than 5.9 has no
    // close_range: then each one up to the open-file limit.
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
      struct rlimit64 {
        uint64_t cur, max;
      } limit{1024, 1024};
      (void)::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit);
      const uint64_t last = limit.cur < 65536 ? limit.cur : 65536;
      for (uint64_t fd = 3; fd < last; ++fd) (void)::syscall(SYS_close, fd);
    }
    rc = 0;
  }
  if (rc >= 0) {
    const SignalBits none = 0;
    rc = ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  }
  if (rc >= 0) (void)::syscall(SYS_execve, a->path, a->argv, a->envp);
  // The call that failed left its reason in errno, the parent's thread's
  // own, which nothing else touches until the parent runs again.
  a->err = errno != 0 ? errno : ENOEXEC;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

}  // namespace

int SpawnChild(pid_t* pid, const char* path, char* const argv[], char* const envp[],
               const ChildSetup& setup) {
  ChildArgs args{path, argv, envp, setup, SignalsToReset(), 0};
  // The child starts with every signal blocked, so that no handler of the
  // parent's can run in it before its dispositions are set back.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  alignas(16) char stack[kChildStack];
  // CLONE_VFORK: this thread goes on once the child has executed the program
  // or ended, so that the child may run on its stack and report to it.
  const pid_t child =
      __clone(ChildMain, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  const int clone_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) return clone_err;
  if (const int err = args.err; err != 0) {
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  *pid = child;
  return 0;
}

}  // namespace kelto
